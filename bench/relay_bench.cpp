// The whole relay with real peers: an ffmpeg publisher (1080p30, ~6 Mbit/s)
// into the ingest, one nginx-rtmp as every destination, for 1, 4 and 8 copy
// destinations; beside it the plain alternatives a user would reach for: one
// ffmpeg with the tee muxer (onfail=ignore per output) and nginx-rtmp with one
// push per destination. Figures: CPU (% of one core) of the program and of
// its ffmpeg children, resident and proportional memory, chunks lost, and the
// delay added against a direct publish to the same server (first frame and
// end to end). The program's CPU is that of the relay's own threads; the whole
// benchmark process (which also parses the watched stream) is shown beside it.
// first_frame_add_s: how much later than in a direct publish the first video
// packet reaches a reader at the destination, both timed from the publisher's
// start as the reader notes the packet; each is the median of three starts.
// same_frame_delay_s: in the relay, tee and nginx-push runs the publisher also
// sends every packet straight to the server, and the same keyframes are timed
// as they reach a reader of either copy; unlike e2e_add_s, it does not depend
// on how long the publisher took to start.
// Run by `make bench` (or bench/relay_bench.sh).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/event_bus.h"
#include "multistream/relay.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/rtmp_peers.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto WINDOW = 15s;

// utime + stime of a /proc .../stat file (a process or one of its threads).
double stat_cpu_seconds(const std::string& path)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stod(f);
        } else if (i == 15) {
            stime = std::stod(f);
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_seconds(pid_t pid)
{
    return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// The relay's own CPU: only the threads it runs in this process (the ingest and
// push threads "multistream-*", their error/progress readers "ms-*" and the
// child spawner), not the benchmark's publisher, watcher and parsing threads.
double relay_threads_cpu_seconds()
{
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm_file(task.path() / "comm");
        std::string comm;
        std::getline(comm_file, comm);
        if (comm.starts_with("multistream-") || comm.starts_with("ms-") || comm == "child-spawner") {
            // schedstat's run time is in nanoseconds; stat's ticks are too
            // coarse for threads that run a few milliseconds a second.
            std::ifstream sched(task.path() / "schedstat");
            double run_ns = 0;
            sched >> run_ns;
            total += run_ns / 1e9;
        }
    }
    return total;
}

// Rss and Pss in MiB.
std::pair<double, double> memory_mib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value = 0;
    std::string unit;
    double rss = 0;
    double pss = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        l >> key >> value >> unit;
        if (key == "Rss:") {
            rss = value / 1024;
        } else if (key == "Pss:") {
            pss = value / 1024;
        }
    }
    return {rss, pss};
}

struct Figures {
    double program_cpu = 0;  // % of one core, the relay's threads only
    double process_cpu = 0;  // % of one core, the whole benchmark process (relay and measuring)
    double children_cpu = 0;  // % of one core
    double program_rss = 0;
    double program_pss = 0;
    double children_rss = 0;
    double children_pss = 0;
    double chunks_lost = -1;  // -1: not applicable
    double first_frame_s = 0;
    double lag_s = 0;  // end to end, median over the window
    // How much later the same keyframes reached the destination than a direct
    // copy of the publish on the same server (median), and how many matched.
    double same_frame_delay_s = 0;
    double frames_matched = 0;
};

// The publisher sends every packet to the tested path and straight to the
// server's "direct" application at once. Keyframes are matched by size (a
// path through MPEG-TS adds the same few header bytes to each, found as the
// most common difference), and their arrival times compared.
void same_frame_delay(Figures& f, const testing::PacketWatcher& direct, const testing::PacketWatcher& tested)
{
    std::vector<testing::PacketWatcher::Arrival> a;
    std::vector<testing::PacketWatcher::Arrival> b;
    for (const auto& p : direct.arrivals()) {
        if (p.keyframe) {
            a.push_back(p);
        }
    }
    for (const auto& p : tested.arrivals()) {
        if (p.keyframe) {
            b.push_back(p);
        }
    }
    std::map<std::int64_t, int> differences;
    for (const auto& x : b) {
        for (const auto& y : a) {
            if (std::abs(x.size - y.size) < 4096) {
                differences[x.size - y.size] += 1;
            }
        }
    }
    if (differences.empty()) {
        return;
    }
    auto added = std::max_element(differences.begin(), differences.end(), [](const auto& l, const auto& r) {
                     return l.second < r.second;
                 })->first;
    std::vector<double> delays;
    for (const auto& x : b) {
        std::vector<const testing::PacketWatcher::Arrival*> same;
        for (const auto& y : a) {
            if (x.size - y.size == added) {
                same.push_back(&y);
            }
        }
        if (same.size() == 1) {
            delays.push_back(std::chrono::duration<double>(x.at - same.front()->at).count());
        }
    }
    std::sort(delays.begin(), delays.end());
    f.frames_matched = static_cast<double>(delays.size());
    f.same_frame_delay_s = delays.empty() ? 0 : delays[delays.size() / 2];
}

