/*
 * Checks the rules a secret's name and value must meet, first through the functions that apply
 * them and then through the system store. The middle tests rest on the first: a value's length is
 * judged in UTF-16 code units, so utf16_length has to count them correctly and give nothing for
 * text that isn't UTF-8. Each test runs a table of cases under SCOPED_TRACE, so a failure names
 * its case. Error sentences are compared word for word, so rewording one in the code means
 * changing it here too.
 */
#include "platform/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Utf16Length, CountsCodeUnitsOfValidUtf8Only)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> units;
    };
    // The units differ from the bytes as soon as text leaves ASCII: the second letter of
    // "p\xC3\xA4ss" takes two bytes but one unit, so 5 bytes give 4. The empty text gives 0, which
    // is a valid count and not the same answer as nullopt. The text with a NUL is built with an
    // explicit length, since a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"two-byte letters", "p\xC3\xA4ss", 4},
        {"three-byte letters", "\xE5\xAF\x86\xE7\xA0\x81", 2},
        {"outside the basic plane takes a surrogate pair", "\xF0\x9F\x8E\xA5", 2},
        {"embedded NUL is a character", std::string("a\0b", 3), 3},
        {"lone continuation byte", "\x80", std::nullopt},
        {"cut-off sequence", "ab\xE5\xAF", std::nullopt},
        {"overlong slash", "\xC0\xAF", std::nullopt},
        {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
        {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"invalid lead byte", "\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf16_length(c.text), c.units);
    }
}

// The limit of 2560 is in bytes of UTF-16, two for each unit, so 1280 units is the longest value
// accepted. The surrogate pair cases show that units are counted and not characters: 1278 + 2 =
// 1280 passes, while 1279 + 2 = 1281 fails although it is only 1280 characters.
TEST(SecretLimits, ValueLimitCountsUtf16Bytes)
{
    const std::string film = "\xF0\x9F\x8E\xA5";  // two UTF-16 units
    struct Case {
        const char* name;
        std::string value;
        std::string error;  // empty: accepted
    };
    const std::string too_long = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
    const std::vector<Case> cases = {
        {"1280 ASCII characters", std::string(1280, 'x'), ""},
        {"1281 ASCII characters", std::string(1281, 'x'), too_long},
        {"1280 units ending in a surrogate pair", std::string(1278, 'x') + film, ""},
        {"1281 units ending in a surrogate pair", std::string(1279, 'x') + film, too_long},
        {"640 three-byte letters are 1920 bytes of UTF-8 but 1280 units",
         [] {
             std::string s;
             for (int i = 0; i < 1280; ++i) {
                 s += "\xE5\xAF\x86";
             }
             return s;
         }(),
         ""},
        {"not UTF-8", "\xC3(", "Data is not UTF-8 encoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_secret_value(c.value);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() isn't
            // called on a result that holds no error.
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
        } else {
            // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed
            // result. It leaves the whole test, so later cases don't run after such a failure.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
}

TEST(SecretLimits, NameLimits)
{
    struct Case {
        const char* name;
        std::string secret_name;
        std::string error;  // empty: accepted
    };
    // The length cases are ASCII, where bytes, characters and UTF-16 units are the same number.
    // The last name has its length of 6 spelled out so that the NUL and the "pw" after it are part
    // of it.
    const std::vector<Case> cases = {
        {"usual name", "multistream_key_ms_0123456789ab", ""},
        {"513 characters", std::string(513, 'n'), ""},
        {"514 characters", std::string(514, 'n'), "Attribute 'user name' is longer than platform limit of 513 chars"},
        {"not UTF-8", "obs\xFF", "Attribute user name is invalid: it is not valid UTF-8"},
        {"NUL inside", std::string("obs\0pw", 6), "Attribute user name is invalid: it contains a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_secret_name(c.secret_name);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
}

// What the store refuses by its limits is refused before the store is asked:
// with no store to reach, the answer is still the limit's own sentence.
TEST(SystemSecretStore, RefusesByLimitsBeforeReachingTheStore)
{
    TempDir dir;
    // Nothing creates "no-bus" in the fresh directory, so connecting to this address fails. A
    // limit check that came too late would show up as a sentence about unreachable storage instead
    // of the expected one.
    std::string bus = "unix:path=" + (dir / "no-bus").string();
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.c_str());
    auto store = make_system_secret_store();

    struct Case {
        const char* name;
        std::string secret_name;
        std::string value;
        std::string error;
    };
    // A refused value carries the "Couldn't save" prefix, but a refused name doesn't: on Linux
    // set_secret hands the name's error back as it is and wraps only the value's.
    const std::vector<Case> cases = {
        {"value too long", "obs_password", std::string(1281, 'x'),
         "Couldn't save to the system keyring: Attribute 'password encoded as UTF-16' is longer than platform limit "
         "of 2560 chars"},
        {"value not UTF-8", "obs_password", "\xC3(", "Couldn't save to the system keyring: Data is not UTF-8 encoded"},
        {"name too long", std::string(514, 'n'), "v",
         "Attribute 'user name' is longer than platform limit of 513 chars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = store->set_secret(c.secret_name, c.value);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message, c.error);
    }
}

}  // namespace
}  // namespace vantore
