// Audio devices against a private PulseAudio daemon with 8 devices: the
// times of a listing, a volume change and a peaks answer, beside pactl doing
// a listing and a volume change; then the CPU of this program and of the
// sound server over 4 devices while peaks are polled 10 times a second and
// while idle. Prints its figures.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "audio/audio_state.h"
#include "testing/peers/pulse_server.h"
#include "testing/wait.h"

namespace {

using namespace vantore;
using namespace std::chrono_literals;

// One instance serves all the benchmarks here. Members are destroyed in reverse order, so this
// reference to the audio state is released before the server it talks to.
struct Rig {
    std::unique_ptr<testing::PulseServer> server;
    std::shared_ptr<AudioState> audio;
    // Module ids as pactl printed them, kept as text because they are handed back to
    // `unload-module` unchanged.
    std::vector<std::string> extra_modules;
};

// Builds the daemon and the audio state on the first call and returns the same objects afterwards,
// so changes carry over from one benchmark to the next. BM_CpuMeteringAndIdle removes devices and
// is therefore registered last: BM_AudioPeaks waits for all 8.
Rig& rig()
{
    static Rig r = [] {
        Rig out;
        std::string error;
        out.server = testing::PulseServer::start(&error);
        if (!out.server) {
            std::fprintf(stderr, "no sound server: %s\n", error.c_str());
            std::exit(1);
        }
        // sink_a, sink_b, mic_a and five more: 8 devices.
        for (const char* args : {"module-null-sink sink_name=sink_c", "module-null-sink sink_name=sink_d",
                                 "module-null-sink sink_name=sink_e", "module-null-source source_name=mic_b",
                                 "module-null-source source_name=mic_c"}) {
            // pactl takes its arguments as separate words, so "module-null-sink sink_name=sink_c"
            // becomes `load-module`, `module-null-sink`, `sink_name=sink_c`.
            std::istringstream words(args);
            std::vector<std::string> argv{"load-module"};
            for (std::string w; words >> w;) {
                argv.push_back(w);
            }
            auto loaded = out.server->pactl(argv);
            // `load-module` prints the new module's id and a newline; only the text before the
            // newline is kept. Without a newline, `find` gives npos and the whole text is kept.
            out.extra_modules.push_back(loaded.text.substr(0, loaded.text.find('\n')));
        }
        out.audio = AudioState::create(EventBus::create(), AudioState::Options{out.server->address()});
        // Waiting here keeps the first listing out of the benchmarks' timings.
        out.audio->wait_first_listing();
        return out;
    }();
    return r;
}

void BM_AudioList(benchmark::State& state)
{
    auto& r = rig();
    std::size_t devices = 0;
    for (auto _ : state) {
        auto listing = r.audio->list();
        devices = listing.devices.size();
        benchmark::DoNotOptimize(listing);
    }
    state.counters["devices"] = static_cast<double>(devices);
}
// Real time is used because part of the work happens in the sound server, which this thread's CPU
// time would not show.
BENCHMARK(BM_AudioList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AudioSetVolume(benchmark::State& state)
{
    auto& r = rig();
    bool up = false;
    for (auto _ : state) {
        up = !up;
        // Alternating 0.6 and 0.3 makes each call a real change instead of setting the volume the
        // sink already has.
        auto done = r.audio->set_device("sink_b", up ? 0.6f : 0.3f, std::nullopt);
        if (!done) {
            state.SkipWithError(done.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_AudioSetVolume)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AudioPeaks(benchmark::State& state)
{
    auto& r = rig();
    // Asks for peaks until all 8 devices have one, for up to 5 s, so that opening the meters is
    // not part of the timed loop.
    testing::wait_until([&] { return r.audio->peaks().size() == 8; }, 5s, 50ms);
    for (auto _ : state) {
        auto peaks = r.audio->peaks();
        benchmark::DoNotOptimize(peaks);
    }
    state.counters["meters"] = static_cast<double>(r.audio->open_meters());
}
BENCHMARK(BM_AudioPeaks)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PactlListSinks(benchmark::State& state)
{
    auto& r = rig();
    for (auto _ : state) {
        // This lists sinks only, while BM_AudioList also returns the inputs, so the two do not
        // cover the same number of devices.
        auto out = r.server->pactl({"list", "sinks"});
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PactlListSinks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PactlSetSinkVolume(benchmark::State& state)
{
    auto& r = rig();
    bool up = false;
    for (auto _ : state) {
        up = !up;
        // Same sink and same two levels as BM_AudioSetVolume, so the two times can be compared.
        auto out = r.server->pactl({"set-sink-volume", "sink_b", up ? "60%" : "30%"});
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PactlSetSinkVolume)->Unit(benchmark::kMillisecond)->UseRealTime();

// Clock ticks of user and system time of a process.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The second field is the process name in parentheses and may itself hold spaces or ')'.
    // Cutting after the last ')' and its space makes the next word field 3.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    // `i` is the field's number in the stat line: 14 is user time and 15 is system time, both in
    // clock ticks.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stod(field);
        } else if (i == 15) {
            stime = std::stod(field);
        }
    }
    // With 100 ticks a second, 200 user and 50 system ticks give 2.5 s.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Over 4 devices: 10 s polling peaks 10 times a second, then 10 s idle
// after the meters have closed.
void BM_CpuMeteringAndIdle(benchmark::State& state)
{
    auto& r = rig();
    // Drops the five modules added by rig(), which leaves sink_a, sink_b and mic_a: the 3 devices
    // waited for below.
    for (const auto& module : r.extra_modules) {
        r.server->pactl({"unload-module", module});
    }
    r.extra_modules.clear();
    testing::wait_until([&] { return r.audio->list().devices.size() == 3; }, 5s, 50ms);
    // sink_a, sink_b, mic_a and one more input: 4 devices.
    auto loaded = r.server->pactl({"load-module", "module-null-source", "source_name=mic_d"});
    r.extra_modules.push_back(loaded.text.substr(0, loaded.text.find('\n')));
    r.audio->list();
    testing::wait_until([&] { return r.audio->peaks().size() == 4; }, 5s, 50ms);

    const auto span = std::chrono::seconds(state.range(0));
    double self_metering = 0, server_metering = 0, self_idle = 0, server_idle = 0;
    std::size_t meters = 0;
    for (auto _ : state) {
        double self0 = cpu_seconds(getpid());
        double server0 = cpu_seconds(r.server->pid());
        auto until = std::chrono::steady_clock::now() + span;
        // Roughly 100 polls in a 10 s span, slightly fewer because each call's own time adds to
        // the 100 ms sleep.
        while (std::chrono::steady_clock::now() < until) {
            benchmark::DoNotOptimize(r.audio->peaks());
            std::this_thread::sleep_for(100ms);
        }
        // Read straight after the last poll, before the meters get time to close.
        meters = r.audio->open_meters();
        self_metering = cpu_seconds(getpid()) - self0;
        server_metering = cpu_seconds(r.server->pid()) - server0;

        // Nothing asks for peaks any more, so the meters can close. The idle baselines are taken
        // only after this wait, which keeps the closing work out of the idle figures.
        testing::wait_until([&] { return r.audio->open_meters() == 0; }, 5s, 100ms);
        double self1 = cpu_seconds(getpid());
        double server1 = cpu_seconds(r.server->pid());
        std::this_thread::sleep_for(span);
        self_idle = cpu_seconds(getpid()) - self1;
        server_idle = cpu_seconds(r.server->pid()) - server1;
    }
    double seconds = static_cast<double>(span.count());
    state.counters["meters"] = static_cast<double>(meters);
    // Percent of one core: 0.25 s of CPU over a 10 s span is 2.5.
    state.counters["program_pct_metering"] = 100.0 * self_metering / seconds;
    state.counters["server_pct_metering"] = 100.0 * server_metering / seconds;
    state.counters["program_pct_idle"] = 100.0 * self_idle / seconds;
    state.counters["server_pct_idle"] = 100.0 * server_idle / seconds;
}
// The argument is the length of each span in seconds, so one pass takes over 20 s. The iteration
// count is fixed at one to keep the library from repeating it.
BENCHMARK(BM_CpuMeteringAndIdle)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
