/*
 * Checks redaction, the daily log files, the process-wide logger and the deletion of old logs
 * against real files in temporary folders. A ManualClock is handed to the loggers, so a test picks
 * the second a line is stamped with and can step over midnight without waiting. Most checks
 * compare the whole text of a file, which catches a stray, lost or reordered line as well as a
 * wrong one. Where loggers are built, each writes below its test's own TempDir; the installed
 * logger is the one piece of state that outlives its test.
 */
#include "logging/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vantore {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 2024-03-09 21:07:05 UTC, 2024-03-09 23:59:59 UTC and the next midnight.
constexpr double MAR_9_2024_210705 = 1710018425.0;
constexpr double MAR_9_2024_235959 = 1710028799.0;
// 19792 whole days of 86400 seconds after the epoch, so this second opens a new UTC day and the
// one before it still belongs to the old.
constexpr double MAR_10_2024_MIDNIGHT = 1710028800.0;

// A file that can't be opened reads as an empty string, the same as an empty file. Binary mode
// keeps line feeds and control bytes as they are on disk, which the exact comparisons rely on.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the text is on disk before the caller goes on. What the file held before is
    // replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// The line feed is dropped from each line and a final one adds no empty line: "a\nb\n" gives two
// lines. A last piece without a line feed would count as a line too.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// How many descriptors of this process have the given file open.
int open_descriptors_of(const fs::path& file)
{
    std::error_code ec;
    // The links under /proc/self/fd hold resolved paths, so the wanted path has to be resolved as
    // well or a temporary folder reached through a link would never match. If the file doesn't
    // exist the result is empty and the count stays 0.
    auto wanted = fs::canonical(file, ec);
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // Each entry has its own error code because a descriptor may be closed between the listing
        // and the read of its link; such an entry is skipped.
        std::error_code link_ec;
        auto target = fs::read_symlink(entry.path(), link_ec);
        if (!link_ec && target == wanted) {
            ++count;
        }
    }
    return count;
}

