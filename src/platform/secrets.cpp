/*
 * Measures secret names and values in UTF-16 code units and refuses those over the store's limits,
 * without touching the store. Text that has no such length is refused first, because the later
 * comparisons read it.
 */
#include "platform/secrets.h"

#include <cstdint>

#include "core/text.h"
#include "core/utf8.h"

namespace vantore {

namespace {

constexpr std::string_view TOO_LONG = "Attribute '{}' is longer than platform limit of {} chars";
constexpr std::string_view INVALID = "Attribute {} is invalid: {}";

}  // namespace

Result<void> check_secret_name(std::string_view name)
{
    auto units = utf16_length(name);
    if (!units) {
        return fail(format(INVALID, "user name", "it is not valid UTF-8"));
    }
    if (name.find('\0') != std::string_view::npos) {
        return fail(format(INVALID, "user name", "it contains a NUL character"));
    }
    // A name of exactly 513 units still passes.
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
    // Each unit takes two bytes: 1280 units make 2560 bytes and pass, 1281 make 2562 and are
    // refused.
    if (*units * 2 > SECRET_VALUE_MAX_BYTES) {
        return fail(format(TOO_LONG, "password encoded as UTF-16", SECRET_VALUE_MAX_BYTES));
    }
    return ok();
}

}  // namespace vantore
