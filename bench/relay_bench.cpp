// The whole relay with real peers, beside the plain alternatives a user would
// reach for: an ffmpeg publisher (1080p30, ~6 Mbit/s, a keyframe every 2 s)
// into the path under test, one nginx-rtmp as every destination, for 1, 4, 8
// and 16 destinations. The paths:
//   BM_Relay             the program's relay (ingest and one push child per
//                        destination). It runs in a process of its own, this
//                        program started again with --relay-host, so that its
//                        figures hold the relay only and none of the
//                        benchmark's readers. The program refuses to save more
//                        than 8 destinations; that check is in the save, and
//                        the host writes its setting straight into its own
//                        store, so 16 run here while the program's limit stays.
//   BM_TeeBaseline       one ffmpeg listening for the publisher, copying to
//                        every destination with the tee muxer (onfail=ignore),
//                        with ffmpeg's own input probe.
//   BM_NginxPushBaseline nginx-rtmp in front, one push per destination.
//
// One start: the destination server, then the path, ready to take a publisher
// (the relay's ingest listens and its push children run, the tee listens, the
// front nginx listens), then a reader (ffmpeg, video packets to framecrc) at
// every destination and one at "direct", which every reader has joined before
// the publisher starts. The publisher sends each packet both into the path and
// straight to the server's "direct" application, so the direct copy and the
// tested copies come from the same start; the direct copy's connection is
// made first and each packet is written to it first, so the path under test
// is never favoured.
//
// Figures:
// first_frame_add_s      when a destination's reader got its first video
//                        packet, less when the direct reader got its own, same
//                        start; the mean over the destinations. Median of three
//                        starts.
//                        nginx-rtmp hands a push only what comes after its
//                        own connection to the destination is made, and keeps
//                        no keyframe for it: when the publisher's first
//                        keyframe comes before that, as it does when the
//                        publisher sends it straight after its publish
//                        request, the destination's video starts at the next
//                        keyframe, 2 s later.
// first_frame_add_max_s  the same for the destination that got video last.
// dests_video            destinations whose reader got video in 30 s (should
//                        be every one).
// The window: it starts SETTLE after the last destination (or the direct copy)
// got video, the same for every path, and lasts WINDOW. Over it:
// prog_cpu%              CPU (% of one core) of the relay's process (every
//                        thread); 0 for the baselines, which have no program.
// child_cpu%             CPU of the path's children: the relay's ingest and
//                        push ffmpegs, the tee ffmpeg, or the front nginx.
// total_cpu%             the sum: what the path costs.
// prog_pss_MiB, prog_rss_MiB   memory of the relay's process at the window's
//                        end (its process also maps the benchmark's code that
//                        it doesn't run; PSS counts only pages it touched).
// child_pss_MiB, child_rss_MiB the path's children, summed.
// push_pss_MiB           the relay's push children's PSS, mean per child.
//                        PSS divides each shared page (ffmpeg's libraries)
//                        among every process that maps it, the benchmark's
//                        reader ffmpegs too, so it falls as K grows;
// push_uss_MiB           their private pages, mean per child, do not.
// total_pss_MiB          prog_pss_MiB + child_pss_MiB.
// total_uss_MiB          the same with private pages (USS) only.
// same_frame_delay_s     how much later the same keyframes reached the
//                        destinations than the direct copy: every keyframe that
//                        reached any destination in the window, matched to the
//                        direct copy's by size (a path through MPEG-TS adds the
//                        same few bytes to each, found as the most common
//                        difference), the median over all; frames_matched is
//                        how many were matched.
// frames_missing         over every destination: video packets missing within
//                        the span of timestamps its reader got in the window
//                        (30 fps: one every 33.3 ms).
// max_gap_ms             the largest step between two packets' timestamps at
//                        any destination in the window (33 or 34 when whole).
// chunks_lost            the relay's own count of chunks a destination did not
//                        get in the window; -1 for the baselines.
// After the runs, a table sets each K's paths side by side, as ratios to tee.
// Run by `make bench` (or bench/relay_bench.sh).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "core/event_bus.h"
#include "multistream/relay.h"
#include "platform/line_reader.h"
#include "process_figures.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/rtmp_peers.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Arrival = testing::PacketWatcher::Arrival;

