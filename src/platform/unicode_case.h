#pragma once

#include <string>
#include <string_view>

namespace vantore {

// The text in lower case by Unicode's full, language-independent case
// mapping: one character may become several ("İ" becomes "i̇"), a capital
// sigma at the end of a word becomes "ς", and the result is the same whatever
// the program's locale (a Turkish locale does not turn "I" into "ı"). Bytes
// that are not UTF-8 become U+FFFD first. The page's toLowerCase() gives the
// same text.
std::string unicode_lower(std::string_view text);

}  // namespace vantore
