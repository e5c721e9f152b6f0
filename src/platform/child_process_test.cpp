/*
 * Runs real system programs through ChildProcess::spawn and checks the options by their outside
 * effects: the log's text, the process group, the exit code and the error for a log that can't be
 * opened.
 */
#include "platform/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vantore {
namespace {

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ChildProcessOptions, EnvironmentAndOutputFileReachTheChild)
{
    testing::TempDir dir;
    auto log = dir.path() / "child.log";
    {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the child appends to it.
        std::ofstream(log) << "earlier\n";
    }
    SpawnOptions options;
    options.program = "sh";
    options.args = {"-c", "echo \"$VANTORE_CHILD_TEST $HOME\"; echo oops >&2; exit 3"};
    options.env = {{"VANTORE_CHILD_TEST", "set"}, {"HOME", "/elsewhere"}};
    options.output_file = log;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    // Waiting first ensures that the shell has finished writing before the log is read.
    EXPECT_EQ((*child)->wait(), 3);
    // Appended after what the file held; an overridden variable is replaced.
    EXPECT_EQ(read_file(log), "earlier\nset /elsewhere\noops\n");
}

TEST(ChildProcessOptions, OwnProcessGroupAndSignals)
{
    SpawnOptions options;
    options.program = "sleep";
    options.args = {"30"};
    options.own_process_group = true;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    // A group leader's group id equals its own pid.
    EXPECT_EQ(::getpgid((*child)->pid()), (*child)->pid());
    (*child)->send_signal(SIGTERM);
    EXPECT_EQ((*child)->wait(), 128 + SIGTERM);
    (*child)->send_signal(SIGTERM);  // harmless once it ended
}

TEST(ChildProcessOptions, AnUnwritableOutputFileIsAnError)
{
    SpawnOptions options;
    options.program = "true";
    // The folder doesn't exist and O_CREAT makes only the file, so the open fails before the fork.
    options.output_file = "/nonexistent/folder/child.log";
    auto child = ChildProcess::spawn(options);
    ASSERT_FALSE(child.has_value());
    EXPECT_FALSE(child.error().message.empty());
}

}  // namespace
}  // namespace vantore