// From the path ready to take a publisher to the readers' start: its children
// have loaded.
constexpr auto READY_PAUSE = 2s;
// From every destination carrying video to the window's start.
constexpr auto SETTLE = 5s;
constexpr auto WINDOW = 15s;
constexpr int FPS = 30;
constexpr auto HOST_FLAG = "--relay-host";

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid)
{
    auto t = bench::read_ticks("/proc/" + std::to_string(pid) + "/stat");
    return t ? t->seconds : 0;
}

std::string command_line(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Connections a server on 127.0.0.1:`port` has accepted and holds open.
std::size_t connections_accepted_on(std::uint16_t port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    std::size_t count = 0;
    while (std::getline(in, line)) {
        // "  0: 0100007F:1F90 0100007F:C350 01 ..."
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        auto colon = local.find(':');
        if (colon != std::string::npos && state == "01" &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == static_cast<unsigned long>(port)) {
            ++count;
        }
    }
    return count;
}

// --- The relay's own process -------------------------------------------------

// The relay host's body: a store holding `count` destinations d0… on `base`,
// each with stream key "s", and the relay over it, started. It answers one
// line for each line it reads ("state": the ingest's state; "lost": chunks
// lost so far) and stops the relay when its input ends.
int relay_host_main(const std::filesystem::path& dir, std::uint16_t port, const std::string& base, int count)
{
    auto store = Store::open(dir / "vantore.db");
    if (!store) {
        std::cerr << "relay host: " << store.error().message << "\n";
        return 1;
    }
    testing::MemorySecrets secrets(std::map<std::string, std::string>{});
    MultistreamConfig config{true, {}};
    for (int i = 0; i < count; ++i) {
        Destination d;
        d.id = "d" + std::to_string(i);
        d.platform = "custom";
        d.name = d.id;
        d.server = base + "/" + d.id;
        d.enabled = true;
        config.destinations.push_back(d);
        (void)secrets.set_secret(stream_key_secret(d.id), "s");
    }
    (void)(*store)->put_setting(MULTISTREAM_SETTING, multistream_config_json(config));
    RelayOptions options;
    options.port = port;
    auto relay = MultistreamRelay::create(EventBus::create(), *store, secrets, options);
    relay->restart();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "state") {
            std::cout << relay->state() << std::endl;
        } else if (line == "lost") {
            std::cout << relay->chunks_lost() << std::endl;
        } else {
            std::cout << "?" << std::endl;
        }
    }
    relay->stop();
    return 0;
}

// The relay in its own process, seen from the benchmark.
class RelayHost {
public:
    static std::unique_ptr<RelayHost> start(const std::string& base, int count)
    {
        std::unique_ptr<RelayHost> host(new RelayHost());
        host->m_port = testing::free_port();
        SpawnOptions options;
        options.program = std::filesystem::read_symlink("/proc/self/exe").string();
        options.args = {HOST_FLAG, host->m_dir.path().string(), std::to_string(host->m_port), base,
                        std::to_string(count)};
        options.in = Stdio::Pipe;
        options.out = Stdio::Pipe;
        auto child = ChildProcess::spawn(options);
        if (!child) {
            return nullptr;
        }
        host->m_child = std::move(*child);
        host->m_in = host->m_child->take_stdin();
        host->m_out = host->m_child->take_stdout();
        host->m_reader = std::make_unique<LineReader>(host->m_out.get());
        // Ready: the ingest listens and every push child has started.
        bool ready = testing::wait_until(
            [&] {
                return host->ask("state") == "waiting" &&
                       testing::child_pids(host->pid(), "ffmpeg").size() == static_cast<std::size_t>(count) + 1;
            },
            30s, 50ms);
        return ready ? std::move(host) : nullptr;
    }

