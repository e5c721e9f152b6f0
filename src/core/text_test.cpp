/*
 * Pins down the exact output of the text helpers with tables of inputs and expected results. The
 * format table covers the argument kinds, precision, escaped braces and too few arguments. The
 * blank-name table sets characters that show nothing beside visible ones, alone and mixed.
 */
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
    // The results are computed while the table is built; the loop below only compares them. 30.0
    // takes the whole-number path and 0.25 the shortest-form search, where one digit doesn't read
    // back as the same value and two do.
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
        // Adds the case name to a failure message, since every row fails at the same source line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(AsciiLower, LowersOnlyAsciiLettersAndKeepsUtf8)
{
    EXPECT_EQ(vantore::ascii_lower("Linux NVMe-Disk_2"), "linux nvme-disk_2");
    // The escaped bytes encode accented capitals and must come back unchanged, while the plain "T"
    // between two of them becomes "t".
    EXPECT_EQ(vantore::ascii_lower("\xC3\x84rger \xC3\x89T\xC3\x89"), "\xC3\x84rger \xC3\x89t\xC3\x89");
    EXPECT_EQ(vantore::ascii_lower(""), "");
}

TEST(BlankName, OnlySpacesControlsAndInvisibleCharactersAreBlank)
{
    struct Case {
        const char* name;
        std::string text;
        bool blank;
    };
    // Inputs are spelled as UTF-8 bytes because most of them can't be seen in an editor. One
    // literal is split before its "a", since "a" is a hex digit and would otherwise be read as
    // part of the escape.
    const Case cases[] = {
        {"empty", "", true},
        {"spaces and tabs", " \t ", true},
        {"ideographic space", "\xe3\x80\x80", true},
        {"zero-width space U+200B", "\xe2\x80\x8b", true},
        {"Hangul filler U+3164", "\xe3\x85\xa4", true},
        {"word joiner U+2060", "\xe2\x81\xa0", true},
        {"byte order mark U+FEFF", "\xef\xbb\xbf", true},
        {"soft hyphen U+00AD", "\xc2\xad", true},
        {"zero-width joiner and non-joiner", "\xe2\x80\x8d\xe2\x80\x8c", true},
        {"right-to-left override U+202E", "\xe2\x80\xae", true},
        {"Hangul choseong and jungseong fillers", "\xe1\x85\x9f\xe1\x85\xa0", true},
        {"halfwidth Hangul filler U+FFA0", "\xef\xbe\xa0", true},
        {"blank Braille cell U+2800", "\xe2\xa0\x80", true},
        {"variation selector U+FE0F", "\xef\xb8\x8f", true},
        {"tag space U+E0020", "\xf3\xa0\x80\xa0", true},
        {"a mix with spaces", " \xe2\x80\x8b \xe3\x85\xa4\xe2\x81\xa0\t", true},
        {"a control character", "\x01", true},
        {"a letter", "a", false},
        {"a letter after a zero-width space",
         "\xe2\x80\x8b"
         "a",
         false},
        {"a letter after the Hangul filler", "\xe3\x85\xa4x", false},
        {"a Hangul syllable", "\xed\x95\x9c", false},
        {"an emoji", "\xf0\x9f\x8e\xae", false},
        {"a lone combining accent", "\xcc\x81", false},
        {"a full stop", ".", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vantore::blank_name(c.text), c.blank) << c.name;
    }
}
