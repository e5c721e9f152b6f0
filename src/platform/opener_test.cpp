#include "platform/opener.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace vantore {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    out << text;
}

void write_script(const std::filesystem::path& path, const std::string& text)
{
    write_file(path, text);
    chmod(path.c_str(), 0755);
}

std::vector<std::string> read_lines(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A desktop where one recording program is the default for web pages,
// folders and text files, and `bin/` may hold a stand-in for the desktop's
// settings program. Each program appends the arguments it was started with to
// its own file.
//
// GLib reads the XDG folders once per process, so the desktop is set up once
// for the whole suite, before anything asks GIO for an application.
class OpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new TempDir();
        const auto& root = s_root->path();

        write_script(root / "recorder.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                               (root / "opened.txt").string() + "'; done\n");
        write_file(root / "data/applications/vantore-test-recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (root / "recorder.sh").string() +
                       " %u\nMimeType=x-scheme-handler/https;inode/directory;text/plain;\nNoDisplay=true\n");
        write_file(root / "config/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=vantore-test-recorder.desktop\n"
                   "inode/directory=vantore-test-recorder.desktop\ntext/plain=vantore-test-recorder.desktop\n");
        std::filesystem::create_directories(root / "bin");

        s_env.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (root / "data").c_str()));
        s_env.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root / "config").c_str()));
        // GIO announces launches on the session bus; a dead address keeps the
        // test away from any real session.
        std::string bus = "unix:path=" + (root / "no-bus").string();
        s_env.emplace_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus.c_str()));
        s_env.emplace_back(std::make_unique<ScopedEnv>("DISPLAY", nullptr));
    }

    static void TearDownTestSuite()
    {
        s_env.clear();
        delete s_root;
        s_root = nullptr;
    }

    void SetUp() override
    {
        std::filesystem::remove(record_file());
        std::filesystem::remove_all(root() / "bin");
        std::filesystem::create_directories(root() / "bin");
        std::filesystem::remove(root() / "settings.txt");
    }

    static const std::filesystem::path& root() { return s_root->path(); }
    static std::filesystem::path record_file() { return root() / "opened.txt"; }

    // The opened program runs on its own; wait for its record to show up.
    static std::vector<std::string> wait_for_lines(const std::filesystem::path& file)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            auto lines = read_lines(file);
            if (!lines.empty()) {
                return lines;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    static inline TempDir* s_root = nullptr;
    static inline std::vector<std::unique_ptr<ScopedEnv>> s_env;
};

TEST_F(OpenerTest, OpensTargetsWithTheDefaultHandler)
{
    std::filesystem::create_directories(root() / "Video clips #1");
    write_file(root() / "notes 100%.txt", "hello\n");

    struct Case {
        const char* name;
        std::string target;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"web page", "https://example.org/a?b=c&d=%20e", "https://example.org/a?b=c&d=%20e"},
        // A local file reaches a handler as its path, escaped nowhere on the way.
        {"folder with special characters", (root() / "Video clips #1").string(), (root() / "Video clips #1").string()},
        {"file", (root() / "notes 100%.txt").string(), (root() / "notes 100%.txt").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(record_file());

        auto opened = url_opener(c.target);

        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        EXPECT_EQ(wait_for_lines(record_file()), std::vector<std::string>{c.received});
    }
}

TEST_F(OpenerTest, LaunchedHandlersLeaveNoUnreapedChildren)
{
    ASSERT_TRUE(url_opener("https://example.org/").has_value());
    ASSERT_FALSE(wait_for_lines(record_file()).empty());

    // A handler that ran and ended must not stay behind as our zombie child.
    int status = 0;
    pid_t left = waitpid(-1, &status, WNOHANG);
    EXPECT_LE(left, 0);
}

