#pragma once

#include <optional>
#include <string>
#include <string_view>

// Internal to the logging area: reading the environment.
namespace vantore::detail {

// The value of an environment variable when it is set and is valid UTF-8;
// otherwise the variable counts as unset.
std::optional<std::string> env_text(const char* name);

// The raw bytes of an environment variable when it is set and not empty.
std::optional<std::string> env_bytes(const char* name);

}  // namespace vantore::detail
