#pragma once

#include <string>
#include <string_view>

namespace vantore {

// The text in lower case by Unicode's full case mapping (one character may
// become several). Bytes that are not UTF-8 become U+FFFD first.
std::string unicode_lower(std::string_view text);

}  // namespace vantore