TEST_F(OpenerTest, SoundSettingsOpenWhatThisDesktopHasOrSayWhatToInstall)
{
    const std::string PAVU = "No sound settings app is installed. Install PulseAudio Volume Control (pavucontrol).";
    struct Case {
        const char* desktop;  // XDG_CURRENT_DESKTOP; null: unset
        std::vector<const char*> installed;
        std::string started;  // "program args…" as the stand-in logs it; empty: none
        std::string refusal;  // the whole sentence when nothing starts
    };
    const std::vector<Case> cases = {
        {"ubuntu:GNOME", {"gnome-control-center", "pavucontrol"}, "gnome-control-center sound", ""},
        {"gnome", {"pavucontrol"}, "pavucontrol", ""},
        {"KDE",
         {"systemsettings", "systemsettings5", "pavucontrol", "gnome-control-center"},
         "systemsettings kcm_pulseaudio",
         ""},
        {"KDE", {"systemsettings5"}, "systemsettings5 kcm_pulseaudio", ""},
        // GNOME's panel refuses to run elsewhere: other desktops get the mixer.
        {"XFCE", {"gnome-control-center", "systemsettings", "pavucontrol"}, "pavucontrol", ""},
        {nullptr, {"pavucontrol"}, "pavucontrol", ""},
        {"GNOME",
         {},
         "",
         "No sound settings app is installed. Install GNOME Settings (gnome-control-center) or PulseAudio Volume "
         "Control (pavucontrol)."},
        {"KDE",
         {"gnome-control-center"},
         "",
         "No sound settings app is installed. Install Plasma's audio settings (plasma-pa) or PulseAudio Volume "
         "Control (pavucontrol)."},
        {"XFCE", {"gnome-control-center"}, "", PAVU},
        {nullptr, {}, "", PAVU},
    };
    const std::string path = (root() / "bin").string();
    ScopedEnv search("PATH", path.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.desktop ? c.desktop : "(unset)") + " with " + std::to_string(c.installed.size()) +
                     " programs");
        std::filesystem::remove_all(root() / "bin");
        std::filesystem::create_directories(root() / "bin");
        std::filesystem::remove(root() / "settings.txt");
        for (const char* program : c.installed) {
            write_script(root() / "bin" / program, std::string("#!/bin/sh\necho \"") + program + "${1:+ $*}\" >> '" +
                                                       (root() / "settings.txt").string() + "'\n");
        }
        ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);

        auto opened = url_opener(SOUND_SETTINGS);

        if (c.started.empty()) {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().message, c.refusal);
            EXPECT_TRUE(read_lines(root() / "settings.txt").empty());
        } else {
            ASSERT_TRUE(opened.has_value()) << opened.error().message;
            EXPECT_EQ(wait_for_lines(root() / "settings.txt"), std::vector<std::string>{c.started});
        }
    }
    // Nothing went to the desktop's handlers of other things.
    EXPECT_TRUE(read_lines(record_file()).empty());
}

TEST_F(OpenerTest, FailuresNameTheTargetAndTheReason)
{
    // No settings program on the search path and nothing handles the scheme.
    std::string path = (root() / "bin").string();
    ScopedEnv env("PATH", path.c_str());

    struct Case {
        const char* name;
        std::string target;
        std::string reason;  // empty: whatever the system says
    };
    const std::string NO_SETTINGS = "no settings program for this page is installed";
    const std::vector<Case> cases = {
        {"missing file", (root() / "no such file.txt").string(), ""},
        {"scheme without handler", "vantore-nothing-handles-this:abc", ""},
        {"unknown settings page", "ms-settings:display", NO_SETTINGS},
        {"empty target", "", "there is nothing to open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        auto opened = url_opener(c.target);

        ASSERT_FALSE(opened.has_value());
        std::string prefix = "Couldn't open " + c.target + ": ";
        ASSERT_TRUE(opened.error().message.starts_with(prefix)) << opened.error().message;
        EXPECT_GT(opened.error().message.size(), prefix.size()) << "the reason is missing";
        if (!c.reason.empty()) {
            EXPECT_EQ(opened.error().message, prefix + c.reason);
        }
    }
    // Nothing was handed to the recorder along the way.
    EXPECT_TRUE(read_lines(record_file()).empty());
}

}  // namespace
}  // namespace vantore
