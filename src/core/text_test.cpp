#include "core/text.h"

#include <gtest/gtest.h>

using vantore::format;

TEST(Format, FillsPlaceholdersInOrder)
{
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {"texts", format("{} is {}", "OBS", std::string("live")), "OBS is live"},
        {"integers", format("{} of {}", 3, 8u), "3 of 8"},
        {"one decimal", format("{:.1} dB", -12.345), "-12.3 dB"},
        {"no decimals", format("{:.0}%", 87.6), "88%"},
        {"shortest double", format("{}", 0.25), "0.25"},
        {"whole double", format("{} fps", 30.0), "30 fps"},
        {"braces", format("{{}} {}", true), "{} true"},
        {"missing values", format("{} and {}", "one"), "one and "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(AsciiLower, LowersOnlyAsciiLettersAndKeepsUtf8)
{
    EXPECT_EQ(vantore::ascii_lower("Linux NVMe-Disk_2"), "linux nvme-disk_2");
    EXPECT_EQ(vantore::ascii_lower("\xC3\x84rger \xC3\x89T\xC3\x89"), "\xC3\x84rger \xC3\x89t\xC3\x89");
    EXPECT_EQ(vantore::ascii_lower(""), "");
}