    ~RelayHost()
    {
        m_in.reset();  // the host stops the relay and ends
        if (m_child && !m_child->wait_for(10s)) {
            m_child->terminate();
        }
    }

    std::string ask(const std::string& what)
    {
        auto line = what + "\n";
        std::string answer;
        if (!write_all(m_in.get(), line.data(), line.size()) || !m_reader->next(answer)) {
            return "";
        }
        return answer;
    }

    pid_t pid() const { return m_child->pid(); }
    std::string publish_url() const { return ingest_server(m_port) + "/" + std::string(INGEST_KEY); }
    double chunks_lost()
    {
        auto answer = ask("lost");
        return answer.empty() ? -1 : std::stod(answer);
    }

private:
    RelayHost() = default;

    testing::TempDir m_dir;
    std::uint16_t m_port = 0;
    std::unique_ptr<ChildProcess> m_child;
    UniqueFd m_in;
    UniqueFd m_out;
    std::unique_ptr<LineReader> m_reader;
};

// --- Figures -----------------------------------------------------------------

struct Figures {
    double program_cpu = 0;  // % of one core
    double children_cpu = 0;  // % of one core
    double program_rss = 0;
    double program_pss = 0;
    double children_rss = 0;
    double children_pss = 0;
    double program_uss = 0;
    double children_uss = 0;
    double push_pss_each = 0;
    double push_uss_each = 0;
    double chunks_lost = -1;  // -1: not applicable
    double first_frame_add_s = 0;
    double first_frame_add_max_s = 0;
    double dests_video = 0;
    double same_frame_delay_s = 0;
    double frames_matched = 0;
    double frames_missing = 0;
    double max_gap_ms = 0;
};

std::vector<Arrival> within(const std::vector<Arrival>& all, Clock::time_point from, Clock::time_point to)
{
    std::vector<Arrival> out;
    for (const auto& a : all) {
        if (a.at >= from && a.at <= to) {
            out.push_back(a);
        }
    }
    return out;
}

// Packets missing within the span of timestamps of `got` (one every frame),
// and the largest step between two.
std::pair<std::int64_t, std::int64_t> missing_and_gap(const std::vector<Arrival>& got)
{
    if (got.size() < 2) {
        return {0, 0};
    }
    std::int64_t gap = 0;
    for (std::size_t i = 1; i < got.size(); ++i) {
        gap = std::max(gap, got[i].dts - got[i - 1].dts);
    }
    double span_ms = static_cast<double>(got.back().dts - got.front().dts);
    auto expected = static_cast<std::int64_t>(std::llround(span_ms * FPS / 1000.0)) + 1;
    return {std::max<std::int64_t>(0, expected - static_cast<std::int64_t>(got.size())), gap};
}

// How much later each keyframe of `tested` arrived than the same keyframe of
// the direct copy. Keyframes are matched by size: a path through MPEG-TS adds
// the same few header bytes to each, found as the most common difference; a
// keyframe is taken only when one direct keyframe has its size.
std::vector<double> same_frame_delays(const std::vector<Arrival>& direct, const std::vector<Arrival>& tested)
{
    std::vector<Arrival> a;
    std::vector<Arrival> b;
    std::copy_if(direct.begin(), direct.end(), std::back_inserter(a), [](const auto& p) { return p.keyframe; });
    std::copy_if(tested.begin(), tested.end(), std::back_inserter(b), [](const auto& p) { return p.keyframe; });
    std::map<std::int64_t, int> differences;
    for (const auto& x : b) {
        for (const auto& y : a) {
            if (std::abs(x.size - y.size) < 4096) {
                differences[x.size - y.size] += 1;
            }
        }
    }
    std::vector<double> delays;
    if (differences.empty()) {
        return delays;
    }
    auto added = std::max_element(differences.begin(), differences.end(), [](const auto& l, const auto& r) {
                     return l.second < r.second;
                 })->first;
    for (const auto& x : b) {
        std::vector<const Arrival*> same;
        for (const auto& y : a) {
            if (x.size - y.size == added) {
                same.push_back(&y);
            }
        }
        if (same.size() == 1) {
            delays.push_back(std::chrono::duration<double>(x.at - same.front()->at).count());
        }
    }
    return delays;
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// --- One start ---------------------------------------------------------------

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
    o.fps = FPS;
    o.video_bitrate = "6000k";
    o.preset = "ultrafast";
    o.gop = 2 * FPS;
    o.zerolatency = true;
    return o;
}

