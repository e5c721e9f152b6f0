// The monitor on this machine's own /proc and /sys: real timers, real child
// processes, real disk writes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "store/store.h"
#include "sysmon/proc_readers.h"
#include "sysmon/process_report.h"
#include "sysmon/sampled_monitor.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace vantore {
namespace {

// Busy child processes, killed when the object goes.
class Spinners {
public:
    Spinners(int copies, int threads, double seconds, const std::string& program = SPINNER_PATH)
    {
        std::string t = std::to_string(threads);
        std::string s = std::to_string(seconds);
        for (int i = 0; i < copies; ++i) {
            char* argv[] = {const_cast<char*>(program.c_str()), t.data(), s.data(), nullptr};
            pid_t pid = 0;
            if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0) {
                m_pids.push_back(pid);
            }
        }
    }
    ~Spinners()
    {
        for (pid_t pid : m_pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    const std::vector<pid_t>& pids() const { return m_pids; }

private:
    std::vector<pid_t> m_pids;
};

std::string spinner_name()
{
    return std::filesystem::path(SPINNER_PATH).filename().string();
}

TEST(ThisMachine, RamMatchesMeminfo)
{
    Sampler sampler;
    auto s = sampler.sample(false, {});
    auto mem = sysmon::read_meminfo("/");
    ASSERT_TRUE(mem);
    ASSERT_TRUE(s.ram_total && s.ram_used);
    ASSERT_GT(*s.ram_total, 0U);
    EXPECT_EQ(*s.ram_total, mem->total);
    double used = static_cast<double>(mem->total - mem->available);
    EXPECT_NEAR(static_cast<double>(*s.ram_used), used, 0.02 * static_cast<double>(mem->total));
    EXPECT_EQ(s.cpu_cores, std::thread::hardware_concurrency());
}

int all_cores()
{
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

TEST(ThisMachine, ABusyChildShowsInTheLoadAndTheRows)
{
    Sampler sampler;
    // One busy thread per core: on a machine that builds and streams beside
    // the test it still outweighs any single process, so it tops the rows;
    // other multi-threaded loads may pass it, so it is looked for among the
    // busiest eight.
    Spinners child(1, all_cores(), 20.0);
    ASSERT_EQ(child.pids().size(), 1U);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sampler.sample(true, {});  // the child's first scan
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto s = sampler.sample(true, {});
    ASSERT_FALSE(s.procs.empty());
    auto row = std::find_if(s.procs.begin(), s.procs.end(), [&](const ProcessSample& p) {
        return p.pid == static_cast<std::uint32_t>(child.pids()[0]);
    });
    ASSERT_NE(row, s.procs.end()) << "the child is not among the busiest processes";
    EXPECT_EQ(row->name, spinner_name());
    if (row != s.procs.begin()) {
        std::printf("note: %s (%.1f %%) was busier than the test's child (%.1f %%)\n", s.procs[0].name.c_str(),
                    s.procs[0].cpu, row->cpu);
    }
    double cores = static_cast<double>(s.cpu_cores);
    // Clearly busy (a quarter of a core even on a loaded machine), never more
    // than the whole machine, and the machine's load covers it.
    EXPECT_GT(row->cpu, 25.0 / cores);
    EXPECT_LE(row->cpu, 100.0F);
    EXPECT_GE(s.cpu + 1.0F, row->cpu);
    EXPECT_LE(s.procs.size(), 8U);
}

TEST(ThisMachine, DiskWritesShowWhileTheTestWritesAndSyncs)
{
    // The build tree lies on a disk, where a temporary folder may be in memory.
    std::filesystem::path file = std::filesystem::current_path() / ("sysmon-disk-probe-" + std::to_string(getpid()));
    Sampler sampler;
    auto t0 = std::chrono::steady_clock::now();
    auto before = sampler.sample(false, {});
    ASSERT_TRUE(before.disk_write) << "this machine's disk statistics can't be read";
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(1 << 20, 'x');
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        }
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    auto t1 = std::chrono::steady_clock::now();
    auto s = sampler.sample(false, {});
    auto t2 = std::chrono::steady_clock::now();
    std::filesystem::remove(file);
    ASSERT_TRUE(s.disk_write);
    double secs = std::max(0.2, std::chrono::duration<double>(t2 - t0).count());
    double written = static_cast<double>(*s.disk_write) * secs;
    EXPECT_GE(written, 0.9 * 64.0 * (1 << 20)) << "over " << std::chrono::duration<double>(t1 - t0).count() << " s";
}

TEST(ThisMachine, MissingSensorsAreNullAndUnsupported)
{
    Sampler sampler;
    SystemSample s = sampler.sample(false, {});
    json j = to_json(s);
    json support = sensor_support_of(s);
    EXPECT_EQ(support["gpu"].get<bool>(), !j["gpu"].is_null());
    EXPECT_EQ(support["vram"].get<bool>(), !j["vram_used"].is_null());
    EXPECT_EQ(support["cpu_temp"].get<bool>(), !j["cpu_temp"].is_null());
    EXPECT_EQ(support["gpu_temp"].get<bool>(), !j["gpu_temp"].is_null());
    EXPECT_EQ(support["disk"].get<bool>(), !j["disk_read"].is_null());

    auto has_entries = [](const char* dir) {
        std::error_code ec;
        return std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec);
    };
    if (!has_entries("/sys/class/hwmon") && !has_entries("/sys/class/thermal")) {
        EXPECT_TRUE(j["cpu_temp"].is_null());
        EXPECT_FALSE(support["cpu_temp"].get<bool>());
    }
    if (!has_entries("/sys/class/drm") && !sampler.has_nvml()) {
        for (const char* key : {"gpu", "gpu_name", "vram_used", "vram_total", "gpu_temp"}) {
            EXPECT_TRUE(j[key].is_null()) << key;
        }
        EXPECT_FALSE(support["gpu"].get<bool>());
        EXPECT_FALSE(support["vram"].get<bool>());
    }
}

TEST(ThisMachine, ReportGroupsThreeCopiesAndListsTheRoot)
{
    // A copy under a name of its own, so that no other test's spinner joins the group.
    testing::TempDir dir;
    std::string name = "report-probe-" + std::to_string(getpid());
    std::filesystem::copy_file(SPINNER_PATH, dir / name);
    // Busy copies, so that the group is among the five busiest even on a
    // loaded machine.
    Spinners three(3, std::max(1, all_cores() / 2), 20.0, (dir / name).string());
    ASSERT_EQ(three.pids().size(), 3U);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    json r = list_top_processes();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(wall, 0.5);
    json group;
    for (const auto& g : r["by_cpu"]) {
        if (g["name"] == name) {
            group = g;
        }
    }
    ASSERT_FALSE(group.is_null()) << r.dump();
    EXPECT_EQ(group["count"], 3);
    EXPECT_GT(group["cpu"].get<double>(), 0.0);
    bool root_listed = false;
    for (const auto& d : r["disks"]) {
        if (d["mount"] == "/") {
            root_listed = true;
            EXPECT_GT(d["total"].get<std::uint64_t>(), 0U);
            EXPECT_LE(d["free"].get<std::uint64_t>(), d["total"].get<std::uint64_t>());
        }
        EXPECT_NE(d["mount"], "/proc");
        EXPECT_NE(d["mount"], "/dev/shm");
    }
    EXPECT_TRUE(root_listed) << r["disks"].dump();
    auto mem = sysmon::read_meminfo("/");
    ASSERT_TRUE(mem);
    EXPECT_EQ(r["ram_total"], mem->total);
}

// Times of the `system.sample` events received within `window`.
std::vector<double> event_times(EventReceiver& rx, std::chrono::milliseconds window, std::size_t max)
{
    std::vector<double> out;
    auto end = std::chrono::steady_clock::now() + window;
    while (out.size() < max) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        auto got = rx.recv_for(left);
        if (auto* e = std::get_if<EventPtr>(&got); e != nullptr && (*e)->kind == "system.sample") {
            out.push_back((*e)->ts);
        }
    }
    return out;
}

