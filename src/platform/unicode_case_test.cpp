#include "platform/unicode_case.h"

#include <string>

#include <gtest/gtest.h>

namespace vantore {
namespace {

// Each text with what JavaScript's toLowerCase() (and Python's str.lower())
// give for it, so the page and the program compare names alike.
TEST(UnicodeLower, FullCaseMappingOfNames)
{
    struct Case {
        const char* text;
        const char* lower;
    } cases[] = {
        {"OBS64.EXE", "obs64.exe"},
        {"already lower", "already lower"},
        {"", ""},
        {"\xC3\x84rger", "\xC3\xA4rger"},  // Ärger
        {"\xC3\x89"
         "COLE",
         "\xC3\xA9"
         "cole"},  // ÉCOLE
        {"\xD0\x96\xD0\xA3\xD0\xA0\xD0\x9D\xD0\x90\xD0\x9B",  // ЖУРНАЛ
         "\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // İ becomes i and a combining dot
        {"I\xC4\x9E"
         "DIR",
         "i\xC4\x9F"
         "dir"},  // IĞDIR: a plain I stays i
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ: a sigma that starts a word
        {"\xCE\xA3", "\xCF\x83"},  // Σ alone
        {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},  // ΑΣ.: final before the dot
        {"\xCE\x91\xCE\xA3.exe", "\xCE\xB1\xCF\x83.exe"},  // ΑΣ.exe: a dot inside a word doesn't end it
        {"\xCE\x91\xCE\xA3 2", "\xCE\xB1\xCF\x82 2"},  // ΑΣ 2
        {"\xCE\x91\xCE\xA3\xCC\x81\xCE\x92", "\xCE\xB1\xCF\x83\xCC\x81\xCE\xB2"},  // ΑΣ́Β: a mark is skipped
        {"\xC7\x85", "\xC7\x86"},  // ǅ, a title-case letter
        {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},  // full-width ＡＢ
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, four bytes
        {"\xE1\xBA\x9E", "\xC3\x9F"},  // capital sharp s
        {"caf\xC3\xA9 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xF0\x9F\x8E\xAE"},  // no case: kept
        {"A\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b"},  // a byte that is not UTF-8
        {"\xC3\x84\xC0\xAF", "\xC3\xA4\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong slash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode_lower(c.text), c.lower);
    }
}

TEST(UnicodeLower, ANameMatchesItsLowerCaseFormWhateverItsLetters)
{
    // A watched name and a process name are compared in lower case: both
    // sides of each pair must come out the same.
    struct Case {
        const char* a;
        const char* b;
    } cases[] = {
        {"\xC3\x84rger", "\xC3\xA4rger"},
        {"\xC3\x84RGER", "\xC3\xA4rger"},
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82"},
        {"\xD0\x9C\xD0\xBE\xD0\xB9 \xD0\xA1\xD1\x82\xD1\x80\xD0\xB8\xD0\xBC",
         "\xD0\xBC\xD0\xBE\xD0\xB9 \xD1\x81\xD1\x82\xD1\x80\xD0\xB8\xD0\xBC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(unicode_lower(c.a), unicode_lower(c.b));
        EXPECT_EQ(unicode_lower(unicode_lower(c.a)), unicode_lower(c.a));
    }
}

}  // namespace
}  // namespace vantore
