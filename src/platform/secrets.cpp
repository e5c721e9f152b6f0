#include "platform/secrets.h"

#include <cstdint>

#include "core/text.h"

namespace vantore {

namespace {

constexpr std::string_view TOO_LONG = "Attribute '{}' is longer than platform limit of {} chars";
constexpr std::string_view INVALID = "Attribute {} is invalid: {}";

}  // namespace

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

Result<void> check_secret_name(std::string_view name)
{
    auto units = utf16_length(name);
    if (!units) {
        return fail(format(INVALID, "user name", "it is not valid UTF-8"));
    }
    if (name.find('\0') != std::string_view::npos) {
        return fail(format(INVALID, "user name", "it contains a NUL character"));
    }
    if (*units > SECRET_USER_MAX_CHARS) {
        return fail(format(TOO_LONG, "user name", SECRET_USER_MAX_CHARS));
    }
    // The target is "<name>.<service>"; the service name is plain ASCII.
    if (*units + 1 + SECRET_SERVICE_NAME.size() > SECRET_TARGET_MAX_CHARS) {
        return fail(format(TOO_LONG, "target name", SECRET_TARGET_MAX_CHARS));
    }
    return ok();
}

Result<void> check_secret_value(std::string_view value)
{
    auto units = utf16_length(value);
    if (!units) {
        return fail("Data is not UTF-8 encoded");
    }
    if (*units * 2 > SECRET_VALUE_MAX_BYTES) {
        return fail(format(TOO_LONG, "password encoded as UTF-16", SECRET_VALUE_MAX_BYTES));
    }
    return ok();
}

}  // namespace vantore
