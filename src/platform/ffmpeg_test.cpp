/*
 * Checks the bundled-path rules, the child process wrapper and the order of the encoder probe. The
 * process tests run real `sh` and `sleep` children, while the probe test injects a runner and
 * needs no ffmpeg.
 */
#include "platform/ffmpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "testing/temp_dir.h"

namespace vantore {
namespace {

TEST(BundledFfmpeg, OnlyAnExecutableFileInTheResourceFolderCounts)
{
    testing::TempDir dir;
    EXPECT_FALSE(bundled_ffmpeg(dir.path()));
    // Folders normally carry execute bits, so this case fails only through the regular-file check.
    std::filesystem::create_directories(dir / "ffmpeg" / "ffmpeg");  // a folder of that name
    EXPECT_FALSE(bundled_ffmpeg(dir.path()));
    std::filesystem::remove(dir / "ffmpeg" / "ffmpeg");
    {
        std::ofstream(dir / "ffmpeg" / "ffmpeg") << "#!/bin/sh\n";
    }
    EXPECT_FALSE(bundled_ffmpeg(dir.path()));  // not executable
    std::filesystem::permissions(dir / "ffmpeg" / "ffmpeg", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(bundled_ffmpeg(dir.path()), dir / "ffmpeg" / "ffmpeg");
}

TEST(ChildProcess, ReportsAFailedExecAndDrainsErrors)
{
    auto missing = ChildProcess::spawn(SpawnOptions{"/nonexistent/ffmpeg", {}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    // Of the four lines printed, "last line" loses its "\r" in LineReader, and the empty and the
    // spaces-only line are dropped by is_blank, which leaves two.
    SpawnOptions options{"sh", {"-c", "printf 'first\\nlast line\\r\\n\\n   \\n' >&2; exit 3"}};
    options.err = Stdio::Pipe;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    auto tail = std::make_shared<ErrorTail>();
    // Returns only at the end of the output, so the tail is complete before the checks below.
    read_ffmpeg_errors((*child)->take_stderr(), tail);
    EXPECT_EQ((*child)->wait(), 3);
    EXPECT_EQ(tail->last_line(), "last line");
    EXPECT_EQ(tail->lines(), (std::vector<std::string>{"first", "last line"}));
}

TEST(ChildProcess, AHungAnswerIsBounded)
{
    auto child = ChildProcess::spawn(SpawnOptions{"sleep", {"30"}});
    ASSERT_TRUE(child.has_value());
    EXPECT_FALSE((*child)->wait_for(std::chrono::milliseconds(100)).has_value());
    (*child)->terminate();
    // 137 stands for a death by signal 9, SIGKILL, in the shell's 128 + signal form.
    EXPECT_EQ((*child)->try_wait(), 128 + 9);
}

TEST(EncoderProbe, FirstPassingCandidateWins)
{
    std::vector<std::string> tried;
    auto pick = [&](std::vector<std::string> passing) {
        tried.clear();
        return run_encoder_probe([&](const std::string& c) {
            tried.push_back(c);
            return std::find(passing.begin(), passing.end(), c) != passing.end();
        });
    };
    EXPECT_EQ(pick({"h264_nvenc", "h264_qsv"}), "h264_nvenc");
    // The count shows that the probe stops at the first pass; libx264 is returned without being
    // tried, hence 3 below and not 4.
    EXPECT_EQ(tried.size(), 1u);
    EXPECT_EQ(pick({"h264_qsv"}), "h264_qsv");
    EXPECT_EQ(tried.size(), 2u);
    EXPECT_EQ(pick({}), "libx264");
    EXPECT_EQ(tried.size(), 3u);
}

}  // namespace
}  // namespace vantore
