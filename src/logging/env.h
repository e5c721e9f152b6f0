#pragma once

#include <optional>
#include <string>
#include <string_view>

// Internal to the logging area: reading the environment and turning OS bytes
// into text.
namespace vantore::detail {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The value of an environment variable when it is set and is valid UTF-8;
// otherwise the variable counts as unset.
std::optional<std::string> env_text(const char* name);

// The raw bytes of an environment variable when it is set and not empty.
std::optional<std::string> env_bytes(const char* name);

}  // namespace vantore::detail
