// Lower-casing with GLib's Unicode tables, one character at a time, so that
// the result never depends on the locale; the two mappings of Unicode's full
// lower case that take more than the character itself are done here.

#include <glib.h>

#include <vector>

#include "core/utf8.h"
#include "platform/unicode_case.h"

namespace vantore {

namespace {

constexpr gunichar CAPITAL_I_WITH_DOT = 0x0130;
constexpr gunichar CAPITAL_SIGMA = 0x03A3;
constexpr gunichar SMALL_SIGMA = 0x03C3;
constexpr gunichar FINAL_SIGMA = 0x03C2;

bool is_cased(gunichar c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
        return true;
    default:
        return false;
    }
}

// Marks, format characters, modifiers and the apostrophes and dots that sit
// inside words: skipped when looking for the letters around a sigma.
bool is_case_ignorable(gunichar c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
        return true;
    default:
        break;
    }
    switch (c) {
    case 0x0027:
    case 0x002E:
    case 0x003A:
    case 0x00B7:
    case 0x0387:
    case 0x055F:
    case 0x05F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
        return true;
    default:
        return false;
    }
}

// A capital sigma ends a word when a cased letter comes before it and none
// after it, case-ignorable characters skipped on both sides.
bool ends_word(const std::vector<gunichar>& chars, std::size_t at)
{
    std::size_t before = at;
    while (before > 0 && is_case_ignorable(chars[before - 1])) {
        --before;
    }
    if (before == 0 || !is_cased(chars[before - 1])) {
        return false;
    }
    std::size_t after = at + 1;
    while (after < chars.size() && is_case_ignorable(chars[after])) {
        ++after;
    }
    return after == chars.size() || !is_cased(chars[after]);
}

void append(std::string& out, gunichar c)
{
    char bytes[6];
    out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

}  // namespace

std::string unicode_lower(std::string_view text)
{
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    std::string valid = utf8_valid(text) ? std::string(text) : utf8_lossy(text);
    std::vector<gunichar> chars;
    chars.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        chars.push_back(static_cast<gunichar>(utf8_next_lenient(valid, i)));
    }
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        gunichar c = chars[i];
        if (c == CAPITAL_I_WITH_DOT) {
            out += "i\xCC\x87";  // i and a combining dot above
        } else if (c == CAPITAL_SIGMA) {
            append(out, ends_word(chars, i) ? FINAL_SIGMA : SMALL_SIGMA);
        } else {
            append(out, g_unichar_tolower(c));
        }
    }
    return out;
}

}  // namespace vantore
