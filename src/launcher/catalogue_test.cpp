/*
 * Runs the app catalogue on real launcher files and programs in a temporary tree, with
 * XDG_DATA_HOME, XDG_DATA_DIRS and PATH pointed into it so that the machine's own apps stay out. A
 * test writes its launchers first, then reads the catalogue directly or through `apps_detect()`,
 * which leaves out apps already saved in the store. The order of writing has no effect: folders
 * are searched as home, sys1, sys2, the ids of a row in their listed order within each folder, and
 * results follow the order of the rows.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "launcher/catalogue.h"
#include "launcher/launcher.h"
#include "store/store.h"
#include "testing/temp_dir.h"

using namespace vantore;
using namespace vantore::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Launchers in a user folder and two system folders, and programs on PATH.
class CatalogueTest : public ::testing::Test {
protected:
    // The relative entry between the two system folders must be dropped by the folder lookup,
    // which leaves home, sys1 and sys2.
    CatalogueTest()
        : m_home_env("XDG_DATA_HOME", (m_dir / "home").c_str()),
          m_dirs_env("XDG_DATA_DIRS",
                     ((m_dir / "sys1").string() + ":relative/share:" + (m_dir / "sys2").string()).c_str()),
          m_path_env("PATH", (m_dir / "bin").c_str())
    {
        for (const char* folder : {"home", "sys1", "sys2"}) {
            fs::create_directories(m_dir / folder / "applications");
        }
        fs::create_directories(m_dir / "bin");
        // The `-flat` programs have names of their own so that a result's path tells which
        // launcher it came from. There is no microsoft-edge here, which the missing-program case
        // relies on.
        for (const char* program : {"obs", "discord", "discord-flat", "spotify-flat", "firefox", "firefox-esr", "steam",
                                    "google-chrome", "fennorack"}) {
            program_file(program);
        }
    }

    // The execute permission matters: a launcher whose program isn't executable is skipped.
    void program_file(const std::string& name)
    {
        std::ofstream(m_dir / "bin" / name) << "#!/bin/sh\n";
        fs::permissions(m_dir / "bin" / name, fs::perms::owner_all);
    }

    // Writes the group header and Type itself, so a test states only the keys it is about.
    void launcher(const char* folder, const std::string& id, const std::string& body)
    {
        std::ofstream(m_dir / folder / "applications" / (id + ".desktop")) << "[Desktop Entry]\nType=Application\n"
                                                                           << body;
    }

    std::string bin(const std::string& name) const { return (m_dir / "bin" / name).string(); }

    // Keyed by name, which loses nothing because a row gives at most one app. Each call searches
    // again and makes new ids.
    std::map<std::string, App> found() const
    {
        std::map<std::string, App> out;
        for (auto& app : installed_app_catalogue(catalogue_folders_from_environment())) {
            out[app.name] = app;
        }
        return out;
    }

    // Declared before the environment members, whose initialisers build their values from this
    // path.
    TempDir m_dir;
    ScopedEnv m_home_env;
    ScopedEnv m_dirs_env;
    ScopedEnv m_path_env;
};

TEST_F(CatalogueTest, FoldersAndIdsInOrderSkippingUnusableLaunchers)
{
    // Earlier folder first, then earlier id.
    launcher("home", "com.discordapp.Discord", "Exec=discord-flat --start %U\n");
    // The row lists this id first, yet home is searched for all the row's ids before sys1 is
    // looked at, so discord-flat wins.
    launcher("sys1", "discord", "Exec=discord\n");
    // A hidden launcher shadows the same id further down; the next id is used.
    launcher("home", "firefox", "Hidden=true\nExec=firefox\n");
    launcher("sys1", "firefox", "Exec=firefox\n");
    // `%u` vanishes from the arguments, and Path becomes the app's working folder.
    launcher("sys2", "firefox-esr", "Exec=firefox-esr %u\nPath=/srv/browse\n");
    // A failing TryExec skips the launcher.
    launcher("sys1", "spotify", "TryExec=no-such-program\nExec=spotify-flat\n");
    // Field codes, and the program found on PATH.
    launcher("sys2", "steam", "Exec=steam %U --silent %i %%\nIcon=steam-icon\n");
    // A bad code, a relative program and a missing program.
    launcher("sys1", "com.obsproject.Studio", "Exec=obs %z\n");
    // A relative path is not looked up by its last part, so this fails although google-chrome is
    // on PATH.
    launcher("sys1", "google-chrome", "Exec=bin/google-chrome\n");
    launcher("sys1", "microsoft-edge", "Exec=microsoft-edge\n");
    // A full path is taken as it stands.
    launcher("sys2", "org.quorvane.fennorack", "Exec=" + bin("fennorack") + " --tray\n");

    auto apps = installed_app_catalogue(catalogue_folders_from_environment());
    std::vector<std::string> names;
    for (const auto& app : apps) {
        names.push_back(app.name);
        EXPECT_EQ(app.id.substr(0, 4), "app_");
        // The Icon of a launcher only feeds the `%i` code; it is not copied to the app, as Steam
        // shows.
        EXPECT_FALSE(app.icon.has_value());
        EXPECT_FALSE(app.auto_start);
    }
    // Row order, not folder order: Fennorack comes first although its launcher lies in the last
    // folder.
    EXPECT_EQ(names, (std::vector<std::string>{"Fennorack", "Discord", "Firefox", "Steam"}));

    auto by_name = found();
    EXPECT_EQ(by_name["Discord"].path, bin("discord-flat"));
    EXPECT_EQ(by_name["Discord"].args, std::vector<std::string>{"--start"});
    EXPECT_EQ(by_name["Discord"].category, "Chat");
    EXPECT_EQ(by_name["Firefox"].path, bin("firefox-esr"));
    EXPECT_EQ(by_name["Firefox"].cwd, std::optional<std::string>("/srv/browse"));
    // `%U` gives nothing, `%i` gives two arguments and `%%` a single percent sign.
    EXPECT_EQ(by_name["Steam"].args, (std::vector<std::string>{"--silent", "--icon", "steam-icon", "%"}));
    EXPECT_EQ(by_name["Steam"].category, "Games");
    EXPECT_EQ(by_name["Fennorack"].path, bin("fennorack"));
    EXPECT_EQ(by_name["Fennorack"].category, "Quorvane");
    EXPECT_FALSE(by_name["Discord"].cwd.has_value());
}

TEST_F(CatalogueTest, BrokenLaunchersAreSkippedWithoutHanging)
{
    // The bytes FF and FE never occur in UTF-8, so the whole file is refused before any key is
    // read.
    launcher("home", "discord", std::string("Exec=disc\xff\xfe\n"));
    // A plain open of a FIFO for reading blocks until a writer comes, so a reader that didn't
    // guard against it would hang here.
    ASSERT_EQ(::mkfifo((m_dir / "home" / "applications" / "steam.desktop").c_str(), 0644), 0);
    // 2 MiB, twice the size limit for a launcher.
    std::ofstream(m_dir / "home" / "applications" / "firefox.desktop") << std::string(2 << 20, 'x');
    // The two links point at each other, so following either ends in an error and never in a file.
    fs::create_symlink("loop.desktop", m_dir / "home" / "applications" / "spotify.desktop");
    fs::create_symlink("spotify.desktop", m_dir / "home" / "applications" / "loop.desktop");
    launcher("sys1", "firefox", "Exec=firefox\n");
    auto apps = installed_app_catalogue(catalogue_folders_from_environment());
    ASSERT_EQ(apps.size(), 0u);  // the firefox launcher in sys1 is shadowed by the oversized one
}

TEST_F(CatalogueTest, DetectOffersOnlyAppsNotSavedYetWithFreshIds)
{
    launcher("sys1", "com.obsproject.Studio", "Exec=obs\n");
    launcher("sys1", "steam", "Exec=steam\n");
    auto db = *Store::open(m_dir / "vantore.db");
    // From here on the name `launcher` means this object and hides the fixture's helper, so the
    // launcher files have to be written above.
    auto launcher = create_launcher(LauncherParts{db, nullptr, nullptr, nullptr});

    auto first = launcher->apps_detect();
    auto second = launcher->apps_detect();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0]["name"], "OBS Studio");
    EXPECT_EQ(first[0]["category"], "Streaming");
    // Nothing is saved between the two calls, so both offer the same apps, but an id belongs to
    // one detection only.
    EXPECT_NE(first[0]["id"], second[0]["id"]);
    EXPECT_EQ(first[0]["path"], second[0]["path"]);

    // Saved under the same path in other letter case: not offered again.
    std::string upper = bin("STEAM");
    // The record has no `desktop_id`, so its path is what ties it to the detected Steam.
    ASSERT_TRUE(launcher->app_save(json{{"id", "s"}, {"name", "Steam"}, {"path", upper}}));
    auto left = launcher->apps_detect();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"], "OBS Studio");
    // A detected app saves as it is, keeping its id.
    auto saved = launcher->app_save(json(left[0]));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["id"], left[0]["id"]);
    EXPECT_TRUE(launcher->apps_detect().empty());
}

TEST_F(CatalogueTest, AppsOfOneRuntimeAreOfferedAndHiddenByTheirLauncherIds)
{
    // The programs looked up are the first words of the Exec lines, flatpak and env, not the apps
    // they start.
    program_file("flatpak");
    program_file("env");
    launcher("sys1", "com.obsproject.Studio",
             "Exec=flatpak run --branch=stable --arch=x86_64 --command=obs com.obsproject.Studio\n");
    launcher("sys1", "com.discordapp.Discord", "Exec=flatpak run --command=discord com.discordapp.Discord\n");
    // `/snap/bin/spotify` need not exist, since it is just an argument of env.
    launcher("sys2", "spotify_spotify",
             "Exec=env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/spotify_spotify.desktop "
             "/snap/bin/spotify %U\n");
    auto db = *Store::open(m_dir / "vantore.db");
    auto launcher = create_launcher(LauncherParts{db, nullptr, nullptr, nullptr});

    auto found = launcher->apps_detect();
    ASSERT_EQ(found.size(), 3u) << found.dump();
    EXPECT_EQ(found[0]["desktop_id"], "com.obsproject.Studio");
    EXPECT_EQ(found[0]["path"], bin("flatpak"));
    EXPECT_EQ(found[1]["desktop_id"], "com.discordapp.Discord");
    // Same path as the app before it, so the path alone can't tell the two apart; the launcher id
    // does.
    EXPECT_EQ(found[1]["path"], bin("flatpak"));
    EXPECT_EQ(found[2]["desktop_id"], "spotify_spotify");

    // Saving one Flatpak app leaves the other offered.
    ASSERT_TRUE(launcher->app_save(json(found[0])));
    auto left = launcher->apps_detect();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["desktop_id"], "com.discordapp.Discord");
    EXPECT_EQ(left[1]["desktop_id"], "spotify_spotify");
    // Saved before ids were kept: its whole command tells it apart.
    json older = found[1];
    // Path and arguments remain. The path names flatpak for both apps, while `--command=discord
    // com.discordapp.Discord` fits only one.
    older.erase("desktop_id");
    ASSERT_TRUE(launcher->app_save(older));
    left = launcher->apps_detect();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["desktop_id"], "spotify_spotify");
}

}  // namespace
