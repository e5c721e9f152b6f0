/*
 * Lower-cases UTF-8 text one character at a time. ASCII is mapped without the locale; a longer
 * sequence is decoded, mapped by towlower_l and encoded again. The locale is made once and shared
 * by later calls, and without it characters beyond ASCII are copied through unchanged.
 */
#include "platform/text_case.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include "core/utf8.h"

namespace vantore {

namespace {

// The C library's own UTF-8 locale, whatever the program's locale is.
locale_t utf8_locale()
{
    // Made on the first call and kept from then on; null when the system has no such locale, which
    // unicode_lower checks.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// The first byte tells the length and each later one carries six bits: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

}  // namespace

std::string unicode_lower(std::string_view text)
{
    locale_t locale = utf8_locale();
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : static_cast<char>(byte));
            ++i;
            continue;
        }
        std::size_t start = i;
        char32_t c = utf8_next_lenient(text, i);
        // A valid character beyond ASCII takes at least two bytes, so a step of one is a stray
        // byte, copied as it is.
        if (i - start == 1 || locale == static_cast<locale_t>(nullptr)) {
            out.append(text.substr(start, i - start));
            continue;
        }
        append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)));
    }
    return out;
}

}  // namespace vantore
