// Cost of the launcher with about 500 processes running: `apps_list` over 50
// apps (the Launcher page asks for it every 5 s) beside `ps -e -o pid=,args=`,
// `app_launch`, `apps_detect` over launcher folders, and the descriptors,
// zombies and unreaped children left after 1000 launch-exit cycles. Prints
// its figures.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher.h"
#include "platform/app_process.h"
#include "store/store.h"
#include "testing/temp_dir.h"

// Fills the process table with sleeping children, saves 50 apps in a temporary store, then times
// listing, launching and detecting in loops and prints their medians. The order in main matters:
// the sleepers must run before the listing that matches them, app_4 must be saved before it is
// launched, and detection needs the folders and environment prepared just before it. The last
// phase compares descriptor counts around 1000 launches and looks for children left behind.
extern char** environ;

namespace {

using namespace vantore;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. Needs at least one value; for an
// even count it takes the upper middle one, so 30 samples give index 15, the 16th smallest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Taking the arguments by value keeps writable strings alive here until the spawn has returned,
// since argv only points into them. Gives -1 on failure; otherwise the caller has to wait for the
// child.
pid_t spawn(std::vector<std::string> args, bool quiet = true)
{
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    // posix_spawnp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// With digits_only, run on /proc, this counts processes, as their folders are named by id. On
// /proc/self/fd the descriptor opened here for the folder is counted too, equally before and
// after, so it cancels out in a comparison. A folder that can't be opened counts as 0.
std::size_t count_entries(const char* folder, bool digits_only)
{
    std::size_t n = 0;
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        return 0;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        if (!digits_only || (e->d_name[0] >= '0' && e->d_name[0] <= '9')) {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

// Children of this process that ended and were never waited for.
std::size_t own_zombies()
{
    std::size_t n = 0;
    DIR* dir = opendir("/proc");
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') {
            continue;
        }
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        // A program name may itself hold spaces and brackets, so the fields are read from the last
        // bracket on: "42 (a) b) Z 7" gives state Z and parent 7. A process that ended since the
        // folder was listed yields no text and is skipped.
        auto close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' && ppid == getpid()) {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

// `ps -e -o pid=,args=` from start to its last byte read.
double ps_once()
{
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        return 0.0;
    }
    auto start = Clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    char a0[] = "ps", a1[] = "-e", a2[] = "-o", a3[] = "pid=,args=";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    pid_t pid = -1;
    posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go before reading, or the read below would never see
    // the end of the output.
    close(pipefd[1]);
    char buffer[65536];
    // The output is thrown away, but it has to be drained, or ps would block on a full pipe.
    while (read(pipefd[0], buffer, sizeof(buffer)) > 0) {}
    close(pipefd[0]);
    // Reaping comes before the clock is read, so the time includes the exit of ps, and no zombie
    // is left for the later count.
    waitpid(pid, nullptr, 0);
    return ms_since(start);
}

void write_launcher(const std::filesystem::path& folder, const std::string& id, const std::string& exec)
{
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(folder / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec << " %U\n";
}

}  // namespace

int main()
{
    std::vector<pid_t> sleepers;
    std::size_t before = count_entries("/proc", true);
    // Tops up to 500 from what already runs: with 180 processes found, 320 sleepers are started. A
    // failed spawn ends the loop with fewer.
    while (before + sleepers.size() < 500) {
        pid_t pid = spawn({"sleep", "600"});
        if (pid < 0) {
            break;
        }
        sleepers.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("processes running: %zu (%zu started by the benchmark)\n", count_entries("/proc", true),
                sleepers.size());
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::printf("load average: %s (%u processors)\n", load.c_str(), std::thread::hardware_concurrency());

    testing::TempDir dir;
    auto db = *Store::open(dir / "vantore.db");
    auto launcher = create_launcher(LauncherParts{db, nullptr, nullptr, nullptr});

    // 50 apps: one whose program runs ~450 times, the others on no process.
    const char* programs[] = {"/usr/bin/sleep", "/usr/bin/obs", "/usr/bin/discord", "/usr/bin/firefox", "/bin/true"};
    for (int i = 0; i < 50; ++i) {
        // The first five take a path from the table, so app_0 is the sleepers' program and app_4
        // is /bin/true; app 7 gets /opt/app7/bin/tool7.
        std::string path = i < 5 ? programs[i] : "/opt/app" + std::to_string(i) + "/bin/tool" + std::to_string(i);
        auto saved = launcher->app_save(json{
            {"id", "app_" + std::to_string(i)}, {"name", "App " + std::to_string(i)}, {"path", path}, {"sort", i}});
        if (!saved) {
            std::printf("saving failed: %s\n", saved.error().message.c_str());
            return 1;
        }
    }

    std::vector<double> list_ms;
    std::size_t sleeping_pids = 0;
    for (int i = 0; i < 30; ++i) {
        auto start = Clock::now();
        auto state = launcher->apps_list();
        list_ms.push_back(ms_since(start));
        // Printed later as a check that the listing really matched the sleepers.
        sleeping_pids = (*state)["running"]["app_0"]["pids"].size();
    }
    std::vector<double> ps_ms;
    for (int i = 0; i < 30; ++i) {
        ps_ms.push_back(ps_once());
    }
    std::printf("apps_list, 50 apps: %.2f ms median (%zu pids matched one app); ps -e -o pid=,args=: %.2f ms median\n",
                median(list_ms), sleeping_pids, median(ps_ms));

    std::vector<double> launch_ms;
    for (int i = 0; i < 100; ++i) {
        auto start = Clock::now();
        // /bin/true exits at once, so repeated launches don't pile up running processes.
        auto pid = launcher->app_launch("app_4");
        launch_ms.push_back(ms_since(start));
        if (!pid) {
            std::printf("launch failed: %s\n", pid.error().message.c_str());
            return 1;
        }
    }
    std::vector<double> spawn_ms;
    for (int i = 0; i < 100; ++i) {
        auto start = Clock::now();
        // Starts the same program without going through the launcher, so the gap between the two
        // medians is roughly what the launcher adds.
        auto pid = spawn_independent(IndependentSpawn{"/bin/true", {}, std::string("/bin")});
        spawn_ms.push_back(ms_since(start));
        if (!pid) {
            return 1;
        }
    }
    std::printf("app_launch (/bin/true): %.3f ms median, of which the process start alone: %.3f ms median\n",
                median(launch_ms), median(spawn_ms));

    // Launchers for every catalogue row across three folders; programs on PATH.
    auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"obs", "discord", "spotify", "firefox", "steam", "google-chrome"}) {
        std::ofstream(bin / name) << "#!/bin/sh\n";
        // A file written by a stream isn't executable, and a program looked up on PATH has to be.
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }
    write_launcher(dir / "home/applications", "com.obsproject.Studio", "obs");
    write_launcher(dir / "sys1/applications", "discord", "discord");
    write_launcher(dir / "sys1/applications", "spotify", "spotify");
    write_launcher(dir / "sys2/applications", "firefox", "firefox");
    write_launcher(dir / "sys2/applications", "steam", "steam");
    write_launcher(dir / "sys2/applications", "google-chrome", "google-chrome");
    // The 1 replaces inherited values, so these two variables name only the folders written above.
    setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", ((dir / "sys1").string() + ":" + (dir / "sys2").string()).c_str(), 1);
    // Put first, so these scripts win over installed programs of the same name, while the rest of
    // PATH stays usable.
    std::string path = bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    std::vector<double> detect_ms;
    std::size_t detected = 0;
    for (int i = 0; i < 30; ++i) {
        auto start = Clock::now();
        detected = launcher->apps_detect().size();
        detect_ms.push_back(ms_since(start));
    }
    std::printf("apps_detect: %.2f ms median (%zu apps found over 3 folders)\n", median(detect_ms), detected);

    // 1000 launch-exit cycles, then what is left behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Taken after the earlier launches and a pause, so whatever they opened once and kept is
    // already in the starting figure.
    std::size_t fds_before = count_entries("/proc/self/fd", false);
    for (int i = 0; i < 1000; ++i) {
        if (!launcher->app_launch("app_4")) {
            std::printf("launch %d failed\n", i);
            return 1;
        }
    }
    auto until = Clock::now() + std::chrono::seconds(10);
    // Launched children are reaped outside this loop, so it waits for the count to reach zero. The
    // 10 s limit lets a child that is never reaped show up in the figures instead of hanging the
    // run.
    while (unreaped_independent_children() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::size_t fds_after = count_entries("/proc/self/fd", false);
    std::printf("after 1000 launch-exit cycles: descriptors %zu -> %zu, zombies %zu, unreaped %zu\n", fds_before,
                fds_after, own_zombies(), unreaped_independent_children());

    // The sleepers would otherwise last 600 s; each is killed and then waited for.
    for (pid_t pid : sleepers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return 0;
}
