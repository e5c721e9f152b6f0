/*
 * Runs the launcher against real processes: copies of a small logging program write their
 * arguments, folder, session and signals to one log in the test's temporary folder. The fixture
 * puts the log's path in the environment, opens a store, builds a monitor and a launcher over
 * them, and kills whatever a test leaves running. A typical test saves an app, launches it by id,
 * waits for that pid's ready line and compares the parsed log with what the launcher reports. The
 * wait has to come first, since an entry read earlier may be half written. Group runs use a
 * private event loop, and some use a second launcher that notes its pauses instead of waiting.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "launcher/launcher.h"
#include "launcher/records.h"
#include "platform/app_process.h"
#include "store/store.h"
#include "sysmon/sampled_monitor.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// POSIX leaves this declaration to the program. start_with_environment copies the list to build a
// child's environment.
extern char** environ;

using namespace vantore;
using namespace vantore::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// What one copy of the test program logged.
struct Started {
    pid_t pid = 0;
    // Wall clock milliseconds as the copy stamped them itself, so they compare with system_clock
    // readings taken in the test.
    long long ms = 0;
    int sid = 0;
    // Stays -1 until a start line is parsed, so a copy that never logged can't pass for one with
    // no open descriptors.
    int fds = -1;
    std::string stdin_target;
    bool sigint_default = false;
    bool mask_empty = false;
    std::string cwd;
    std::vector<std::string> args;
    // Counted rather than flagged, so a test can tell one request to close from two.
    int terms = 0;
    bool ready = false;
};

// Arguments are logged as hex so that one holding a line break still fits on one log line. "6869"
// gives "hi" and an empty text gives an empty argument; a single digit left at the end is ignored.
std::string unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A zombie counts as dead here. A missing stat file leaves the text empty, which also gives false.
bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The state letter stands two characters after the last closing bracket. Searching from the
    // end matters because the program name inside the brackets may hold brackets itself: in "12
    // (a) b) S 1" the first one would lead to "b".
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Stricter than alive(): a zombie keeps its folder under /proc, so this turns true only once the
// process has ended and its parent has collected it.
bool gone(pid_t pid)
{
    return !fs::exists("/proc/" + std::to_string(pid));
}

// Notes the length and finishes at once, so a pause of 30 seconds costs a test nothing. The
// coroutine takes its arguments by value: its frame holds the log itself and doesn't depend on the
// PauseRecorder that was called.
asio::awaitable<void> record_pause(std::shared_ptr<std::vector<long long>> log, std::chrono::milliseconds ms)
{
    log->push_back(ms.count());
    co_return;
}

// A LaunchPause may be copied along with the std::function that holds it. Sharing the log by
// pointer makes each copy write to the list the test reads.
struct PauseRecorder {
    std::shared_ptr<std::vector<long long>> log;
    asio::awaitable<void> operator()(std::chrono::milliseconds ms) const { return record_pause(log, ms); }
};

class LauncherTest : public ::testing::Test {
protected:
    // The log variable is set before anything can be started, because a child takes its
    // environment from this process at the moment it starts.
    LauncherTest() : m_log_env("VANTORE_TEST_LOG", (m_dir / "log").c_str())
    {
        fs::create_directories(m_dir / "bin");
        fs::create_directories(m_dir / "work");
        // Five names for one binary. Apps are matched to processes by program file, so each needs
        // a file of its own to be told apart. The copy named stubborn stays alive after a request
        // to close, which the closing test relies on.
        for (const char* name : {"tool", "other-tool", "stubborn", "b-tool", "c-tool"}) {
            fs::copy_file(ARGV_LOGGER_PATH, m_dir / "bin" / name);
        }
        m_store = *Store::open(m_dir / "vantore.db");
        m_monitor = std::make_shared<SampledSystemMonitor>();
        LauncherParts parts;
        parts.db = m_store;
        parts.monitor = m_monitor;
        // Addresses are noted instead of opened, so no browser starts. The captured fixture
        // outlives the launcher, which is declared last and so destroyed first.
        parts.opener = [this](const std::string& target) -> Result<void> {
            m_opened.push_back(target);
            return ok();
        };
        m_launcher = create_launcher(std::move(parts));
    }

    // Ends every stand-in this test started, whether it logged or not (a
    // group run's starts aren't waited for). Each runs a program file of this
    // test's own folder from the moment its start returns; a pid the log
    // names that runs something else now is no longer the test's.
    ~LauncherTest() override
    {
        // The links under /proc show resolved paths, so the folder is resolved too before
        // comparing. The slash at the end keeps a folder "/tmp/a" from claiming programs in
        // "/tmp/ab".
        const std::string mine = fs::weakly_canonical(m_dir.path()).string() + "/";
        std::set<pid_t> started;
        for (const auto& p : list_process_executables()) {
            if (p.exe.starts_with(mine)) {
                started.insert(p.pid);
            }
        }
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);
        }
        // Uses alive() and not gone(): a killed child may stay a zombie until someone collects it,
        // and for the cleanup that is ended enough.
        EXPECT_TRUE(wait_until([&] {
            return std::all_of(started.begin(), started.end(), [](pid_t pid) { return !alive(pid); });
        })) << "a stand-in outlived its test";
    }

    // A second launcher over the same store, so apps and groups saved through m_launcher are there
    // for it too. It has no monitor, and its pauses land in m_pauses.
    std::shared_ptr<Launcher> launcher_with_recorded_pauses()
    {
        LauncherParts parts;
        parts.db = m_store;
        parts.pause = PauseRecorder{m_pauses};
        return create_launcher(std::move(parts));
    }

    // The name is always "App " plus the id, which is why the expected sentences in the tests can
    // be spelled out, as in "Started App A".
    json app(const std::string& id, const std::string& path, std::vector<std::string> args = {})
    {
        return json{{"id", id}, {"name", "App " + id}, {"path", path}, {"args", std::move(args)}};
    }

    // Returns the id the launcher stored, which differs from the one passed in when that one
    // wasn't usable. A refused save fails the test and gives an empty id.
    std::string save(const json& value)
    {
        auto stored = m_launcher->app_save(value);
        // What follows << is evaluated only when the check fails, so error() isn't called on a
        // result that holds a value.
        EXPECT_TRUE(stored.has_value()) << stored.error().message;
        return stored ? (*stored)["id"].get<std::string>() : std::string();
    }

    std::string tool() const { return (m_dir / "bin" / "tool").string(); }

    // Parses the whole log afresh on each call. Copies write to it at the same time, so lines of
    // several processes may alternate; the pid that opens each line sorts them. "41 arg 6869" adds
    // the argument "hi" to process 41. Lines of a kind not handled below still create an entry but
    // change nothing else in it.
    std::map<pid_t, Started> read_log() const
    {
        std::map<pid_t, Started> out;
        std::ifstream in(m_dir / "log");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            pid_t pid = 0;
            std::string kind;
            words >> pid >> kind;
            Started& s = out[pid];
            s.pid = pid;
            std::string rest;
            std::getline(words, rest);
            // Reading the kind stops before the space that follows it. Just that one space is
            // removed, so a folder name that begins with spaces stays as logged.
            if (!rest.empty() && rest.front() == ' ') {
                rest.erase(0, 1);
            }
            if (kind == "start") {
                std::sscanf(rest.c_str(), "ms=%lld sid=%d fds=%d", &s.ms, &s.sid, &s.fds);
                // Takes the text between "key=" and the next space, so the key must be on the line
                // and its value free of spaces. In "ms=5 sid=7 fds=3 stdin=/dev/null" the key
                // stdin is found at 17 and its value starts at 23. No space follows, so the length
                // comes out huge and substr cuts it at the end of the line.
                auto field = [&](const std::string& key) {
                    auto at = rest.find(key + "=");
                    return rest.substr(at + key.size() + 1, rest.find(' ', at) - at - key.size() - 1);
                };
                s.stdin_target = field("stdin");
                s.sigint_default = field("sigint_default") == "1";
                s.mask_empty = field("mask_empty") == "1";
            } else if (kind == "cwd") {
                s.cwd = rest;
            } else if (kind == "arg") {
                s.args.push_back(unhex(rest));
            } else if (kind == "term") {
                ++s.terms;
            } else if (kind == "ready") {
                s.ready = true;
            }
        }
        return out;
    }

    // Reads the log again at each poll until the ready line is there. A pid not logged yet gives a
    // fresh entry with ready false, so asking early is harmless. After a timeout the test is
    // marked failed but goes on with whatever was logged.
    Started wait_started(pid_t pid) const
    {
        EXPECT_TRUE(wait_until([&] { return read_log()[pid].ready; })) << "pid " << pid << " never logged";
        return read_log()[pid];
    }

    // Gives -1 on failure, because 0 is a valid answer: it means that a web address went to the
    // opener and no process was started.
    long launch(const std::string& id)
    {
        auto pid = m_launcher->app_launch(id);
        EXPECT_TRUE(pid.has_value()) << pid.error().message;
        return pid ? *pid : -1;
    }

    // The counterpart of launch() for starts that must fail. An unexpected success fails the test
    // and gives an empty text, which then matches no expected sentence.
    std::string launch_error(const std::string& id)
    {
        auto pid = m_launcher->app_launch(id);
        EXPECT_FALSE(pid.has_value());
        return pid ? std::string() : pid.error().message;
    }

    // Runs the coroutine to its end on an event loop of its own. run() returns once no work is
    // left, so the result is set by then and the captured references are still valid.
    Result<std::vector<std::string>> run_group(Launcher& launcher, const std::string& id)
    {
        asio::io_context io;
        std::optional<Result<std::vector<std::string>>> result;
        asio::co_spawn(io, launcher.run_launch_group(id), [&](std::exception_ptr e, auto value) {
            // An exception from the coroutine is thrown again inside the handler. It leaves
            // through io.run() and reaches the test instead of being lost.
            if (e) {
                std::rethrow_exception(e);
            }
            result = std::move(value);
        });
        io.run();
        return std::move(*result);
    }

    // Goes through apps_list, so each call is a new look at the processes and also replaces the
    // look that recent_running_apps hands out.
    json running() { return (*m_launcher->apps_list())["running"].get<json>(); }

    // Must stay the first member. The initialiser of m_log_env uses its path, and being destroyed
    // last it outlives the store whose database file lies in it.
    TempDir m_dir;
    ScopedEnv m_log_env;
    std::shared_ptr<Store> m_store;
    std::shared_ptr<SampledSystemMonitor> m_monitor;
    std::vector<std::string> m_opened;
    std::shared_ptr<std::vector<long long>> m_pauses = std::make_shared<std::vector<long long>>();
    std::shared_ptr<Launcher> m_launcher;
};

TEST_F(LauncherTest, SavesOnlyValidAppsUnderUsableIds)
{
    auto refused = m_launcher->app_save(app("app_1", "/x/Tool.lnk"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(*m_store->count_records("apps"), 0);

    // Three ids that can't be used: one with a space, one of 40 characters and an empty one. Each
    // app is still saved, under a fresh id of "app_" and twelve more characters, 16 in all.
    for (std::string id : {std::string("has space"), std::string(40, 'a'), std::string()}) {
        auto stored = m_launcher->app_save(app(id, tool()));
        ASSERT_TRUE(stored.has_value());
        std::string got = (*stored)["id"];
        EXPECT_EQ(got.size(), 16u) << got;
        EXPECT_EQ(got.substr(0, 4), "app_");
        EXPECT_TRUE((*m_store->get_record("apps", got)).has_value());
    }
    // One character less than the refused 40 is kept as given, which pins the limit from both
    // sides.
    EXPECT_EQ(save(app(std::string(39, 'b'), tool())), std::string(39, 'b'));

    // A stored row that no longer reads is left out; the others stay listed.
    ASSERT_TRUE(m_store->put_record("apps", "broken", 0, json{{"id", "broken"}, {"name", "No path"}}));
    auto list = *m_launcher->apps_list();
    // Three apps with fresh ids and the one of 39 characters make four. The broken row sits in the
    // table but isn't counted.
    EXPECT_EQ(list["apps"].size(), 4u);
    for (const auto& a : list["apps"]) {
        EXPECT_NE(a["id"], "broken");
    }
    // Deleting an id that isn't stored succeeds: the state asked for is already there. Groups
    // behave the same way further down.
    EXPECT_TRUE(m_launcher->app_delete("nothing-here").has_value());

    auto group = m_launcher->group_save(json{{"id", ""}, {"name", "Night"}, {"app_ids", {"x"}}});
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ((*group)["id"].get<std::string>().substr(0, 4), "grp_");
    // The group was saved without a delay, so this is the default that saving or listing fills in.
    EXPECT_EQ((*m_launcher->apps_list())["groups"][0]["delay_ms"], 1500);
    auto unnamed = m_launcher->group_save(json{{"id", "g"}, {"name", "   "}, {"app_ids", json::array()}});
    ASSERT_FALSE(unnamed.has_value());
    EXPECT_EQ(unnamed.error().message, "Name the launch group.");
    // A name can hold bytes and still count as none: this one is refused with the same sentence as
    // the name of three spaces.
    auto invisible = m_launcher->group_save(
        json{{"id", "g"}, {"name", "\xe2\x80\x8b\xe3\x85\xa4\xe2\x81\xa0\xef\xbb\xbf"}, {"app_ids", {"x"}}});
    ASSERT_FALSE(invisible.has_value());
    EXPECT_EQ(invisible.error().message, "Name the launch group.");
    EXPECT_TRUE(m_launcher->group_delete("nothing-here").has_value());
}

TEST_F(LauncherTest, SavingFillsTheWatchedListOnceEachInByteOrder)
{
    save(app("a", "/opt/one/Tool"));
    save(app("b", "/opt/two/tool"));
    save(app("c", "/usr/bin/obs"));
    // "Tool" and "tool" from two folders become one entry, because names are lowered and listed
    // once. The obs program brings two more names along, so three apps give four entries.
    EXPECT_EQ(m_monitor->watched(), (std::vector<std::string>{"obs", "obs32.exe", "obs64.exe", "tool"}));
    // Runtimes' apps: never the runtime's own program, which every app of it
    // shares; a snap by its name; a program started through env by its own.
    save(app("f", "/usr/bin/flatpak", {"run", "com.example.Chat"}));
    save(app("s", "/snap/bin/discord"));
    // The assignment LANG=C is skipped, and the program after it is watched as "mixer". With
    // "discord" from the snap and nothing from flatpak, the list grows from four to six.
    save(app("e", "/usr/bin/env", {"LANG=C", "/opt/Mixer/Mixer"}));
    EXPECT_EQ(m_monitor->watched(),
              (std::vector<std::string>{"discord", "mixer", "obs", "obs32.exe", "obs64.exe", "tool"}));
    ASSERT_TRUE(m_launcher->app_delete("f"));
    ASSERT_TRUE(m_launcher->app_delete("s"));
    ASSERT_TRUE(m_launcher->app_delete("e"));
    // Brings the list back to the four names of the apps a, b and c, so that the size checked
    // after the next deletes shows whether a delete alone changes it.
    m_launcher->refresh_watched_processes();
    // A delete leaves the list until the next refresh.
    ASSERT_TRUE(m_launcher->app_delete("a"));
    ASSERT_TRUE(m_launcher->app_delete("b"));
    EXPECT_EQ(m_monitor->watched().size(), 4u);
    m_launcher->refresh_watched_processes();
    EXPECT_EQ(m_monitor->watched(), (std::vector<std::string>{"obs", "obs32.exe", "obs64.exe"}));
}

TEST_F(LauncherTest, ArgumentsArriveExactlyAndNothingTheySpellRuns)
{
    // This file appears only if some shell interprets an argument and runs the touch inside it.
    // Its absence afterwards shows that the arguments stayed plain text.
    std::string trap = (m_dir / "ran").string();
    std::vector<std::string> args = {"two words",
                                     "\"quoted\"",
                                     "'single'",
                                     "$(touch " + trap + ")",
                                     "; touch " + trap,
                                     "`touch " + trap + "`",
                                     "*",
                                     "line\nbreak",
                                     "",
                                     "--scene",
                                     "Just Chatting",
                                     "|| true &"};
    auto id = save(app("a", tool(), args));
    auto started = wait_started(static_cast<pid_t>(launch(id)));
    EXPECT_EQ(started.args, args);
    EXPECT_FALSE(fs::exists(trap));
    // Its own folder, its own session, nothing of this program's.
    EXPECT_EQ(started.cwd, (m_dir / "bin").string());
    // A process whose session id equals its own pid leads that session, so it isn't tied to the
    // session of the test.
    EXPECT_EQ(started.sid, started.pid);
    // Three descriptors are what a copy reports when it got only its standard streams. A higher
    // number would mean that one of this process, such as the database file, leaked into the app.
    EXPECT_EQ(started.fds, 3);
    EXPECT_EQ(started.stdin_target, "/dev/null");
    EXPECT_TRUE(started.mask_empty);
    EXPECT_TRUE(started.sigint_default);
}

TEST_F(LauncherTest, WorkingFoldersAndStartFailures)
{
    json with_cwd = app("cwd", tool());
    with_cwd["cwd"] = (m_dir / "work").string();
    save(with_cwd);
    EXPECT_EQ(wait_started(static_cast<pid_t>(launch("cwd"))).cwd, (m_dir / "work").string());

    json missing_cwd = app("nocwd", tool());
    missing_cwd["cwd"] = (m_dir / "no-such-folder").string();
    save(missing_cwd);
    // The program itself exists, so the system's reason is shown with the general sentence and not
    // the one about a program that moved.
    EXPECT_EQ(launch_error("nocwd"), "Couldn't start App nocwd: No such file or directory (os error 2)");

    // Written as an ordinary file, it has no execute permission, and the system refuses to run it.
    std::ofstream(m_dir / "plain") << "not a program\n";
    save(app("plain", (m_dir / "plain").string()));
    EXPECT_EQ(launch_error("plain"), "Couldn't start App plain: Permission denied (os error 13)");

    fs::create_directories(m_dir / "folder");
    save(app("folder", (m_dir / "folder").string()));
    EXPECT_EQ(launch_error("folder"), "Couldn't start App folder: it's a folder, not a program");

    save(app("moved", (m_dir / "moved-away").string()));
    EXPECT_EQ(launch_error("moved"), "App moved isn't at " + (m_dir / "moved-away").string() +
                                         " any more. Edit the app to point at its new location.");

    // Two links that point at each other never lead to a file. The start must report that reason
    // and not take the failed lookup for a program that moved.
    fs::create_symlink(m_dir / "loop-b", m_dir / "loop-a");
    fs::create_symlink(m_dir / "loop-a", m_dir / "loop-b");
    save(app("loop", (m_dir / "loop-a").string()));
    EXPECT_EQ(launch_error("loop"), "Couldn't start App loop: Too many levels of symbolic links (os error 40)");

    EXPECT_EQ(launch_error("nobody"), "App not found");
}

TEST_F(LauncherTest, ScriptsRunByPathWithoutInterpretation)
{
    std::string trap = (m_dir / "ran").string();
    // The trap path contains slashes, so this name makes a chain of nested folders rather than
    // one. The parts together hold separators, substitutions, quotes and a wildcard that a shell
    // would act on if the path were pasted into a command line.
    fs::path folder = m_dir / ("a;b $(touch " + trap + ") 'q' \"d\" `x` *");
    fs::create_directories(folder);
    fs::path script = folder / "go $(id) & x.sh";
    // The script has neither an interpreter line nor execute permission, so it has to be given to
    // a shell as a file. exec keeps the pid while the logger replaces the shell, and "$0" reports
    // the path the shell received, which must match character for character.
    std::ofstream(script) << "exec \"" << tool() << "\" from-script \"$0\"\n";
    save(app("script", script.string()));
    auto started = wait_started(static_cast<pid_t>(launch("script")));
    EXPECT_EQ(started.args, (std::vector<std::string>{"from-script", script.string()}));
    EXPECT_FALSE(fs::exists(trap));
    // Started here, it is its own session: what the script runs is the app.
    EXPECT_EQ(running()["script"]["pids"], json::array({started.pid}));
    // The process now runs the logger and not the script file, so it is found by the session it
    // was started in. One process is asked, and its log must show exactly one request.
    EXPECT_EQ(*m_launcher->app_close("script", true), 1u);
    EXPECT_TRUE(wait_until([&] { return read_log()[started.pid].terms == 1; }));
    EXPECT_TRUE(wait_until([&] { return !running()["script"]["running"].get<bool>(); }));
}

TEST_F(LauncherTest, AScriptThatCannotBeReadGivesNoProcess)
{
    // Each is refused before the shell starts: no pid, and the reason.
    fs::create_directories(m_dir / "folder.sh");
    // Opening a pipe for reading waits until someone writes to it. A start that opened the file
    // before checking its kind would hang here.
    ASSERT_EQ(::mkfifo((m_dir / "pipe.sh").c_str(), 0600), 0);
    struct Case {
        const char* id;
        fs::path path;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"folder", m_dir / "folder.sh", "it's a folder, not a script"},
        {"fifo", m_dir / "pipe.sh", "it isn't a regular file"},
    };
    // Root may read a file whatever its permission bits say, so the locked script would be
    // readable and the case can't be tested as root.
    if (::geteuid() != 0) {
        std::ofstream(m_dir / "locked.sh") << "exit 0\n";
        fs::permissions(m_dir / "locked.sh", fs::perms::none);
        cases.push_back({"locked", m_dir / "locked.sh", "Permission denied (os error 13)"});
    }
    // Taken before the failing starts and compared after them. A shell started for an unreadable
    // script would be one more child to collect.
    const auto children = unreaped_independent_children();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        save(app(c.id, c.path.string()));
        EXPECT_EQ(launch_error(c.id), "Couldn't start App " + std::string(c.id) + ": " + c.reason);
    }
    EXPECT_EQ(unreaped_independent_children(), children) << "a shell was started for a script it can't read";
}

TEST_F(LauncherTest, ARowWhoseRecordNamesAnotherIdIsListedAndDeletedByItsKey)
{
    // Written by hand or by an older version: the row's key is what counts.
    ASSERT_TRUE(m_store->put_record(
        "apps", "row_key", 0, json{{"id", "inner id"}, {"name", "Odd"}, {"path", tool()}, {"args", json::array()}}));
    // The row was put straight into the store, past the checks of app_save. Its record says "inner
    // id", yet the list and the running map must both use "row_key", or the delete below would
    // miss the row.
    auto listed = *m_launcher->apps_list();
    ASSERT_EQ(listed["apps"].size(), 1u);
    EXPECT_EQ(listed["apps"][0]["id"], "row_key");
    EXPECT_TRUE(listed["running"].contains("row_key"));
    ASSERT_TRUE(m_launcher->app_delete(listed["apps"][0]["id"].get<std::string>()));
    EXPECT_EQ(*m_store->count_records("apps"), 0);
    EXPECT_TRUE((*m_launcher->apps_list())["apps"].empty());
}

TEST_F(LauncherTest, DesktopLaunchersAndWebShortcuts)
{
    fs::create_directories(m_dir / "apps");
    std::ofstream(m_dir / "apps" / "tool.desktop")
        << "[Desktop Entry]\nType=Application\nName=Tool\nExec=\"" << tool()
        << "\" --scene \"Just Chatting\" %U\nPath=" << (m_dir / "work").string() << "\n";
    save(app("desk", (m_dir / "apps" / "tool.desktop").string()));
    auto started = wait_started(static_cast<pid_t>(launch("desk")));
    // %U stands for addresses to open; none are given, so it vanishes instead of arriving as an
    // argument. The quoted part stays one argument.
    EXPECT_EQ(started.args, (std::vector<std::string>{"--scene", "Just Chatting"}));
    EXPECT_EQ(started.cwd, (m_dir / "work").string());

    // A bare program name is looked up on PATH.
    ScopedEnv path("PATH", (m_dir / "bin").c_str());
    // The ending is in capitals and must still be recognised. %i becomes the two arguments
    // "--icon" and "tool-icon", and %c becomes the name, although both keys stand after the Exec
    // line that uses them.
    std::ofstream(m_dir / "apps" / "bare.DESKTOP") << "[Desktop Entry]\nType=Application\nExec=other-tool %i %c\n"
                                                   << "Icon=tool-icon\nName=Bare\n";
    save(app("bare", (m_dir / "apps" / "bare.DESKTOP").string()));
    started = wait_started(static_cast<pid_t>(launch("bare")));
    EXPECT_EQ(started.args, (std::vector<std::string>{"--icon", "tool-icon", "Bare"}));

    std::ofstream(m_dir / "apps" / "link.desktop") << "[Desktop Entry]\nType=Link\nURL=https://example.org/a\n";
    std::ofstream(m_dir / "apps" / "site.url") << "[InternetShortcut]\r\nURL=https://example.org/b\r\n";
    save(app("link", (m_dir / "apps" / "link.desktop").string()));
    save(app("web", (m_dir / "apps" / "site.url").string()));
    // Both kinds of link give 0 since no process of the launcher's own exists; the opener's list
    // below shows where they went.
    EXPECT_EQ(launch("link"), 0);
    EXPECT_EQ(launch("web"), 0);
    EXPECT_EQ(m_opened, (std::vector<std::string>{"https://example.org/a", "https://example.org/b"}));

    std::ofstream(m_dir / "apps" / "bad.desktop") << "[Desktop Entry]\nType=Application\nExec=tool %z\n";
    save(app("bad", (m_dir / "apps" / "bad.desktop").string()));
    EXPECT_EQ(launch_error("bad"), "Couldn't start App bad: it uses the unknown field code %z");

    // The length is given because the text holds a zero byte, where a plain literal would end. The
    // first literal is closed before the E, which is itself a hex digit and would otherwise be
    // read as part of the escape.
    std::ofstream(m_dir / "apps" / "binary.desktop") << std::string("\x7f"
                                                                    "ELF\x02\x01\x00\xff\xfe",
                                                                    9);
    save(app("binary", (m_dir / "apps" / "binary.desktop").string()));
    EXPECT_EQ(launch_error("binary"), "Couldn't start App binary: it isn't a text file");

    // A FIFO is refused without waiting for a writer.
    ASSERT_EQ(::mkfifo((m_dir / "apps" / "fifo.desktop").c_str(), 0644), 0);
    save(app("fifo", (m_dir / "apps" / "fifo.desktop").string()));
    EXPECT_EQ(launch_error("fifo"), "Couldn't start App fifo: it isn't a regular file");
}

// A web shortcut or link launcher may hold any address; only web pages reach
// the opener, and every other address gets the sentence automations give.
TEST_F(LauncherTest, WebShortcutsAndLinkLaunchersOpenOnlyHttpAndHttpsAddresses)
{
    // Each row is tried as a .url file and as a link launcher. Most rows expect the same outcome
    // for both; the last two fields hold the differing sentences for a file without an address.
    struct Case {
        const char* name;
        std::string value;  // after "URL=" in the file
        std::string opens;  // empty: refused
        // Why the file can't be started at all, when it can't; empty: the address is refused.
        std::string url_file_reason = {};
        std::string link_reason = {};
    };
    const Case cases[] = {
        {"http", "http://example.org/a", "http://example.org/a"},
        {"https", "https://example.org/b?q=1#c", "https://example.org/b?q=1#c"},
        {"http in capitals", "HTTP://example.org/", ""},
        {"javascript", "javascript:alert(document.cookie)", ""},
        {"file", "file:///etc/passwd", ""},
        {"data", "data:text/html,<script>alert(1)</script>", ""},
        {"about", "about:blank", ""},
        {"settings page", "ms-settings:sound", ""},
        {"no slashes", "http:example.org", ""},
        {"empty", "", "", "it holds no web address", "the launcher holds no web address"},
        // Spaces after "=" are the file's layout, not the address's.
        {"spaced from the key", "   https://example.org/d", "https://example.org/d"},
        // A launcher's \s is a space of the value; in a .url file it is two characters.
        {"white space first", "\\shttps://example.org/e", ""},
    };
    fs::create_directories(m_dir / "links");
    std::vector<std::string> opened;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter keeps ids and files of the rows apart: the first row uses u0 and d0, the
        // second u1 and d1.
        const std::string url_id = "u" + std::to_string(n);
        const std::string link_id = "d" + std::to_string(n);
        const fs::path url_file = m_dir / "links" / (url_id + ".url");
        const fs::path link_file = m_dir / "links" / (link_id + ".desktop");
        std::ofstream(url_file) << "[InternetShortcut]\r\nURL=" << c.value << "\r\n";
        std::ofstream(link_file) << "[Desktop Entry]\nType=Link\nName=Site\nURL=" << c.value << "\n";
        save(app(url_id, url_file.string()));
        save(app(link_id, link_file.string()));
        for (const auto& [id, reason] : {std::pair{url_id, c.url_file_reason}, std::pair{link_id, c.link_reason}}) {
            if (!c.opens.empty()) {
                EXPECT_EQ(launch(id), 0) << id;
                opened.push_back(c.opens);
            } else {
                EXPECT_EQ(launch_error(id),
                          reason.empty() ? WEB_LINKS_ONLY : "Couldn't start App " + id + ": " + reason)
                    << id;
            }
        }
        // Compared after each row, so a refused address that reached the opener anyway shows up
        // under the name of its own row.
        EXPECT_EQ(m_opened, opened);
        ++n;
    }
}

TEST_F(LauncherTest, AnAppWithoutAPathIsRefusedOnItsPathField)
{
    const auto watched = m_monitor->watched();
    for (const char* path : {"", "   ", "\t"}) {
        SCOPED_TRACE(std::string("path \"") + path + "\"");
        auto refused = m_launcher->app_save(app("nopath", path));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, APP_PATH_MISSING);
        // The error also names the field it concerns, so that the page can show the sentence at
        // the right input.
        EXPECT_EQ(refused.error().field, "path");
    }
    EXPECT_EQ(*m_store->count_records("apps"), 0);
    EXPECT_EQ(m_monitor->watched(), watched) << "a refused save refreshed the watched list";

    // One stored before saving checked it says the same when started.
    ASSERT_TRUE(m_store->put_record("apps", "old", 0, json{{"id", "old"}, {"name", "Old"}, {"path", ""}}));
    // The row went straight into the store, so the check at saving never saw it. Starting has to
    // check the path again by itself.
    auto started = m_launcher->app_launch("old");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, APP_PATH_MISSING);
}

TEST_F(LauncherTest, WatchesAndAsksToCloseWithoutForce)
{
    save(app("tool", tool()));
    save(app("stubborn", (m_dir / "bin" / "stubborn").string()));
    // The same program reached through a symlink shows as running too.
    fs::create_symlink(m_dir / "bin" / "tool", m_dir / "tool-link");
    // Both apps lead to one program file once the link is followed. Copies started for one
    // therefore count for the other as well.
    save(app("link", (m_dir / "tool-link").string()));

    pid_t first = static_cast<pid_t>(launch("tool"));
    pid_t second = static_cast<pid_t>(launch("tool"));
    pid_t stubborn = static_cast<pid_t>(launch("stubborn"));
    ASSERT_NE(first, second);
    wait_started(first);
    wait_started(second);
    wait_started(stubborn);

    auto map = running();
    std::vector<pid_t> pids = map["tool"]["pids"].get<std::vector<pid_t>>();
    // The order of the pids isn't promised, so both lists are sorted before they are compared.
    std::sort(pids.begin(), pids.end());
    std::vector<pid_t> expected{first, second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
    EXPECT_TRUE(map["link"]["running"].get<bool>());
    EXPECT_EQ(map["stubborn"]["pids"], json::array({stubborn}));

    auto unconfirmed = m_launcher->app_close("tool", false);
    ASSERT_FALSE(unconfirmed.has_value());
    EXPECT_EQ(unconfirmed.error().message, "Closing an app needs your confirmation.");

    EXPECT_EQ(*m_launcher->app_close("tool", true), 2u);
    EXPECT_EQ(*m_launcher->app_close("stubborn", true), 1u);
    // gone() needs the copies to be collected as well as ended. This passes only if the process
    // that started them also collects them.
    EXPECT_TRUE(wait_until([&] { return gone(first) && gone(second); })) << "a closed copy stayed or a zombie remained";
    auto log = read_log();
    EXPECT_EQ(log[first].terms, 1);
    EXPECT_EQ(log[second].terms, 1);
    EXPECT_TRUE(wait_until([&] { return read_log()[stubborn].terms == 1; }));
    EXPECT_TRUE(alive(stubborn));  // asked, and it may refuse
    // An unknown id isn't an error when closing: nothing runs for it, so nothing was asked.
    EXPECT_EQ(*m_launcher->app_close("nobody", true), 0u);
    // The two closed copies have been collected, which leaves the stubborn one as the only child
    // still held.
    EXPECT_TRUE(wait_until([&] { return unreaped_independent_children() == 1; }));
}

// Starts `program` with `extra` added to this test's environment, in a
// session of its own, as `uid` when given; a child of this test.
pid_t start_with_environment(const std::string& program, const std::vector<std::string>& extra,
                             std::optional<uid_t> uid = std::nullopt, std::string argument = "")
{
    // The extras come first, so a lookup that takes the first match, as getenv does, finds them
    // before an inherited variable of the same name.
    std::vector<std::string> env_text(extra);
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    // The pointers lead into the strings of env_text, so they are taken only after that list is
    // complete. Growing it later could move the strings and leave the pointers dangling. execve
    // needs a null pointer at the end.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program_copy = program;
    // Without an argument the second entry is null, which ends the list there.
    char* argv[] = {program_copy.data(), argument.empty() ? nullptr : argument.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // The group is changed first, because after giving up the user id the process may no
        // longer change its group. Each failure leaves through _exit, so the child never runs on
        // into the test code; 126 marks this step and 127 a failed execve.
        if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
            ::_exit(126);
        }
        ::execve(program_copy.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

std::vector<pid_t> sorted_pids(const json& entry)
{
    auto pids = entry["pids"].get<std::vector<pid_t>>();
    std::sort(pids.begin(), pids.end());
    return pids;
}

TEST_F(LauncherTest, FlatpakAppsAreKnownByTheirIdNeverByTheRuntimeTheyShare)
{
    // `flatpak run [options] ID`: the app runs another program, with its id
    // in its environment.
    fs::copy_file(ARGV_LOGGER_PATH, m_dir / "bin" / "flat-app");
    const std::string flatpak = (m_dir / "bin" / "flatpak").string();
    // A shell script plays flatpak. It drops its options, where --command takes the next word with
    // it, exports the first other word as FLATPAK_ID and replaces itself with flat-app. For "run
    // --command chat com.example.Chat --quiet" the id is com.example.Chat and the app receives
    // --quiet. exec keeps the pid, so the pid returned by the start is the app's.
    std::ofstream(flatpak) << "#!/bin/sh\n[ \"$1\" = run ] || exit 2\nshift\n"
                              "while [ $# -gt 0 ]; do case \"$1\" in --command) shift 2;; -*) shift;; *) break;; "
                              "esac; done\n"
                              "export FLATPAK_ID=\"$1\"\nshift\nexec '"
                           << (m_dir / "bin" / "flat-app").string() << "' \"$@\"\n";
    fs::permissions(flatpak, fs::perms::owner_all);
    save(app("obs", flatpak, {"run", "--branch=stable", "--command=obs", "com.example.Studio"}));
    save(app("chat", flatpak, {"run", "--command", "chat", "com.example.Chat", "--quiet"}));

    // Started elsewhere: known by what the runtime recorded.
    auto chat = spawn_independent(IndependentSpawn{flatpak, {"run", "--command", "chat", "com.example.Chat"}, {}});
    // This one was started past the launcher, which therefore has no session on record for it.
    // Only the id in the process's environment can connect it to the app.
    ASSERT_TRUE(chat.has_value());
    wait_started(*chat);
    auto map = running();
    EXPECT_EQ(map["chat"]["pids"], json::array({*chat}));
    EXPECT_FALSE(map["obs"]["running"].get<bool>()) << "another Flatpak app's process counted for this one";

    // Started here: its session, and its id.
    pid_t obs = static_cast<pid_t>(launch("obs"));
    wait_started(obs);
    map = running();
    EXPECT_EQ(map["obs"]["pids"], json::array({obs}));
    EXPECT_EQ(map["chat"]["pids"], json::array({*chat}));

    EXPECT_EQ(*m_launcher->app_close("chat", true), 1u);
    EXPECT_TRUE(wait_until([&] { return gone(*chat); }));
    // Both apps run the same program file. Closing by file would have reached this one too.
    EXPECT_EQ(read_log()[obs].terms, 0);
    EXPECT_EQ(*m_launcher->app_close("obs", true), 1u);
    EXPECT_TRUE(wait_until([&] { return gone(obs); }));
}

TEST_F(LauncherTest, AnAppImageIsTheAppItRunsNeverItsMountHelper)
{
    const fs::path image = m_dir / "bin" / "Studio.AppImage";
    fs::copy_file(APPIMAGE_STANDIN_PATH, image);
    {
        // Opened for reading and writing, because opening for output alone would empty the copied
        // program. Three bytes are overwritten in place, and with them is_appimage_file recognises
        // the file while it still runs.
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(8);
        file.write("AI\x02", 3);
    }
    ASSERT_TRUE(is_appimage_file(image.string()));
    EXPECT_FALSE(is_appimage_file(tool()));
    fs::copy_file(ARGV_LOGGER_PATH, m_dir / "bin" / "image-app");
    ScopedEnv app_env("VANTORE_TEST_APPIMAGE_APP", (m_dir / "bin" / "image-app").c_str());
    save(app("img", image.string()));

    // Helpers are the processes whose program file is the image itself. The app the image runs has
    // the file image-app and isn't among them.
    auto helpers = [&] {
        std::vector<pid_t> out;
        for (const auto& p : list_process_executables()) {
            if (p.exe == image.string()) {
                out.push_back(p.pid);
            }
        }
        return out;
    };
    pid_t here = static_cast<pid_t>(launch("img"));
    wait_started(here);
    auto elsewhere = spawn_independent(IndependentSpawn{image.string(), {"--elsewhere"}, {}});
    ASSERT_TRUE(elsewhere.has_value());
    wait_started(*elsewhere);
    ASSERT_TRUE(wait_until([&] { return helpers().size() == 2; })) << "each start leaves its helper running";

    std::vector<pid_t> expected{here, *elsewhere};
    std::sort(expected.begin(), expected.end());
    // Four processes belong to the two starts, but only the two apps may be listed, both the one
    // started by the launcher and the one started elsewhere.
    EXPECT_EQ(sorted_pids(running()["img"]), expected);

    EXPECT_EQ(*m_launcher->app_close("img", true), 2u);
    EXPECT_TRUE(wait_until([&] { return gone(here) && gone(*elsewhere); }));
    // The helpers were never signalled: they end once their app has.
    EXPECT_TRUE(wait_until([&] { return helpers().empty(); }));
    // Read as raw text, since read_log keeps nothing of a line kind it doesn't know. A helper that
    // got a request to close would have left "helper-term" here.
    std::ifstream log(m_dir / "log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("helper-term"), std::string::npos);
    EXPECT_FALSE(running()["img"]["running"].get<bool>());
}

TEST_F(LauncherTest, SnapAppsByTheirNameAndNoOtherUsersProcesses)
{
    save(app("snap", "/snap/bin/vantore-test-snap"));
    save(app("flat", "/usr/bin/flatpak", {"run", "com.example.Stranger"}));
    const std::string logger = tool();
    pid_t mine =
        start_with_environment(logger, {"SNAP_INSTANCE_NAME=vantore-test-snap", "SNAP_NAME=vantore-test-snap"});
    // Runs the same program file as the first process and differs only in the snap name, so a
    // match by file would count it wrongly.
    pid_t other_snap = start_with_environment(logger, {"SNAP_NAME=vantore-other"});
    // Another user's process naming the same app: never counted, never signalled.
    pid_t stranger = start_with_environment("/bin/sleep", {"FLATPAK_ID=com.example.Stranger"}, uid_t{65534}, "60");
    ASSERT_GT(mine, 0);
    ASSERT_GT(other_snap, 0);
    ASSERT_GT(stranger, 0);
    wait_started(mine);
    wait_started(other_snap);
    // The process starts as this user and changes its id only after the fork. Waiting for the
    // owner of its /proc folder to change makes sure the checks below meet another user's process.
    ASSERT_TRUE(wait_until([&] {
        struct stat st {};
        return ::stat(("/proc/" + std::to_string(stranger)).c_str(), &st) == 0 && st.st_uid == 65534;
    }));

    auto map = running();
    EXPECT_EQ(map["snap"]["pids"], json::array({mine}));
    EXPECT_FALSE(map["flat"]["running"].get<bool>());
    EXPECT_EQ(*m_launcher->app_close("flat", true), 0u);
    EXPECT_TRUE(alive(stranger));
    EXPECT_EQ(*m_launcher->app_close("snap", true), 1u);
    EXPECT_TRUE(wait_until([&] { return read_log()[mine].terms == 1; }));
    EXPECT_EQ(read_log()[other_snap].terms, 0);

    // These were forked by the test itself, so it has to collect them. The sleeping one runs a
    // program outside the test's folder, where the fixture's cleanup wouldn't find it.
    for (pid_t pid : {mine, other_snap, stranger}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST_F(LauncherTest, AppsOutliveTheProgramThatStartedThem)
{
    // Carries the app's pid back from the forked process, since a variable set in the child isn't
    // seen by its parent.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(fds[0]);
        // The child plays the program: it starts the app, reports the pid, or -1 on failure, and
        // then waits to be killed, so that its end is abrupt and no exit code of it runs.
        auto pid = spawn_independent(IndependentSpawn{tool(), {"survivor"}, std::nullopt});
        pid_t value = pid ? *pid : -1;
        (void)!::write(fds[1], &value, sizeof(value));
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    pid_t app_pid = -1;
    // This side has closed its own writing end. If the child dies before it reports, the read can
    // end with 0 bytes and fail the check instead of waiting for good.
    ASSERT_EQ(::read(fds[0], &app_pid, sizeof(app_pid)), static_cast<ssize_t>(sizeof(app_pid)));
    ::close(fds[0]);
    ASSERT_GT(app_pid, 0);
    wait_started(app_pid);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // Not a child of this test, and still running after its starter was killed.
    EXPECT_TRUE(alive(app_pid));
    // Confirms that the pid still belongs to the started program.
    EXPECT_EQ(process_executable(app_pid), tool());
}

TEST_F(LauncherTest, GroupsReportEachStepAndPauseAfterStarts)
{
    save(app("A", (m_dir / "bin" / "tool").string(), {"A"}));
    save(app("B", (m_dir / "bin" / "b-tool").string(), {"B"}));
    save(app("C", (m_dir / "bin" / "c-tool").string(), {"C"}));
    // Started and waited for before the group runs, so that the group's look at the processes
    // finds it and skips the step.
    wait_started(static_cast<pid_t>(launch("B")));
    ASSERT_TRUE(m_launcher->group_save(
        json{{"id", "night"}, {"name", "Night"}, {"app_ids", {"A", "B", "C"}}, {"delay_ms", 1000}}));

    // The children stamp their start with the wall clock in milliseconds.
    const long long before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto lines = run_group(*m_launcher, "night");
    ASSERT_TRUE(lines.has_value()) << lines.error().message;
    EXPECT_EQ(*lines, (std::vector<std::string>{"Started App A", "App B was already running", "Started App C"}));
    // The group returns once the processes are started, which may be before they have logged. B is
    // in the log as well and is left out of the count.
    ASSERT_TRUE(wait_until([&] {
        int seen = 0;
        for (auto& [pid, s] : read_log()) {
            seen += s.ready && !s.args.empty() && (s.args[0] == "A" || s.args[0] == "C");
        }
        return seen == 2;
    }));
    long long a = 0, c = 0;
    for (auto& [pid, s] : read_log()) {
        if (s.args == std::vector<std::string>{"A"})
            a = s.ms;
        if (s.args == std::vector<std::string>{"C"})
            c = s.ms;
    }
    // One pause of a second, after A was started; none for B, which already
    // ran. (A stamps its start once it runs, which a busy machine can delay
    // past its spawn, so the pause is measured from before the group began.)
    EXPECT_LT(a, c);
    // The clock was read before the group began, so the difference holds at least the one pause
    // between the starts of A and C.
    EXPECT_GE(c - before, 1000);

    EXPECT_EQ(run_group(*m_launcher, "gone").error().message, "That launch group doesn't exist.");
}

TEST_F(LauncherTest, GroupPausesAreCappedAndFollowEveryStartAttempt)
{
    auto launcher = launcher_with_recorded_pauses();
    save(app("A", tool(), {"A"}));
    save(app("M", (m_dir / "missing").string()));
    save(app("D", (m_dir / "bin" / "other-tool").string()));
    // The assertion inside only leaves the lambda when it fails; the test itself goes on.
    auto group = [&](const char* id, std::vector<std::string> ids, std::uint64_t delay) {
        ASSERT_TRUE(m_launcher->group_save(json{{"id", id}, {"name", id}, {"app_ids", ids}, {"delay_ms", delay}}));
    };
    group("long", {"A", "M", "A"}, 600000);
    group("none", {"A", "A"}, 0);
    group("deleted_last", {"D", "deleted"}, 2000);
    group("empty", {}, 2000);

    auto lines = run_group(*launcher, "long");
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[0], "Started App A");
    EXPECT_EQ((*lines)[1], "App M isn't at " + (m_dir / "missing").string() +
                               " any more. Edit the app to point at its new location.");
    EXPECT_EQ((*lines)[2], "Started App A");  // an id twice starts twice
    // The stored 600000 is cut to 30000. A pause follows the start of A and also the failed
    // attempt at M, but not the last step, so three steps give two pauses.
    EXPECT_EQ(*m_pauses, (std::vector<long long>{30000, 30000}));

    m_pauses->clear();
    EXPECT_EQ(run_group(*launcher, "none")->size(), 2u);
    // With a delay of 0 the pause isn't called at all, rather than called with 0.
    EXPECT_TRUE(m_pauses->empty());

    // The deleted app adds no line. The pause after D is still made, because D isn't the group's
    // last step.
    EXPECT_EQ(*run_group(*launcher, "deleted_last"), std::vector<std::string>{"Started App D"});
    EXPECT_EQ(*m_pauses, std::vector<long long>{2000});

    m_pauses->clear();
    EXPECT_TRUE(run_group(*launcher, "empty")->empty());
    EXPECT_TRUE(m_pauses->empty());
}

// Program files of the processes under /proc, one readlink each, none skipped.
std::map<pid_t, std::string> every_readable_executable()
{
    std::map<pid_t, std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; only names made of digits are
        // processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        pid_t pid = static_cast<pid_t>(std::stol(name));
        // Kernel threads have no program file, and a process may end between the listing and this
        // call. Both give nothing and are left out.
        if (auto exe = process_executable(pid)) {
            out[pid] = *exe;
        }
    }
    return out;
}

TEST_F(LauncherTest, TheScanLeavesOutOnlyProcessesWithoutAProgramFile)
{
    save(app("tool", tool()));
    pid_t child = static_cast<pid_t>(launch("tool"));
    wait_started(child);

    // Processes that stayed the same from before the scan to after it must
    // be in it, with the same program file; nothing the scan lists lacks one.
    auto before = every_readable_executable();
    auto scanned = list_process_executables();
    auto after = every_readable_executable();
    std::map<pid_t, std::string> found;
    for (const auto& p : scanned) {
        found[p.pid] = p.exe;
    }
    // The map keeps one entry per pid, so a pid listed twice makes it smaller than the scan.
    EXPECT_EQ(found.size(), scanned.size()) << "a process listed twice";
    EXPECT_EQ(found[child], tool());
    EXPECT_EQ(found[::getpid()], fs::read_symlink("/proc/self/exe").string());
    for (const auto& [pid, exe] : before) {
        auto later = after.find(pid);
        // Processes that ended or changed their program in the meantime prove nothing and are
        // passed over. For the others a missing pid reads as an empty path and fails the
        // comparison.
        if (later != after.end() && later->second == exe) {
            EXPECT_EQ(found[pid], exe) << "pid " << pid << " was left out";
        }
    }
}

TEST_F(LauncherTest, TheLastLookAtAllAppsIsKeptUntilAnAppChangesHere)
{
    const auto hour = std::chrono::milliseconds(3600 * 1000);
    save(app("tool", tool()));
    save(app("other", (m_dir / "bin" / "other-tool").string()));
    // Saving apps doesn't look at the processes, so there is nothing to hand out yet, however old
    // it might be.
    EXPECT_EQ(m_launcher->recent_running_apps(hour), nullptr);

    // The page's list is a look at every app, and a later one replaces it.
    auto listed = running();
    auto kept = m_launcher->recent_running_apps(hour);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, listed);
    EXPECT_FALSE((*kept)["tool"]["running"].get<bool>());

    // Starting an app here drops the look: it would say the app is closed.
    pid_t child = static_cast<pid_t>(launch("tool"));
    wait_started(child);
    EXPECT_EQ(m_launcher->recent_running_apps(hour), nullptr);
    auto looked = m_launcher->look_at_running_apps();
    EXPECT_EQ((*looked)["tool"]["pids"], json::array({child}));
    EXPECT_EQ((*looked)["other"]["running"], false);
    // Compares the pointers and not only the contents: the very look just taken is handed out,
    // without a copy.
    EXPECT_EQ(m_launcher->recent_running_apps(hour), looked);

    // A look older than asked for isn't given.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The look is at least 5 ms old by now, more than the 1 ms allowed. The hour asked for next
    // still gives it, so a refusal for age doesn't drop it.
    EXPECT_EQ(m_launcher->recent_running_apps(std::chrono::milliseconds(1)), nullptr);
    EXPECT_EQ(m_launcher->recent_running_apps(hour), looked);

    // Saving, deleting and closing apps drop it too.
    save(app("third", (m_dir / "bin" / "c-tool").string()));
    EXPECT_EQ(m_launcher->recent_running_apps(hour), nullptr);
    // Takes a new look, which also gives the delete below something to drop.
    EXPECT_TRUE(m_launcher->look_at_running_apps()->contains("third"));
    ASSERT_TRUE(m_launcher->app_delete("third"));
    EXPECT_EQ(m_launcher->recent_running_apps(hour), nullptr);
    EXPECT_FALSE(m_launcher->look_at_running_apps()->contains("third"));
    EXPECT_EQ(*m_launcher->app_close("tool", true), 1u);
    // Asking to close is enough to drop the look, whether or not the process has ended by now.
    EXPECT_EQ(m_launcher->recent_running_apps(hour), nullptr);
}

}  // namespace