enum class Mode { Relay, Tee, NginxPush };

// The path under test, ready to take a publisher: the processes it runs.
struct Path {
    std::unique_ptr<RelayHost> host;
    std::unique_ptr<ChildProcess> tee;
    std::unique_ptr<testing::RtmpServer> front;
    std::string publish_url;

    pid_t program() const { return host ? host->pid() : -1; }
    std::vector<pid_t> children() const
    {
        if (host) {
            return testing::child_pids(host->pid(), "ffmpeg");
        }
        return {tee ? tee->pid() : front->pid()};
    }
};

std::optional<Path> start_path(Mode mode, int n, const std::string& base)
{
    Path path;
    if (mode == Mode::Relay) {
        path.host = RelayHost::start(base, n);
        if (!path.host) {
            return std::nullopt;
        }
        path.publish_url = path.host->publish_url();
        return path;
    }
    if (mode == Mode::Tee) {
        auto port = testing::free_port();
        path.publish_url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s";
        std::string outputs;
        for (int i = 0; i < n; ++i) {
            outputs += (i ? "|" : "") + std::string("[f=flv:onfail=ignore]") + base + "/d" + std::to_string(i) + "/s";
        }
        SpawnOptions options;
        options.program = "ffmpeg";
        options.args = {"-hide_banner", "-loglevel", "error", "-listen", "1",  "-i",  path.publish_url,
                        "-map",         "0",         "-c",    "copy",    "-f", "tee", outputs};
        auto tee = ChildProcess::spawn(options);
        if (!tee) {
            return std::nullopt;
        }
        path.tee = std::move(*tee);
        if (!testing::wait_for_port(port, 30s)) {
            return std::nullopt;
        }
        return path;
    }
    std::string pushes;
    for (int i = 0; i < n; ++i) {
        pushes += " push " + base + "/d" + std::to_string(i) + ";";
    }
    path.front = testing::RtmpServer::start(false, 0, 0, "application live { live on; record off;" + pushes + " }");
    if (!path.front) {
        return std::nullopt;
    }
    path.publish_url = path.front->play_url("s");
    return path;
}