void set_mtime(const fs::path& path, double unix_seconds)
{
    // Rounding down keeps the nanosecond part from going negative. 1710018425.5 becomes 1710018425
    // seconds and 500000000 nanoseconds.
    double whole = std::floor(unix_seconds);
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(whole);
    times[0].tv_nsec = static_cast<long>(std::llround((unix_seconds - whole) * 1e9));
    // The first element is the access time and the second the modification time; both get the same
    // moment.
    times[1] = times[0];
    // Without AT_SYMLINK_NOFOLLOW, dating the link in the retention test would date the file it
    // points at. A failed ASSERT leaves only this helper, not the test that called it, and it
    // needs the helper to return void.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// ---------------------------------------------------------------------------
// Redaction

struct RedactCase {
    // Shown by SCOPED_TRACE when a row fails, since the rows share one EXPECT.
    const char* name;
    const char* message;
    const char* expected;
};

// Each row gives the full message before and after, so the text around a value is checked along
// with the value. A key also counts inside a longer word, which is why "tokens" becomes
// "token[redacted]", while separators such as "=", ": " and an opening quote stay in place. In
// "GET /x?key=abc123&user=me" only abc123 is replaced, because the ampersand ends the value.
TEST(Redact, Table)
{
    const RedactCase cases[] = {
        // The Part's examples.
        {"password equals value then space", "login password=hunter2 ok", "login password=[redacted] ok"},
        {"JSON member token", R"({"token":"abc.def","user":"x"})", R"({"token":"[redacted]","user":"x"})"},
        {"query key= before ampersand", "GET /x?key=abc123&user=me", "GET /x?key=[redacted]&user=me"},
        {"tokens inside a word", "refreshed tokens for twitch", "refreshed token[redacted] for twitch"},
        {"secret colon space value comma", "secret: s3cr3t, next", "secret: [redacted], next"},
        {"message ending with the key", "please enter password", "please enter password"},
        {"key, equals and line feed", "password=\nnext line", "password=\nnext line"},
        // A key that ends a sentence keeps the sentence's mark; marks after a
        // separator, or marks with more after them, are a value.
        {"sentence ending with the key", "OBS rejected the password. Copy it from OBS",
         "OBS rejected the password. Copy it from OBS"},
        {"key at the very end with its mark", "wrong password!", "wrong password!"},
        {"marks of a clause", "no token?) try again", "no token?) try again"},
        {"marks after an equals sign", "password=. ok", "password=[redacted] ok"},
        {"mark then more", "password.hunter2 ok", "password[redacted] ok"},
        // The issue: keys without regard to case.
        {"capitalised key", "Password=hunter2 ok", "Password=[redacted] ok"},
        {"upper-case key", "TOKEN: abc", "TOKEN: [redacted]"},
        {"mixed-case key=", "api_KEY=abc&x=1", "api_KEY=[redacted]&x=1"},
        {"mixed-case secret", "client_Secret='xyz'", "client_Secret='[redacted]'"},
        // The issue: authorization keeps its scheme word.
        {"authorization bearer", "authorization: Bearer abc", "authorization: Bearer [redacted]"},
        {"Authorization basic", "Authorization: Basic xyz", "Authorization: Basic [redacted]"},
        {"authorization bearer in JSON", R"({"authorization":"Bearer abc","n":1})",
         R"({"authorization":"Bearer [redacted]","n":1})"},
        {"authorization lower-case scheme", "AUTHORIZATION=bearer abc def", "AUTHORIZATION=bearer [redacted] def"},
        {"authorization without scheme", "authorization: abc123 failed", "authorization: [redacted] failed"},
        {"authorization scheme alone", "authorization: Bearer", "authorization: Bearer"},
        {"authorization scheme then quote", R"("authorization":"Bearer")", R"("authorization":"Bearer")"},
        {"authorization Token scheme", "authorization: Token abc", "authorization: Token [redacted]"},
        // Where values end.
        {"value ends at ampersand", "password=a&b", "password=[redacted]&b"},
        {"value ends at comma", "password=a,b", "password=[redacted],b"},
        {"value ends at brace", "{password=a}", "{password=[redacted]}"},
        {"value ends at double quote", "password=a\"b", "password=[redacted]\"b"},
        {"value ends at single quote", "password=a'b", "password=[redacted]'b"},
        {"value ends at space", "password=a b", "password=[redacted] b"},
        {"value ends at line feed", "password=a\nb", "password=[redacted]\nb"},
        {"value ends at the end", "password=abc", "password=[redacted]"},
        // Keys inside longer words and repeated keys.
        {"access_token", "access_token=ya29.xyz&expires=3600", "access_token=[redacted]&expires=3600"},
        {"refresh_token JSON", R"({"refresh_token": "r1"})", R"({"refresh_token": "[redacted]"})"},
        {"mixed separators", "password :=\"' abc", "password :=\"' [redacted]"},
        {"two keys", "password=a secret=b", "password=[redacted] secret=[redacted]"},
        {"key inside a value is not a second key", "password=tokensecret x", "password=[redacted] x"},
        {"key= needs the equals sign", "stream key: abc", "stream key: abc"},
        {"nothing to redact", "Quorvane VANTORE starting", "Quorvane VANTORE starting"},
        {"empty message", "", ""},
        {"UTF-8 around a key", "Schl\xC3\xBCssel password=\xC3\xA4\xC3\xB6 \xC3\xBC",
         "Schl\xC3\xBCssel password=[redacted] \xC3\xBC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact(c.message), c.expected);
    }
}

// ---------------------------------------------------------------------------
// File names and lines

TEST(FileLogger, ControlCharactersInAMessageCannotForgeALine)
{
    // The message carries a carriage return and line feed followed by text shaped like a log line
    // of its own. They must reach the file as visible escapes, so that one call yields one line
    // whatever the message holds.
    TempDir dir;
    auto clock = std::make_shared<ManualClock>(MAR_9_2024_210705);
    FileLogger logger(dir.path(), clock);
    logger.write_log_line(LogLevel::Info, "vantore_lib::multistream",
                          "name Main\r\n1710018425.000 ERROR vantore_lib: forged\tline\x1b[31m\x7f\u0085\u2028 end");
    // The doubled backslashes stand for single ones in the file. Only the last \n here is a real
    // line feed, the one that ends the line.
    EXPECT_EQ(read_file(dir / "vantore-2024-03-09.log"),
              "1710018425.000 INFO vantore_lib::multistream: name Main\\r\\n1710018425.000 ERROR vantore_lib: "
              "forged\\tline\\x1b[31m\\x7f\\u0085\\u2028 end\n");
    // Text that is not a control character is written as it is.
    EXPECT_EQ(escape_log_controls("caf\u00E9 \u00A0 \U0001F600"), "caf\u00E9 \u00A0 \U0001F600");
}

// The name depends on whole days alone. 1710028799.999 has to give March 9: rounding to the
// nearest second instead of down would move it to 1710028800 and so into the next day's file.
TEST(LogFileName, IsTheUtcDay)
{
    struct Case {
        const char* name;
        double t;
        const char* expected;
    } cases[] = {
        {"epoch", 0.0, "vantore-1970-01-01.log"},
        {"leap day", 951782400.0 + 3600, "vantore-2000-02-29.log"},
        {"evening", MAR_9_2024_210705, "vantore-2024-03-09.log"},
        {"last half second of the day", MAR_9_2024_235959 + 0.999, "vantore-2024-03-09.log"},
        {"midnight", MAR_10_2024_MIDNIGHT, "vantore-2024-03-10.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_file_name(c.t), c.expected);
    }
}

TEST(FileLogger, WritesTheLineFormatAndKeepsWhatTheFileHeld)
{
    TempDir dir;
    // The stamp has three decimals and is rounded, not cut: 0.2506 must appear as .251. Advancing
    // by 1.0 keeps that fraction, and the later set() gives .000.
    auto clock = std::make_shared<ManualClock>(MAR_9_2024_210705 + 0.2506);
    auto file = dir / "vantore-2024-03-09.log";
    // A line from before the logger existed; it must still come first at the end, so opening the
    // day's file may not truncate it.
    write_file(file, "1710000000.000 INFO vantore_lib: earlier run\n");

    FileLogger logger(dir.path(), clock);
    logger.write_log_line(LogLevel::Info, "vantore_lib", "Quorvane VANTORE starting");
    clock->advance(1.0);
    logger.write_log_line(LogLevel::Warn, "vantore_lib::store", "slow statement");
    // These two levels are below what the logger writes. They sit between lines that are written,
    // so anything they left behind would break the comparison of the whole file.
    logger.write_log_line(LogLevel::Debug, "vantore_lib", "never written");
    logger.write_log_line(LogLevel::Trace, "vantore_lib", "never written");
    clock->set(MAR_9_2024_210705 + 2);
    // The secret is passed in plain and comes out redacted, which shows that the logger redacts by
    // itself and callers needn't.
    logger.write_log_line(LogLevel::Error, "token_refresher", "refresh failed: token=abc");

    EXPECT_EQ(read_file(file), "1710000000.000 INFO vantore_lib: earlier run\n"
                               "1710018425.251 INFO vantore_lib: Quorvane VANTORE starting\n"
                               "1710018426.251 WARN vantore_lib::store: slow statement\n"
                               "1710018427.000 ERROR token_refresher: refresh failed: token=[redacted]\n");
}

TEST(FileLogger, FirstLineAfterUtcMidnightOpensTheNextDaysFileAndClosesTheOld)
{
    TempDir dir;
    auto clock = std::make_shared<ManualClock>(MAR_9_2024_235959 + 0.5);
    FileLogger logger(dir.path(), clock);
    auto day1 = dir / "vantore-2024-03-09.log";
    auto day2 = dir / "vantore-2024-03-10.log";

    logger.write_log_line(LogLevel::Info, "vantore_lib", "before midnight");
    // Still open after the write: the logger holds the day's file between lines and doesn't reopen
    // it for each one.
    EXPECT_EQ(open_descriptors_of(day1), 1);
    // Moving the clock does nothing by itself; the next written line is what notices the new day
    // and changes files.
    clock->set(MAR_10_2024_MIDNIGHT + 0.1);
    logger.write_log_line(LogLevel::Info, "vantore_lib", "after midnight");

    EXPECT_EQ(read_file(day1), "1710028799.500 INFO vantore_lib: before midnight\n");
    EXPECT_EQ(read_file(day2), "1710028800.100 INFO vantore_lib: after midnight\n");
    // A descriptor left open here would add up by one for each day the process runs.
    EXPECT_EQ(open_descriptors_of(day1), 0);
    EXPECT_EQ(open_descriptors_of(day2), 1);
    // A file the logger creates is the user's own.
    EXPECT_EQ(fs::status(day2).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(FileLogger, FailedOpenAtTheDaysChangeKeepsTheOldFileUntilAnOpenSucceeds)
{
    TempDir dir;
    auto clock = std::make_shared<ManualClock>(MAR_9_2024_235959);
    FileLogger logger(dir.path(), clock);
    auto day1 = dir / "vantore-2024-03-09.log";
    auto day2 = dir / "vantore-2024-03-10.log";

    // Opens the file of March 9, which the logger then has to fall back on.
    logger.write_log_line(LogLevel::Info, "t", "one");
    fs::create_directory(day2);  // a folder in the way: the open fails
    clock->set(MAR_10_2024_MIDNIGHT + 1);
    // Stamped 1710028801, which is already March 10, yet expected in the file of March 9: a line
    // in the wrong day's file is preferred to a lost one.
    logger.write_log_line(LogLevel::Info, "t", "two");
    fs::remove(day2);
    // The clock hasn't moved since "two", so the logger has to try the new file again on a later
    // line of the same day and not just at the moment the day changes.
    logger.write_log_line(LogLevel::Info, "t", "three");

    EXPECT_EQ(read_file(day1), "1710028799.000 INFO t: one\n1710028801.000 INFO t: two\n");
    EXPECT_EQ(read_file(day2), "1710028801.000 INFO t: three\n");
}

TEST(FileLogger, UnwritableFolderDropsLinesUntilTheFolderExists)
{
    TempDir dir;
    // The parent of the logs folder is a regular file, which even root can't write into.
    auto blocker = dir / "data";
    write_file(blocker, "not a folder");
    auto logs = blocker / "logs";
    auto clock = std::make_shared<ManualClock>(MAR_9_2024_210705);
    // Building a logger on a folder that can't be used must not fail; trouble with the folder
    // shows only as dropped lines.
    FileLogger logger(logs, clock);

    logger.write_log_line(LogLevel::Error, "vantore_lib", "dropped");
    logger.write_log_line(LogLevel::Info, "vantore_lib", "dropped too");
    EXPECT_EQ(read_file(blocker), "not a folder");

    // The regular file has to go first, as create_directories can't make a folder below it.
    fs::remove(blocker);
    fs::create_directories(logs);
    logger.write_log_line(LogLevel::Info, "vantore_lib", "written");
    // Only the last line is there: dropped lines are not kept back and written once the folder
    // appears.
    EXPECT_EQ(read_file(logs / "vantore-2024-03-09.log"), "1710018425.000 INFO vantore_lib: written\n");
}

TEST(FileLogger, LinesOfManyThreadsNeverInterleave)
{
    TempDir dir;
    auto clock = std::make_shared<ManualClock>(MAR_9_2024_210705);
    FileLogger logger(dir.path(), clock);
    constexpr int THREADS = 8;
    constexpr int LINES = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread's number is captured by value because the loop changes it while earlier
        // threads are still running. The logger and the constants are shared by reference, which
        // holds since the threads are joined before the test ends.
        threads.emplace_back([&, t] {
            // Long enough that a torn write would show.
            std::string body(3000, static_cast<char>('a' + t));
            for (int i = 0; i < LINES; ++i) {
                logger.write_log_line(LogLevel::Info, "worker",
                                      std::to_string(t) + ":" + std::to_string(i) + ":" + body);
            }
        });
    }
    // The file is read only after all the threads have ended, otherwise lines still on their way
    // would be counted as lost.
    for (auto& th : threads) {
        th.join();
    }

    auto lines = lines_of(read_file(dir / "vantore-2024-03-09.log"));
    // 8 threads with 300 lines each make 2400. ASSERT stops here on a wrong count, before lines of
    // unknown shape are taken apart.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    std::set<std::string> seen;
    for (const auto& line : lines) {
        const std::string prefix = "1710018425.000 INFO worker: ";
        ASSERT_EQ(line.substr(0, prefix.size()), prefix);
        auto rest = line.substr(prefix.size());
        // One digit is enough while THREADS is at most 10.
        int t = rest[0] - '0';
        // The search starts at 2 to pass the colon after the thread's digit. For "3:17:ddd" it
        // finds the colon at 4, so the body starts at 5 and must be 3000 times 'd', the letter of
        // thread 3.
        auto body_at = rest.find(':', 2) + 1;
        ASSERT_EQ(rest.substr(body_at), std::string(3000, static_cast<char>('a' + t)));
        seen.insert(rest.substr(0, body_at));
    }
    // The set holds prefixes such as "3:17:". As many different ones as there are lines means that
    // no line was written twice and, with the count above, that none is lost.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
}

// ---------------------------------------------------------------------------
// The process-wide logger. One test, because installation is once per process.

TEST(ProcessLogger, WritesNothingBeforeInstallationAndInstallsOnce)
{
    TempDir first_dir;
    TempDir second_dir;
    auto clock = std::make_shared<ManualClock>(MAR_9_2024_210705);
    auto first = std::make_shared<FileLogger>(first_dir.path(), clock);
    auto second = std::make_shared<FileLogger>(second_dir.path(), clock);

    // The loggers exist but neither is installed, so this line has nowhere to go and is not kept
    // for later.
    log_info("vantore_lib", "before installation");
    EXPECT_TRUE(fs::is_empty(first_dir.path()));

    // A null logger is refused without using up the one installation, as the next call still
    // succeeds.
    EXPECT_FALSE(install_logger(nullptr));
    EXPECT_TRUE(install_logger(first));
    // The refused logger does not replace the first, so all the lines below must land in the first
    // folder and none in the second.
    EXPECT_FALSE(install_logger(second));

    log_info("vantore_lib", "info");
    log_warn("vantore_lib", "warn");
    log_error("vantore_lib", "error secret=x");
    log_line(LogLevel::Debug, "vantore_lib", "debug");
    log_line(LogLevel::Trace, "vantore_lib", "trace");

    EXPECT_EQ(read_file(first_dir / "vantore-2024-03-09.log"),
              "1710018425.000 INFO vantore_lib: info\n"
              "1710018425.000 WARN vantore_lib: warn\n"
              "1710018425.000 ERROR vantore_lib: error secret=[redacted]\n");
    EXPECT_TRUE(fs::is_empty(second_dir.path()));
    // log_enabled has to agree with what the file shows: Debug left no line, Info did.
    EXPECT_FALSE(log_enabled(LogLevel::Debug));
    EXPECT_TRUE(log_enabled(LogLevel::Info));
}

// ---------------------------------------------------------------------------
// Retention

TEST(DeleteOldLogs, DeletesOnlyOwnLogFilesOlderThanSevenDays)
{
    TempDir dir;
    const double now = MAR_9_2024_210705 + 0.5;
    const double day = 86400.0;
    // 604800 seconds before now, 1709413625.5. Only files strictly older than this go; one dated
    // exactly here stays.
    const double cutoff = now - 7 * day;

    struct Entry {
        const char* name;
        enum Kind { File, Folder, Link } kind;
        // Age in days before now, with fractions: 7.000001 days is less than a tenth of a second
        // past the cutoff and already enough for deletion.
        double age_days;
        bool stays;
    } entries[] = {
        {"vantore-2024-03-01.log", Entry::File, 8, false},
        {"vantore-2024-03-03.log", Entry::File, 6, true},
        {"vantore-2024-03-02.log", Entry::File, 7, true},  // exactly at the cutoff
        {"vantore-old.log", Entry::File, 7.000001, false},
        {"vantore-2024-02-01.log", Entry::Folder, 30, true},
        {"old-folder", Entry::Folder, 30, true},
        {"notes.txt", Entry::File, 30, true},
        {"vantore.db", Entry::File, 30, true},
        {"vantore-2024-02-02.log.gz", Entry::File, 30, true},
        {"other-2024-02-01.log", Entry::File, 30, true},
        {"vantore-link.log", Entry::Link, 30, true},  // points at notes.txt
    };
    for (const auto& e : entries) {
        auto path = dir / e.name;
        if (e.kind == Entry::File) {
            write_file(path, "x\n");
        } else if (e.kind == Entry::Folder) {
            fs::create_directory(path);
            write_file(path / "inside.log", "x\n");
        } else {
            // The relative target is looked up in the link's own folder, so the link leads to the
            // notes.txt of this test.
            fs::create_symlink("notes.txt", path);
        }
    }
    // Dates are set in a second pass, once everything exists, because creating inside.log updates
    // the date of the folder around it.
    for (const auto& e : entries) {
        set_mtime(dir / e.name, now - e.age_days * day);
    }
    set_mtime(dir / "vantore-2024-03-02.log", cutoff);

    delete_old_logs(dir.path(), now);

    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        // symlink_status looks at the link itself. A plain exists() would follow it and report on
        // notes.txt instead.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), e.stays);
    }
    // The folder bears the name of an old log and is old enough, so both the name and the age
    // would allow deletion; that it isn't a regular file is what keeps it and its content.
    EXPECT_TRUE(fs::exists(dir / "vantore-2024-02-01.log" / "inside.log"));
    EXPECT_TRUE(fs::exists(dir / "old-folder" / "inside.log"));
}

TEST(DeleteOldLogs, MissingFolderIsNoError)
{
    TempDir dir;
    // The folder's absence and, below, a regular file in the place of its parent are different
    // errors to the system; neither may throw or touch anything.
    delete_old_logs(dir / "absent", MAR_9_2024_210705);
    write_file(dir / "file", "x");
    delete_old_logs(dir / "file" / "logs", MAR_9_2024_210705);
    EXPECT_EQ(read_file(dir / "file"), "x");
}

}  // namespace
}  // namespace vantore