TEST(ThisMachine, SamplerTaskPacesItselfByTheVisiblePages)
{
    testing::TempDir dir;
    auto store = Store::open_in(dir.path());
    ASSERT_TRUE(store);
    auto monitor = std::make_shared<SampledSystemMonitor>();
    EventBus bus = EventBus::create();
    EventReceiver rx = bus.subscribe();
    auto runtime = Runtime::start();
    double started = unix_now();
    runtime->spawn(run_system_sampler(monitor, bus, *store));

    // Hidden: every 5 s, the first one pause after the start.
    auto hidden = event_times(rx, std::chrono::milliseconds(12'000), 2);
    ASSERT_EQ(hidden.size(), 2U);
    EXPECT_NEAR(hidden[0] - started, 5.0, 0.7);
    EXPECT_NEAR(hidden[1] - hidden[0], 5.0, 0.7);

    // A page on screen: every second, after the pause under way (5 s, or
    // 1 s when the task looked at the count after the page came).
    monitor->sys_visible(true);
    auto visible = event_times(rx, std::chrono::milliseconds(10'000), 4);
    ASSERT_EQ(visible.size(), 4U);
    double switch_gap = visible[0] - hidden[1];
    EXPECT_TRUE(std::abs(switch_gap - 1.0) < 0.5 || std::abs(switch_gap - 5.0) < 0.7) << switch_gap;
    for (std::size_t i = 1; i < visible.size(); ++i) {
        EXPECT_NEAR(visible[i] - visible[i - 1], 1.0, 0.5);
    }
    EXPECT_FALSE(monitor->latest().procs.empty());

    // The page left: back to 5 s, after the pause under way (1 s, or 5 s when
    // the task looked at the count after the page left).
    monitor->sys_visible(false);
    auto again = event_times(rx, std::chrono::milliseconds(12'000), 2);
    ASSERT_EQ(again.size(), 2U);
    double first_gap = again[0] - visible.back();
    EXPECT_TRUE(std::abs(first_gap - 1.0) < 0.5 || std::abs(first_gap - 5.0) < 0.7) << first_gap;
    EXPECT_NEAR(again[1] - again[0], 5.0, 0.7);
    EXPECT_TRUE(monitor->latest().procs.empty());
    EXPECT_EQ(monitor->history().size(), 8U);
    runtime->stop();
}

}  // namespace
}  // namespace vantore