// One start of the publisher through `mode` to `n` destinations; `window`:
// whether the window is measured too (a start taken for its first frame only
// skips it).
Figures run(Mode mode, int n, bool window)
{
    Figures f;
    auto dest = testing::RtmpServer::start(false, 0, 0, applications(n));
    if (!dest) {
        return f;
    }
    auto base = "rtmp://127.0.0.1:" + std::to_string(dest->port());
    auto path = start_path(mode, n, base);
    if (!path) {
        return f;
    }
    std::this_thread::sleep_for(READY_PAUSE);

    // Every reader has joined before the publisher starts: the server has
    // taken each one's connection, and its play request has had a moment.
    const std::string direct_url = base + "/direct/s";
    auto direct = testing::PacketWatcher::start(direct_url);
    std::vector<std::unique_ptr<testing::PacketWatcher>> readers;
    for (int i = 0; i < n; ++i) {
        readers.push_back(testing::PacketWatcher::start(base + "/d" + std::to_string(i) + "/s"));
    }
    testing::wait_until([&] { return connections_accepted_on(dest->port()) >= static_cast<std::size_t>(n) + 1; }, 30s);
    std::this_thread::sleep_for(500ms);

    auto options = publisher_options();
    options.also = direct_url;
    auto publisher = testing::start_publisher(path->publish_url, options);
    if (!publisher) {
        return f;
    }
    auto all_have_video = [&] {
        return direct->packets() > 0 &&
               std::all_of(readers.begin(), readers.end(), [](const auto& r) { return r->packets() > 0; });
    };
    testing::wait_until(all_have_video, 30s);

    auto direct_arrivals = direct->arrivals();
    if (direct_arrivals.empty()) {
        return f;
    }
    Clock::time_point last_video = direct_arrivals.front().at;
    std::vector<double> adds;
    for (const auto& r : readers) {
        auto got = r->arrivals();
        if (got.empty()) {
            continue;
        }
        adds.push_back(std::chrono::duration<double>(got.front().at - direct_arrivals.front().at).count());
        last_video = std::max(last_video, got.front().at);
    }
    f.dests_video = static_cast<double>(adds.size());
    if (!adds.empty()) {
        double sum = 0;
        for (double a : adds) {
            sum += a;
        }
        f.first_frame_add_s = sum / static_cast<double>(adds.size());
        f.first_frame_add_max_s = *std::max_element(adds.begin(), adds.end());
    }
    if (!window) {
        return f;
    }

    std::this_thread::sleep_until(last_video + SETTLE);
    const pid_t program = path->program();
    const auto children = path->children();
    const double lost_before = path->host ? path->host->chunks_lost() : -1;
    const double p0 = program > 0 ? cpu_seconds(program) : 0;
    double c0 = 0;
    for (auto pid : children) {
        c0 += cpu_seconds(pid);
    }
    const auto from = Clock::now();
    std::this_thread::sleep_for(WINDOW);
    const auto to = Clock::now();
    const double seconds = std::chrono::duration<double>(to - from).count();
    double c1 = 0;
    bench::Memory pushes;
    int push_count = 0;
    for (auto pid : children) {
        c1 += cpu_seconds(pid);
        auto m = bench::memory_mib(std::to_string(pid));
        f.children_rss += m.rss;
        f.children_pss += m.pss;
        f.children_uss += m.uss;
        if (path->host && command_line(pid).find("pipe:0") != std::string::npos) {
            pushes.pss += m.pss;
            pushes.uss += m.uss;
            ++push_count;
        }
    }
    if (program > 0) {
        f.program_cpu = 100 * (cpu_seconds(program) - p0) / seconds;
        auto m = bench::memory_mib(std::to_string(program));
        f.program_rss = m.rss;
        f.program_pss = m.pss;
        f.program_uss = m.uss;
    }
    f.children_cpu = 100 * (c1 - c0) / seconds;
    f.push_pss_each = push_count > 0 ? pushes.pss / push_count : 0;
    f.push_uss_each = push_count > 0 ? pushes.uss / push_count : 0;
    if (path->host) {
        f.chunks_lost = path->host->chunks_lost() - lost_before;
    }

    direct_arrivals = direct->arrivals();
    std::vector<double> delays;
    for (const auto& r : readers) {
        auto got = within(r->arrivals(), from, to);
        auto [missing, gap] = missing_and_gap(got);
        f.frames_missing += static_cast<double>(missing);
        f.max_gap_ms = std::max(f.max_gap_ms, static_cast<double>(gap));
        auto d = same_frame_delays(direct_arrivals, got);
        delays.insert(delays.end(), d.begin(), d.end());
    }
    f.frames_matched = static_cast<double>(delays.size());
    f.same_frame_delay_s = median(delays);
    return f;
}

// One full run, whose first-frame figures are then the median of three
// starts: one start varies by some hundredths of a second on a busy machine.
Figures run_with_median_first_frame(Mode mode, int n)
{
    Figures f = run(mode, n, true);
    std::vector<double> mean = {f.first_frame_add_s};
    std::vector<double> last = {f.first_frame_add_max_s};
    for (int i = 0; i < 2; ++i) {
        auto again = run(mode, n, false);
        mean.push_back(again.first_frame_add_s);
        last.push_back(again.first_frame_add_max_s);
        f.dests_video = std::min(f.dests_video, again.dests_video);
    }
    f.first_frame_add_s = median(mean);
    f.first_frame_add_max_s = median(last);
    return f;
}

