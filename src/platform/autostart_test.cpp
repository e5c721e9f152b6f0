/*
 * Checks start at log-in against real entry files inside a temporary home, with the environment
 * pointed there so that the user's own entry stays out of it. The tests write or read the entry
 * directly and compare it with what the interface reports. A written Exec line is checked by
 * undoing its two layers of escaping, not by comparing its text.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <fstream>

#include <glib.h>

#include "testing/temp_dir.h"

using namespace vantore;
using namespace vantore::testing;

namespace {

constexpr const char* ENTRY = "org.quorvane.vantore.desktop";

class AutostartTest : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME is cleared because a value set on the machine running the tests would win
    // over HOME and move the entry away from default_entry().
    AutostartTest() : m_home("HOME", (m_dir / "home").c_str()), m_config("XDG_CONFIG_HOME", nullptr) {}

    std::filesystem::path default_entry() const { return m_dir / "home" / ".config" / "autostart" / ENTRY; }

    std::unique_ptr<Autostart> make(const std::filesystem::path& program = "/usr/bin/vantore")
    {
        auto autostart = create_autostart(program);
        EXPECT_TRUE(autostart.has_value());
        return std::move(*autostart);
    }

    static void write(const std::filesystem::path& file, const std::string& text)
    {
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary, so the text is flushed and the file closed before this
        // returns and the entry is read.
        std::ofstream(file) << text;
    }

    // The program and arguments the desktop would run, read as the desktop
    // reads the entry: as a key file, then the Exec line's quoting.
    static std::vector<std::string> exec_of(const std::filesystem::path& file)
    {
        std::vector<std::string> argv_out;
        GKeyFile* key_file = g_key_file_new();
        if (g_key_file_load_from_file(key_file, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
            gchar* exec = g_key_file_get_string(key_file, "Desktop Entry", "Exec", nullptr);
            gchar** argv = nullptr;
            // This undoes quotes and backslashes but leaves doubled percent signs alone: a path
            // with 50% in it would come back as 50%%. An entry that can't be read or split gives
            // an empty vector, which fails the comparison.
            if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
                for (gchar** a = argv; *a != nullptr; ++a) {
                    argv_out.emplace_back(*a);
                }
                g_strfreev(argv);
            }
            g_free(exec);
        }
        g_key_file_free(key_file);
        return argv_out;
    }

    // Must stay the first member: m_home takes its value from it during construction, and the
    // folder is removed only after both variables are restored.
    TempDir m_dir;
    ScopedEnv m_home;
    ScopedEnv m_config;
};

}  // namespace

TEST_F(AutostartTest, EnableWritesAnEntryThatStartsTheProgramMinimised)
{
    // Holds each character that gets a backslash (double quote, dollar, backslash, backtick) as
    // well as spaces, and $HOME has to come back unexpanded. No such program needs to exist, as
    // writing the entry doesn't look for it.
    const std::filesystem::path program = "/opt/My \"Stream\" Tools/$HOME/back\\slash `x`/vantore";
    auto autostart = make(program);
    ASSERT_EQ(autostart->is_enabled(), Result<bool>(false));
    ASSERT_TRUE(autostart->enable().has_value());
    EXPECT_EQ(autostart->is_enabled(), Result<bool>(true));
    EXPECT_EQ(exec_of(default_entry()), (std::vector<std::string>{program.string(), "--minimized"}));

    // The entry now exists with its switches set to off, so the second enable() has to overwrite
    // them and not just create a file.
    ASSERT_TRUE(autostart->disable().has_value());
    EXPECT_EQ(autostart->is_enabled(), Result<bool>(false));
    ASSERT_TRUE(autostart->enable().has_value());
    EXPECT_EQ(autostart->is_enabled(), Result<bool>(true));
}

TEST_F(AutostartTest, DisablingWhenThereIsNoEntryWritesNothing)
{
    auto autostart = make();
    ASSERT_TRUE(autostart->disable().has_value());
    // A hidden entry would read as off as well, so only the missing file shows that disable()
    // returned early.
    EXPECT_FALSE(std::filesystem::exists(default_entry()));
    EXPECT_EQ(autostart->is_enabled(), Result<bool>(false));
}

TEST_F(AutostartTest, TheEntrysOwnEnabledStateCounts)
{
    struct Case {
        const char* name;
        std::string text;
        bool enabled;
    };
    // The plain entry has neither switch and shows the defaults. The last two have no Desktop
    // Entry group, one because it has another group and one because it doesn't parse; both must
    // give off, not an error.
    const Case cases[] = {
        {"plain entry", "[Desktop Entry]\nType=Application\nExec=vantore --minimized\n", true},
        {"switched off by the desktop", "[Desktop Entry]\nExec=vantore\nX-GNOME-Autostart-enabled=false\n", false},
        {"switched on explicitly", "[Desktop Entry]\nExec=vantore\nX-GNOME-Autostart-enabled=true\n", true},
        {"hidden", "[Desktop Entry]\nExec=vantore\nHidden=true\n", false},
        {"hidden false", "[Desktop Entry]\nExec=vantore\nHidden=false\n", true},
        {"not a desktop entry", "[Other]\nExec=vantore\n", false},
        {"unparseable", "this is not a key file\n", false},
    };
    auto autostart = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One object reads every case in turn, which also shows that the file is read afresh at
        // each call.
        write(default_entry(), c.text);
        EXPECT_EQ(autostart->is_enabled(), Result<bool>(c.enabled));
    }
}

TEST_F(AutostartTest, XdgConfigHomeIsHonouredWhenAbsolute)
{
    ScopedEnv config("XDG_CONFIG_HOME", (m_dir / "cfg").c_str());
    // The variable has to be set before make(), because the entry's path is looked up at creation.
    ASSERT_TRUE(make()->enable().has_value());
    EXPECT_TRUE(std::filesystem::exists(m_dir / "cfg" / "autostart" / ENTRY));
    EXPECT_FALSE(std::filesystem::exists(default_entry()));

    ScopedEnv relative("XDG_CONFIG_HOME", "relative/cfg");
    auto path = autostart_entry_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, default_entry()) << "a relative XDG_CONFIG_HOME is ignored";
}

TEST_F(AutostartTest, AFailedWriteReportsAndLeavesTheOldEntry)
{
    // The folder can't be created where a file stands.
    write(m_dir / "home" / ".config" / "autostart", "");
    // Creation succeeds because it only works out the path; the obstacle is first met when
    // enable() makes the folder.
    auto autostart = make();
    auto result = autostart->enable();
    ASSERT_FALSE(result.has_value());
    // Only the start of the message is compared, since the rest is the system's own error text.
    EXPECT_EQ(result.error().message.rfind("Couldn't turn on start at log-in: ", 0), 0u) << result.error().message;
    // With a file where the folder belongs, the look-up counts as not found, so the answer is off
    // and not an error.
    EXPECT_EQ(autostart->is_enabled(), Result<bool>(false));
}

TEST_F(AutostartTest, NoHomeMeansNoStartAtLogIn)
{
    // The fixture has already cleared XDG_CONFIG_HOME, so no source for the folder is left.
    ScopedEnv home("HOME", nullptr);
    auto autostart = create_autostart("/usr/bin/vantore");
    ASSERT_FALSE(autostart.has_value());
    EXPECT_EQ(autostart.error().message, "Start at log-in isn't available: your home folder is unknown.");
}

TEST(ProgramPath, IsThisProgram)
{
    auto path = current_program_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_absolute());
    EXPECT_TRUE(std::filesystem::exists(*path));
}