// Measures the window: CPU of `program` (or none; when given, also that of the
// relay's threads in it) and the sum over `children`, and the end-to-end lag of
// the watched stream.
void measure(Figures& f, pid_t program, const std::vector<pid_t>& children, testing::PacketWatcher& watcher,
             Clock::time_point published)
{
    double p0 = program > 0 ? cpu_seconds(program) : 0;
    double r0 = program > 0 ? relay_threads_cpu_seconds() : 0;
    double c0 = 0;
    for (auto pid : children) {
        c0 += cpu_seconds(pid);
    }
    auto start = Clock::now();
    std::vector<double> lags;
    while (Clock::now() - start < WINDOW) {
        std::this_thread::sleep_for(500ms);
        double since = std::chrono::duration<double>(Clock::now() - published).count();
        lags.push_back(since - static_cast<double>(watcher.last_dts()) / 1000.0);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double c1 = 0;
    for (auto pid : children) {
        c1 += cpu_seconds(pid);
        auto [rss, pss] = memory_mib(pid);
        f.children_rss += rss;
        f.children_pss += pss;
    }
    if (program > 0) {
        f.program_cpu = 100 * (relay_threads_cpu_seconds() - r0) / seconds;
        f.process_cpu = 100 * (cpu_seconds(program) - p0) / seconds;
        std::tie(f.program_rss, f.program_pss) = memory_mib(program);
    }
    f.children_cpu = 100 * (c1 - c0) / seconds;
    std::sort(lags.begin(), lags.end());
    f.lag_s = lags.empty() ? 0 : lags[lags.size() / 2];
}

std::string applications(int n)
{
    std::string apps = "application direct { live on; record off; }";
    for (int i = 0; i < n; ++i) {
        apps += " application d" + std::to_string(i) + " { live on; record off; }";
    }
    return apps;
}

testing::PublisherOptions publisher_options()
{
    testing::PublisherOptions o;
    o.size = "1920x1080";
    o.fps = 30;
    o.video_bitrate = "6000k";
    o.preset = "ultrafast";
    o.gop = 60;
    o.zerolatency = true;
    return o;
}

// Starts publishers until one is taken (the receiver may not listen yet), and
// notes when the taken one started.
std::unique_ptr<ChildProcess> publish_until(const std::string& url, const std::function<bool()>& taken,
                                            Clock::time_point& started, const std::string& also = "")
{
    std::unique_ptr<ChildProcess> publisher;
    testing::wait_until(
        [&] {
            if (!publisher || publisher->try_wait()) {
                started = Clock::now();
                auto o = publisher_options();
                o.also = also;
                auto p = testing::start_publisher(url, o);
                publisher = p ? std::move(*p) : nullptr;
            }
            return taken();
        },
        30s);
    return publisher;
}

// Seconds from the publisher's start to the reader's first video packet.
double first_frame(testing::PacketWatcher& watcher, Clock::time_point published)
{
    testing::wait_until([&] { return watcher.packets() > 0; }, 30s);
    auto arrivals = watcher.arrivals();
    auto at = arrivals.empty() ? Clock::now() : arrivals.front().at;
    return std::chrono::duration<double>(at - published).count();
}

enum class Mode { Direct, Relay, Tee, NginxPush };

// `window`: whether the CPU, memory and lag window is measured (a run
// taken for its first frame only skips it).
Figures run(Mode mode, int n, bool window = true)
{
    Figures f;
    auto dest = testing::RtmpServer::start(false, 0, 0, applications(n));
    if (!dest) {
        return f;
    }
    auto base = "rtmp://127.0.0.1:" + std::to_string(dest->port());
    auto watch_url = mode == Mode::Direct ? base + "/direct/s" : base + "/d0/s";
    auto watcher = testing::PacketWatcher::start(watch_url);
    Clock::time_point published;
    const std::string direct_url = base + "/direct/s";
    auto direct = mode == Mode::Direct ? nullptr : testing::PacketWatcher::start(direct_url);

    if (mode == Mode::Direct) {
        auto publisher = publish_until(
            watch_url, [&] { return watcher->packets() > 0; }, published);
        f.first_frame_s = first_frame(*watcher, published);
        if (window) {
            measure(f, -1, {}, *watcher, published);
        }
        return f;
    }
    if (mode == Mode::Relay) {
        testing::TempDir dir;
        auto store = *Store::open(dir / "vantore.db");
        testing::MemorySecrets secrets(std::map<std::string, std::string>{});
        MultistreamConfig config{true, {}};
        for (int i = 0; i < n; ++i) {
            Destination d;
            d.id = "d" + std::to_string(i);
            d.platform = "custom";
            d.name = d.id;
            d.server = base + "/" + d.id;
            d.enabled = true;
            config.destinations.push_back(d);
            (void)secrets.set_secret(stream_key_secret(d.id), "s");
        }
        (void)store->put_setting("multistream", multistream_config_json(config));
        RelayOptions options;
        options.port = testing::free_port();
        auto relay = MultistreamRelay::create(EventBus::create(), store, secrets, options);
        relay->restart();
        auto publisher = publish_until(
            ingest_server(options.port) + "/vanrelay", [&] { return relay->state() == "receiving"; }, published,
            direct_url);
        f.first_frame_s = first_frame(*watcher, published);
        if (!window) {
            relay->stop();
            return f;
        }
        testing::wait_until(
            [&] {
                auto s = relay->status();
                return std::all_of(s.destinations.begin(), s.destinations.end(),
                                   [](const auto& e) { return e.second.state == "live"; });
            },
            30s);
        auto children = testing::child_pids(::getpid(), "ffmpeg");
        std::erase_if(children, [&](pid_t p) { return p == publisher->pid(); });
        // The watcher is an ffmpeg child of this process too; it is not the relay's.
        std::erase_if(children, [&](pid_t p) {
            std::ifstream cmd("/proc/" + std::to_string(p) + "/cmdline");
            std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
            return text.find("framecrc") != std::string::npos;
        });
        auto lost_before = relay->chunks_lost();
        measure(f, ::getpid(), children, *watcher, published);
        same_frame_delay(f, *direct, *watcher);
        f.chunks_lost = static_cast<double>(relay->chunks_lost() - lost_before);
        relay->stop();
        return f;
    }
    if (mode == Mode::Tee) {
        auto port = testing::free_port();
        std::string outputs;
        for (int i = 0; i < n; ++i) {
            outputs += (i ? "|" : "") + std::string("[f=flv:onfail=ignore]") + base + "/d" + std::to_string(i) + "/s";
        }
        SpawnOptions options;
        options.program = "ffmpeg";
        options.args = {"-hide_banner",
                        "-loglevel",
                        "error",
                        "-listen",
                        "1",
                        "-i",
                        "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s",
                        "-map",
                        "0",
                        "-c",
                        "copy",
                        "-f",
                        "tee",
                        outputs};
        auto tee = ChildProcess::spawn(options);
        if (!tee) {
            return f;
        }
        auto publisher = publish_until(
            "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s", [&] { return watcher->packets() > 0; }, published,
            direct_url);
        f.first_frame_s = first_frame(*watcher, published);
        if (!window) {
            return f;
        }
        measure(f, -1, {(*tee)->pid()}, *watcher, published);
        same_frame_delay(f, *direct, *watcher);
        return f;
    }
    // nginx-rtmp in front, one push per destination.
    std::string pushes;
    for (int i = 0; i < n; ++i) {
        pushes += " push " + base + "/d" + std::to_string(i) + ";";
    }
    auto front = testing::RtmpServer::start(false, 0, 0, "application live { live on; record off;" + pushes + " }");
    if (!front) {
        return f;
    }
    auto publisher = publish_until(
        front->play_url("s"), [&] { return watcher->packets() > 0; }, published, direct_url);
    f.first_frame_s = first_frame(*watcher, published);
    if (!window) {
        return f;
    }
    measure(f, -1, {front->pid()}, *watcher, published);
    same_frame_delay(f, *direct, *watcher);
    return f;
}

// One full run, whose first frame is then the median of three starts: one
// start of the publisher varies by a few tenths of a second on a busy machine.
Figures run_with_median_first_frame(Mode mode, int n)
{
    Figures f = run(mode, n);
    std::vector<double> first = {f.first_frame_s};
    for (int i = 0; i < 2; ++i) {
        first.push_back(run(mode, n, false).first_frame_s);
    }
    std::sort(first.begin(), first.end());
    f.first_frame_s = first[1];
    return f;
}

// The direct publish that every path is compared with.
Figures& direct_reference()
{
    static Figures direct = run_with_median_first_frame(Mode::Direct, 1);
    return direct;
}

void report(benchmark::State& state, Mode mode)
{
    int n = static_cast<int>(state.range(0));
    Figures f;
    for (auto _ : state) {
        f = run_with_median_first_frame(mode, n);
        state.SetIterationTime(std::chrono::duration<double>(WINDOW).count());
    }
    const auto& direct = direct_reference();
    state.counters["prog_cpu%"] = f.program_cpu;
    state.counters["bench_proc_cpu%"] = f.process_cpu;
    state.counters["ffmpeg_cpu%"] = f.children_cpu;
    state.counters["total_cpu%"] = f.program_cpu + f.children_cpu;
    state.counters["prog_rss_MiB"] = f.program_rss;
    state.counters["prog_pss_MiB"] = f.program_pss;
    state.counters["child_rss_MiB"] = f.children_rss;
    state.counters["child_pss_MiB"] = f.children_pss;
    state.counters["chunks_lost"] = f.chunks_lost;
    state.counters["first_frame_add_s"] = f.first_frame_s - direct.first_frame_s;
    state.counters["e2e_add_s"] = f.lag_s - direct.lag_s;
    state.counters["same_frame_delay_s"] = f.same_frame_delay_s;
    state.counters["frames_matched"] = f.frames_matched;
}

void BM_Relay(benchmark::State& state)
{
    report(state, Mode::Relay);
}
void BM_TeeBaseline(benchmark::State& state)
{
    report(state, Mode::Tee);
}
void BM_NginxPushBaseline(benchmark::State& state)
{
    report(state, Mode::NginxPush);
}

BENCHMARK(BM_Relay)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TeeBaseline)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxPushBaseline)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantore
