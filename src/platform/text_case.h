#pragma once

#include <string>
#include <string_view>

namespace vantore {

// The text in lower case by the Unicode case tables of the C library's UTF-8
// locale (so "É" becomes "é" and "Ж" becomes "ж"); bytes that are not UTF-8
// are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace vantore
