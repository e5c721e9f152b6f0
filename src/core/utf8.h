#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 as every area reads it: strict (no overlong forms, no UTF-16
// surrogates, nothing above U+10FFFF).
namespace vantore {

// Whether the bytes are well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed part replaced by one
// U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

// The number of UTF-16 code units of a UTF-8 text, or none when the text is
// not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

// Reads one UTF-8 sequence at `i` and moves `i` past it. Lenient: a
// malformed byte reads as itself, so a scan still looks at every byte.
char32_t utf8_next_lenient(std::string_view text, std::size_t& i);

// The bytes of the first `chars` code points of the text (all of it when it
// is shorter), never cutting a sequence.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t chars);

}  // namespace vantore
