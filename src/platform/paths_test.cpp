/*
 * Checks how the program's folders and recording names follow from the environment, the
 * user-dirs.dirs file and the time zone, and how text that isn't valid UTF-8 is repaired. Tests on
 * the Folders fixture start from a temporary home with the folder variables unset, then set what
 * they need and call the functions, which read the environment anew. The parser, time zone and
 * UTF-8 tests need no such home and run from tables. The environment belongs to the whole process,
 * so these tests must not run in parallel threads.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "logging/env.h"
#include "platform/paths_os.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Every variable the folder functions read, each unset unless a test sets it;
// the old values come back afterwards.
class Folders : public ::testing::Test {
protected:
    // The guards come first: they note the old values and unset the names. HOME is then set with
    // plain setenv, as the tests do for other names in this list, because the guards restore them
    // at the end. A variable outside the list needs a ScopedEnv of its own.
    Folders()
    {
        for (const char* name : {"QUORVANE_VANTORE_DATA", "QUORVANE_LINK_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                 "HOME", "APPDATA", "LOCALAPPDATA", "USERPROFILE"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
        // A config folder with no user-dirs.dirs unless a test writes one.
        setenv("HOME", m_home.path().c_str(), 1);
        fs::create_directories(m_home / ".config");
    }

    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the test asks for a folder.
    void write_user_dirs(const std::string& text) { std::ofstream(m_home / ".config" / "user-dirs.dirs") << text; }

    const fs::path& home() const { return m_home.path(); }

private:
    // Members are destroyed in reverse order: the variables get their old values back before the
    // temporary home is removed, so HOME doesn't point at a deleted folder in between.
    TempDir m_home;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// The expected home, looked up apart from the code under test. It is empty when the user has no
// entry, which the calling test rejects first.
std::string passwd_home()
{
    struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST_F(Folders, DataFolderOverrideIsUsedUnchanged)
{
    setenv("QUORVANE_VANTORE_DATA", "/srv/vantore data", 1);
    EXPECT_EQ(data_dir(), fs::path("/srv/vantore data"));
    setenv("QUORVANE_VANTORE_DATA", "relative/data", 1);
    EXPECT_EQ(data_dir(), fs::path("relative/data"));
    // Empty: the user asked for the working folder.
    setenv("QUORVANE_VANTORE_DATA", "", 1);
    EXPECT_EQ(data_dir(), fs::path(""));
    EXPECT_EQ(data_dir() / "logs", fs::path("logs"));
}

TEST_F(Folders, DefaultDataAndLinkFoldersFollowXdg)
{
    struct Case {
        const char* name;
        const char* xdg_data_home;
        std::string data;
        std::string link;
    } cases[] = {
        {"XDG_DATA_HOME set", "/xdg/data", "/xdg/data/Quorvane/VANTORE", "/xdg/data/Quorvane/link"},
        {"XDG_DATA_HOME unset", nullptr, home().string() + "/.local/share/Quorvane/VANTORE",
         home().string() + "/.local/share/Quorvane/link"},
        {"XDG_DATA_HOME empty", "", home().string() + "/.local/share/Quorvane/VANTORE",
         home().string() + "/.local/share/Quorvane/link"},
        {"XDG_DATA_HOME relative is ignored", "rel/data", home().string() + "/.local/share/Quorvane/VANTORE",
         home().string() + "/.local/share/Quorvane/link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null value leaves the variable unset. The guard lasts for one round, so no case sees
        // the value of the one before.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        EXPECT_EQ(data_dir(), fs::path(c.data));
        EXPECT_EQ(link_dir(), fs::path(c.link));
    }
}

TEST_F(Folders, WindowsVariablesAreNotUsed)
{
    setenv("APPDATA", "/appdata", 1);
    setenv("LOCALAPPDATA", "/localappdata", 1);
    setenv("USERPROFILE", "/userprofile", 1);
    EXPECT_EQ(data_dir(), home() / ".local/share/Quorvane/VANTORE");
    EXPECT_EQ(link_dir(), home() / ".local/share/Quorvane/link");
    EXPECT_EQ(recordings_dir(), (home() / "Videos/VANTORE").string());
}

TEST_F(Folders, LinkFolderOverrideIsUsedUnchanged)
{
    setenv("QUORVANE_LINK_DIR", "/run/link", 1);
    // The data override is set as well, to show that the link folder doesn't move with it.
    setenv("QUORVANE_VANTORE_DATA", "/elsewhere", 1);
    EXPECT_EQ(link_dir(), fs::path("/run/link"));
}

TEST_F(Folders, OverrideThatIsNotUnicodeCountsAsUnset)
{
    // The byte FF can't occur in UTF-8, and C3 opens a two-byte character that is cut off here.
    // Both overrides are dropped whole and the defaults apply, with no attempt to repair the path.
    setenv("QUORVANE_VANTORE_DATA", "/data/\xFF", 1);
    setenv("QUORVANE_LINK_DIR", "/link/\xC3", 1);
    EXPECT_EQ(data_dir(), home() / ".local/share/Quorvane/VANTORE");
    EXPECT_EQ(link_dir(), home() / ".local/share/Quorvane/link");
}

TEST_F(Folders, WithoutHomeTheDefaultsComeFromThePasswdEntry)
{
    const std::string pw = passwd_home();
    ASSERT_FALSE(pw.empty());
    // The fixture's temporary home is out of play here, so the paths lie in the real user's home.
    // That user's own user-dirs.dirs may name any videos folder, which is why the recordings
    // folder is only checked for being absolute.
    for (const char* home_value : {static_cast<const char*>(nullptr), "", "relative-home"}) {
        SCOPED_TRACE(home_value ? home_value : "(unset)");
        ScopedEnv home_env("HOME", home_value);
        EXPECT_EQ(os::home_dir(), fs::path(pw));
        EXPECT_EQ(data_dir(), fs::path(pw) / ".local/share/Quorvane/VANTORE");
        EXPECT_EQ(link_dir(), fs::path(pw) / ".local/share/Quorvane/link");
        EXPECT_TRUE(data_dir().is_absolute());
        EXPECT_TRUE(fs::path(recordings_dir()).is_absolute());
    }
}

TEST_F(Folders, RecordingsGoToTheVideosFolder)
{
    EXPECT_EQ(recordings_dir(), (home() / "Videos" / "VANTORE").string());
}

TEST_F(Folders, RecordingsFollowTheUserDirsFile)
{
    write_user_dirs("# This file is written by xdg-user-dirs-update\n"
                    "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                    "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"
                    "XDG_MUSIC_DIR=\"$HOME/Musik\"\n");
    EXPECT_EQ(recordings_dir(), (home() / "Filme" / "VANTORE").string());

    // XDG_CONFIG_HOME names the file's folder.
    TempDir config;
    std::ofstream(config / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"/media/clips\"\n";
    // The file in ~/.config still names Filme, so this also shows that the folder from
    // XDG_CONFIG_HOME is read in its place.
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
    EXPECT_EQ(recordings_dir(), "/media/clips/VANTORE");
}

TEST(UserDirsFile, VideosLine)
{
    // Neither this home nor the folders below need to exist, since the parser only handles text.
    const fs::path home = "/home/ann";
    struct Case {
        const char* name;
        const char* text;
        std::optional<fs::path> expected;
    } cases[] = {
        {"home relative", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", fs::path("/home/ann/Videos")},
        {"absolute", "XDG_VIDEOS_DIR=\"/data/vid\"", fs::path("/data/vid")},
        {"trailing slash", "XDG_VIDEOS_DIR=\"$HOME/Filme/\"", fs::path("/home/ann/Filme")},
        {"just home", "XDG_VIDEOS_DIR=\"$HOME\"", fs::path("/home/ann")},
        {"escaped quote and spaces", "  XDG_VIDEOS_DIR = \"$HOME/My \\\"Clips\\\"\"  ",
         fs::path("/home/ann/My \"Clips\"")},
        {"bare word", "XDG_VIDEOS_DIR=$HOME/Vids", fs::path("/home/ann/Vids")},
        {"last line wins", "XDG_VIDEOS_DIR=\"$HOME/a\"\nXDG_VIDEOS_DIR=\"$HOME/b\"\n", fs::path("/home/ann/b")},
        {"CRLF lines", "XDG_VIDEOS_DIR=\"$HOME/crlf\"\r\n", fs::path("/home/ann/crlf")},
        {"comment", "# XDG_VIDEOS_DIR=\"/nope\"\n", std::nullopt},
        {"relative is ignored", "XDG_VIDEOS_DIR=\"Videos\"", std::nullopt},
        {"other variable is ignored", "XDG_VIDEOS_DIR=\"$HOMEDIR/x\"", std::nullopt},
        {"unclosed quote", "XDG_VIDEOS_DIR=\"$HOME/x", std::nullopt},
        {"other keys only", "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIRS=\"/x\"", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Two cases hang on one character: "$HOMEDIR/x" has a D where a slash or the end must follow
    // $HOME, and XDG_VIDEOS_DIRS has an S where the equals sign is due. Neither line yields a
    // folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(os::videos_dir_from_user_dirs(c.text, home), c.expected);
    }
}

TEST_F(Folders, RecordingsFolderAsTextReplacesBytesThatAreNotUnicode)
{
    // E9 is é in Latin-1, but in UTF-8 it opens a three-byte character, and the "o" after it can't
    // continue one. The single byte becomes U+FFFD (EF BF BD) and the "o" stays.
    write_user_dirs("XDG_VIDEOS_DIR=\"/media/v\xE9o\"\n");
    EXPECT_EQ(recordings_dir(), "/media/v\xEF\xBF\xBDo/VANTORE");
}

TEST_F(Folders, NewRecordingPathIsInTheRecordingsFolder)
{
    // The name holds the current time, so only its length, start and end are checked: 8 + 19 + 4 =
    // 31 characters.
    std::string path = new_recording_path();
    std::string folder = recordings_dir() + "/";
    ASSERT_EQ(path.substr(0, folder.size()), folder);
    std::string name = path.substr(folder.size());
    // "VANTORE YYYY-MM-DD HH-MM-SS.mkv"
    ASSERT_EQ(name.size(), std::string("VANTORE 2024-03-09 21-07-05.mkv").size()) << name;
    EXPECT_EQ(name.substr(0, 8), "VANTORE ");
    EXPECT_EQ(name.substr(name.size() - 4), ".mkv");
}

TEST(RecordingFileName, UsesTheLocalTimeZone)
{
    struct Case {
        const char* tz;
        const char* expected;
    } cases[] = {
        {"UTC0", "VANTORE 2024-03-09 21-07-05.mkv"},
        {"CET-1", "VANTORE 2024-03-09 22-07-05.mkv"},
        {"EST5", "VANTORE 2024-03-09 16-07-05.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedEnv tz("TZ", c.tz);
        // The time is 21:07:05 UTC and three quarters of a second, which are dropped. POSIX zone
        // texts count westward: "CET-1" is one hour ahead of UTC and gives 22, "EST5" is five
        // behind and gives 16.
        EXPECT_EQ(recording_file_name(1710018425.75), c.expected);
    }
}

TEST(Utf8, ValidityAndLossyText)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"ascii", "abc", true, "abc"},
        {"two to four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xA5", true, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xA5"},
        {"stray continuation", "a\x80z", false, "a\xEF\xBF\xBDz"},
        {"overlong", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated at the end", "x\xE2\x82", false, "x\xEF\xBF\xBD"},
        {"latin-1 byte", "v\xE9o", false, "v\xEF\xBF\xBDo"},
    };
    // The number of U+FFFD shows where decoding resumes. E2 82 is a good beginning cut short and
    // gives one mark. In ED A0 80 the second byte is already not allowed after ED, so each of the
    // three bytes gives its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_valid(c.bytes), c.valid);
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    }
}

}  // namespace
}  // namespace vantore
