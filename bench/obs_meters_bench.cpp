// The program's own CPU use while OBS sends audio meters (about 20 events a
// second) and while it doesn't: a real OBS under Xvfb, our client connected,
// one minute each, CPU time of this whole process from /proc/self/stat.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/runtime.h"
#include "obs/obs_client.h"
#include "obs/obs_connection.h"
#include "testing/peers/obs_studio.h"

using namespace vantore;
using namespace std::chrono_literals;

namespace {

// utime + stime of this process, in seconds.
double process_cpu_seconds()
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_ObsClientCpu(benchmark::State& state)
{
    bool meters = state.range(0) != 0;
    std::string error;
    auto obs = testing::ObsStudio::start("bench-Pa55word", &error);
    if (!obs) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto bus = EventBus::create();
    auto rx = bus.subscribe();  // a subscriber, as the event bridge is
    auto client = std::make_shared<ObsClient>(bus, ObsConfig{"127.0.0.1", obs->port(), true}, obs->password());
    client->meter_listeners = meters ? 1 : 0;
    auto runtime = Runtime::start();
    runtime->spawn(run_obs_connection(client));
    for (int i = 0; i < 300 && client->status() != "connected"; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> events{0};
    std::thread reader([&] {
        while (!stop) {
            if (std::holds_alternative<EventPtr>(rx.recv_for(100ms))) {
                ++events;
            }
        }
    });
    for (auto _ : state) {
        events = 0;
        double before = process_cpu_seconds();
        std::this_thread::sleep_for(60s);
        double used = process_cpu_seconds() - before;
        state.counters["cpu_percent_of_a_core"] = used / 60.0 * 100.0;
        state.counters["events_per_s"] = static_cast<double>(events.load()) / 60.0;
    }
    stop = true;
    reader.join();
    runtime->stop();
}

}  // namespace

BENCHMARK(BM_ObsClientCpu)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
