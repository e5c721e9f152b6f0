/*
 * Checks the form of generated ids and both outcomes of ensure_id, keeping and replacing. A
 * replacement is random, so it is checked by its pattern rather than by an exact value.
 */
#include "core/ids.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantore {
namespace {

bool is_fresh_id(const std::string& id, const std::string& prefix)
{
    // regex_match must cover the whole string, so an extra character fails. The prefix goes into
    // the pattern as it is and must hold no regex special characters.
    return std::regex_match(id, std::regex(prefix + "_[0-9a-f]{12}"));
}

TEST(IdsTest, NewRecordIdIsPrefixUnderscoreAndTwelveHexDigits)
{
    std::string a = new_record_id("app");
    std::string b = new_record_id("app");
    EXPECT_TRUE(is_fresh_id(a, "app")) << a;
    EXPECT_TRUE(is_fresh_id(b, "app")) << b;
    // Two draws of 48 random bits are equal with a chance of one in 2^48.
    EXPECT_NE(a, b);
}

TEST(IdsTest, EnsureIdKeepsShortAsciiWordIds)
{
    const std::vector<std::string> kept{
        "a",
        "Z",
        "_",
        "7",
        "app_1a2b3c4d5e6f",
        "__init__",
        "UPPER_lower_09",
        std::string(39, 'x'),
        "0123456789abcdefghijklmnopqrstuvwxyzABC",
    };
    for (const auto& id : kept) {
        SCOPED_TRACE(id);
        // The "grp" prefix shows that a kept id needn't carry the prefix asked for.
        EXPECT_EQ(ensure_id(id, "grp"), id);
    }
}

TEST(IdsTest, EnsureIdReplacesEverythingElse)
{
    struct Case {
        const char* name;
        std::string id;
    };
    // The NUL case gives its length of 5, since the literal alone would end at "ab".
    const std::vector<Case> cases{
        {"empty", ""},
        {"40 characters", std::string(40, 'x')},
        {"hyphen", "app-1"},
        {"non-ASCII letter", "caf\xc3\xa9"},
        {"space", "a b"},
        {"dot", "a.b"},
        {"slash", "../x"},
        {"quote", "x'"},
        {"embedded NUL", std::string("ab\0cd", 5)},
        {"newline", "abc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = ensure_id(c.id, "prof");
        EXPECT_TRUE(is_fresh_id(id, "prof")) << id;
    }
}

}  // namespace
}  // namespace vantore
