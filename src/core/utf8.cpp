#include "core/utf8.h"

#include <cstdint>

namespace vantore {

namespace {

// Length of the well-formed UTF-8 sequence at `pos`, or, when it is
// ill-formed, the negated length of its maximal ill-formed prefix (at least
// 1), so that a lossy decoder can replace that prefix with one U+FFFD as the
// Unicode standard recommends.
long sequence_at(std::string_view s, std::size_t pos)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) {
            lo = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            hi = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) {
            lo = 0x90;
        } else if (lead == 0xF4) {
            hi = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return -1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) {
            return -static_cast<long>(k);
        }
        std::uint8_t b = byte(pos + k);
        std::uint8_t min = k == 1 ? lo : 0x80;
        std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            return -static_cast<long>(k);
        }
    }
    return static_cast<long>(need + 1);
}

}  // namespace

bool utf8_valid(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        long n = sequence_at(bytes, i);
        if (n < 0) {
            return false;
        }
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        long n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::optional<std::size_t> utf16_length(std::string_view text)
{
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
            min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
            min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
            min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (extra > text.size() - i - 1) {
            return std::nullopt;  // cut off in the middle of a character
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cont = static_cast<std::uint8_t>(text[i + k]);
            if ((cont & 0xC0) != 0x80) {
                return std::nullopt;
            }
            cp = (cp << 6) | (cont & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not text.
        if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return std::nullopt;
        }
        units += cp >= 0x10000 ? 2 : 1;
        i += extra + 1;
    }
    return units;
}

// Decodes one UTF-8 sequence at `i`; a malformed byte reads as itself so that
// the check below still looks at every byte.
char32_t utf8_next_lenient(std::string_view s, std::size_t& i)
{
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) {
        len = 1;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    return c;
}

std::size_t utf8_prefix_bytes(std::string_view s, std::size_t chars)
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < chars && i < s.size(); ++n) {
        utf8_next_lenient(s, i);
    }
    return i;
}

}  // namespace vantore