std::map<std::pair<Mode, int>, Figures>& results()
{
    static std::map<std::pair<Mode, int>, Figures> all;
    return all;
}

void report(benchmark::State& state, Mode mode)
{
    int n = static_cast<int>(state.range(0));
    Figures f;
    for (auto _ : state) {
        f = run_with_median_first_frame(mode, n);
        state.SetIterationTime(std::chrono::duration<double>(WINDOW).count());
    }
    results()[{mode, n}] = f;
    state.counters["prog_cpu%"] = f.program_cpu;
    state.counters["child_cpu%"] = f.children_cpu;
    state.counters["total_cpu%"] = f.program_cpu + f.children_cpu;
    state.counters["prog_rss_MiB"] = f.program_rss;
    state.counters["prog_pss_MiB"] = f.program_pss;
    state.counters["child_rss_MiB"] = f.children_rss;
    state.counters["child_pss_MiB"] = f.children_pss;
    state.counters["push_pss_MiB"] = f.push_pss_each;
    state.counters["push_uss_MiB"] = f.push_uss_each;
    state.counters["total_pss_MiB"] = f.program_pss + f.children_pss;
    state.counters["total_uss_MiB"] = f.program_uss + f.children_uss;
    state.counters["first_frame_add_s"] = f.first_frame_add_s;
    state.counters["first_frame_add_max_s"] = f.first_frame_add_max_s;
    state.counters["dests_video"] = f.dests_video;
    state.counters["same_frame_delay_s"] = f.same_frame_delay_s;
    state.counters["frames_matched"] = f.frames_matched;
    state.counters["frames_missing"] = f.frames_missing;
    state.counters["max_gap_ms"] = f.max_gap_ms;
    state.counters["chunks_lost"] = f.chunks_lost;
}

// Each K's three paths side by side: CPU and memory also as ratios to tee.
void print_comparison()
{
    const auto& all = results();
    std::vector<int> ks;
    for (const auto& [key, _] : all) {
        if (std::find(ks.begin(), ks.end(), key.second) == ks.end()) {
            ks.push_back(key.second);
        }
    }
    std::sort(ks.begin(), ks.end());
    if (ks.empty()) {
        return;
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\n%3s  %-10s %10s %8s %10s %8s %10s %8s %10s %10s %11s\n", "K", "path", "total_cpu%", "x_tee",
                "total_pss", "x_tee", "total_uss", "x_tee", "push_pss", "first_add", "same_frame");
    for (int k : ks) {
        auto tee_it = all.find({Mode::Tee, k});
        Figures tee = tee_it == all.end() ? Figures{} : tee_it->second;
        for (auto [mode, name] :
             {std::pair{Mode::Relay, "relay"}, std::pair{Mode::Tee, "tee"}, std::pair{Mode::NginxPush, "nginx-push"}}) {
            auto it = all.find({mode, k});
            if (it == all.end()) {
                continue;
            }
            const auto& f = it->second;
            double cpu = f.program_cpu + f.children_cpu;
            double pss = f.program_pss + f.children_pss;
            double uss = f.program_uss + f.children_uss;
            std::printf("%3d  %-10s %10.1f %8.2f %10.1f %8.2f %10.1f %8.2f %10.1f %10.3f %11.3f\n", k, name, cpu,
                        ratio(cpu, tee.program_cpu + tee.children_cpu), pss,
                        ratio(pss, tee.program_pss + tee.children_pss), uss,
                        ratio(uss, tee.program_uss + tee.children_uss), f.push_pss_each, f.first_frame_add_s,
                        f.same_frame_delay_s);
        }
    }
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

BENCHMARK(BM_Relay)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TeeBaseline)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxPushBaseline)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantore

int main(int argc, char** argv)
{
    if (argc == 6 && std::string_view(argv[1]) == vantore::HOST_FLAG) {
        return vantore::relay_host_main(argv[2], static_cast<std::uint16_t>(std::stoul(argv[3])), argv[4],
                                        std::stoi(argv[5]));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    vantore::print_comparison();
    benchmark::Shutdown();
    return 0;
}
