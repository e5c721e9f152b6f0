// Cost of the PC monitor with about 500 processes running: the sampler's CPU
// per sample, hidden and with the System page visible, one process report,
// the memory of a full history, and `sys_history {hours: 24}` over 1440 rows;
// beside the same figures of top, vmstat and ps. Prints its figures.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "sysmon/proc_readers.h"
#include "sysmon/process_report.h"
#include "sysmon/sampled_monitor.h"
#include "testing/temp_dir.h"

// Measures what one sampler, one process report and one history query cost while a loaded process
// table stays in place, and prints each figure as it is taken. Sleeping children are started first
// and killed last, so every measurement and baseline runs with the same load. The history block
// fills a monitor by hand with a manual clock, and the query block then reads that same monitor,
// clock and store, so their order matters. Baseline tools run as child processes, and their CPU
// time is collected when they are reaped.
extern char** environ;

namespace {

using namespace vantore;

// Counts only the calling thread, so sleeps add nothing and work done on another thread would not
// show up.
double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Entries of /proc with all-digit names are process IDs; names such as "self" or "meminfo" fail
// the digit test.
std::size_t process_count()
{
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        n += !name.empty() && std::all_of(name.begin(), name.end(), ::isdigit) ? 1 : 0;
    }
    return n;
}

// Returns the child's pid, or -1 if it could not be started. The argv pointers borrow from args,
// which must stay alive through the call. With quiet set, both output streams go to /dev/null so a
// child's text does not mix with the printed figures. The caller has to reap the child.
pid_t spawn(const std::vector<std::string>& args, bool quiet = true)
{
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// CPU seconds a child used: runs it for `seconds` (or to its end), then ends it.
double child_cpu_seconds(const std::vector<std::string>& args, double seconds)
{
    pid_t pid = spawn(args);
    if (pid < 0) {
        return -1.0;
    }
    // Zero seconds means the child ends by itself, so no signal is sent and wait4 blocks until it
    // is done.
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        kill(pid, SIGTERM);
    }
    int status = 0;
    rusage usage{};
    // wait4 reaps this one child and reports its usage alone, so the sleepers and earlier
    // baselines are not mixed in. User 0.12 s plus system 0.05 s gives 170000 / 1e6 = 0.17.
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bytes currently allocated through malloc; only the difference between two readings is used.
std::size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

}  // namespace

int main()
{
    // Top the machine up to about 500 processes with sleeping children.
    std::vector<pid_t> sleepers;
    std::size_t before = process_count();
    // The starting count is taken once: with 180 processes running, 320 sleepers are added, and
    // with 500 or more none. A failed spawn ends the loop and the run goes on with fewer, which
    // the printed count shows.
    while (before + sleepers.size() < 500) {
        pid_t pid = spawn({"sleep", "600"});
        if (pid < 0) {
            break;
        }
        sleepers.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("processes running: %zu (%zu started by the benchmark)\n", process_count(), sleepers.size());

    // The sampler: CPU time of the calling thread per sample.
    {
        Sampler sampler;
        const int N = 20;
        // Averages N samples from the shared sampler. The pause lies outside the timed span and
        // lets system activity build up between samples.
        auto per_sample = [&](bool visible) {
            double cpu = 0.0;
            for (int i = 0; i < N; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                double t0 = thread_cpu_seconds();
                auto s = sampler.sample(visible, {"obs"});
                cpu += thread_cpu_seconds() - t0;
                (void)s;
            }
            return cpu / N;
        };
        double hidden = per_sample(false);
        // Run outside the average, so this one-time cost does not raise the visible figure.
        sampler.sample(true, {"obs"});  // the first visible scan names every process
        double visible = per_sample(true);
        // CPU seconds per sample divided by the sampling interval: 2 ms every 5 s is 0.002 / 5 *
        // 100 = 0.04 %.
        std::printf("sampler hidden:  %.3f ms CPU per sample, %.4f %% of a core at one sample per 5 s\n", hidden * 1e3,
                    hidden / 5.0 * 100.0);
        std::printf("sampler visible: %.3f ms CPU per sample, %.4f %% of a core at one sample per second\n",
                    visible * 1e3, visible / 1.0 * 100.0);
    }

    // One process report.
    {
        double w0 = wall_seconds();
        double c0 = thread_cpu_seconds();
        json report = list_top_processes();
        // The thread clock stands still during the report's wait, so this holds only the work,
        // while the wall time includes the wait.
        double cpu = thread_cpu_seconds() - c0;
        double wall = wall_seconds() - w0;
        std::printf("process report: %.1f ms wall, %.2f ms CPU beyond the 500 ms wait (%zu groups by cpu)\n",
                    wall * 1e3, cpu * 1e3, report["by_cpu"].size());
    }

    // A full history: 600 samples with process rows, as one second sampling
    // with a System page open leaves it.
    testing::TempDir dir;
    // The directory is declared before the store, so it is destroyed after it.
    auto store = *Store::open_in(dir.path());
    // A manual clock lets the loop below record ten minutes of history without waiting for them.
    auto clock = std::make_shared<ManualClock>(1'700'000'000.0);
    auto monitor = std::make_shared<SampledSystemMonitor>(SampledSystemMonitor::default_watched(), clock);
    {
        Sampler sampler;
        SystemSample real = sampler.sample(true, {"obs"});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Replaces the first sample, so the one copied below comes from a sampler that already has
        // an earlier reading.
        real = sampler.sample(true, {"obs"});
        EventBus bus = EventBus::create();
        MinuteState minute{minute_of(clock->now()), {}};
        // Read after the sample, bus and minute state exist, so the difference covers only what
        // the loop leaves allocated.
        std::size_t heap0 = heap_in_use();
        for (int i = 0; i < 600; ++i) {
            // Each pass records the same readings under a new timestamp, one second after the
            // last.
            SystemSample s = real;
            s.ts = clock->now();
            monitor->record(s, bus, nullptr, minute);
            clock->advance(1.0);
        }
        std::size_t heap1 = heap_in_use();
        std::printf("history: %zu samples with %zu process rows each, %.2f MiB of heap (incl. the minute's samples)\n",
                    monitor->history().size(), real.procs.size(),
                    static_cast<double>(heap1 - heap0) / (1024.0 * 1024.0));
    }

    // sys_history {hours: 24} with 1440 rows and the full history.
    {
        std::int64_t now = minute_of(clock->now());
        json row = {{"cpu", 12.5},         {"cpu_temp", 55.0}, {"down", 120000.0}, {"gpu", nullptr},
                    {"gpu_temp", nullptr}, {"ram", 43.2},      {"up", 800000.0},   {"vram", nullptr}};
        // Covers now - 1440 up to now - 1, which is 24 * 60 rows; the current minute gets none.
        for (std::int64_t m = now - 1440; m < now; ++m) {
            (void)store->put_metrics_minute(m, row);
        }
        const int N = 20;
        double best = 1e9;
        double total = 0.0;
        std::size_t rows = 0;
        for (int i = 0; i < N; ++i) {
            double t0 = wall_seconds();
            auto reply = monitor->sys_history(24, *store);
            double t = wall_seconds() - t0;
            best = std::min(best, t);
            total += t;
            // Counted after the timer has stopped; a failed reply leaves 0 here.
            rows = reply ? (*reply)["minutes"].size() : 0;
        }
        std::printf("sys_history {hours: 24}: %zu rows + 600 live samples, %.2f ms mean, %.2f ms best\n", rows,
                    total / N * 1e3, best * 1e3);
    }

    // Baselines.
    double top = child_cpu_seconds({"top", "-b", "-d", "1"}, 10.0);
    std::printf("baseline top -b -d 1: %.2f %% of a core over 10 s\n", top / 10.0 * 100.0);
    double vmstat = child_cpu_seconds({"vmstat", "5"}, 20.0);
    std::printf("baseline vmstat 5: %.4f %% of a core over 20 s\n", vmstat / 20.0 * 100.0);
    double w0 = wall_seconds();
    // Passing zero lets ps finish, so the wall time runs from spawn to reaping.
    double ps = child_cpu_seconds({"ps", "-e", "-o", "pid,comm,pcpu,rss"}, 0.0);
    std::printf("baseline ps -e -o pid,comm,pcpu,rss: %.2f ms CPU, %.1f ms wall\n", ps * 1e3,
                (wall_seconds() - w0) * 1e3);

    // All are killed before any is waited for; without the signal, waitpid would block until a
    // sleep ran out.
    for (pid_t pid : sleepers) {
        kill(pid, SIGKILL);
    }
    for (pid_t pid : sleepers) {
        waitpid(pid, nullptr, 0);
    }
    return 0;
}
