// How long connecting to OBS takes over a slow line: a real OBS under Xvfb,
// our client reaching it through a line that holds every byte a while each
// way (0, 100 and 300 ms), timed from the start of the connection task to
// "connected", which comes once the mirror's first refresh is in.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "core/runtime.h"
#include "obs/obs_client.h"
#include "obs/obs_connection.h"
#include "testing/delayed_link.h"
#include "testing/peers/obs_studio.h"

using namespace vantore;
using namespace std::chrono_literals;

namespace {

void BM_ObsConnectOverASlowLine(benchmark::State& state)
{
    const std::chrono::milliseconds each_way(state.range(0));
    std::string error;
    static auto obs = testing::ObsStudio::start("bench-Pa55word", &error);
    if (!obs) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto link = testing::DelayedLink::start(obs->port(), each_way);
    for (auto _ : state) {
        auto client = std::make_shared<ObsClient>(EventBus::create(), ObsConfig{"127.0.0.1", link->port(), true},
                                                  obs->password());
        auto runtime = Runtime::start();
        auto begun = std::chrono::steady_clock::now();
        runtime->spawn(run_obs_connection(client));
        while (client->status() != "connected" && std::chrono::steady_clock::now() - begun < 60s) {
            std::this_thread::sleep_for(5ms);
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        state.counters["connect_s"] = seconds;
        state.counters["requests"] = static_cast<double>(client->requests_sent());
        state.counters["inputs"] = static_cast<double>(client->state_snapshot().inputs.size());
        runtime->stop();
    }
}

}  // namespace

BENCHMARK(BM_ObsConnectOverASlowLine)->Arg(0)->Arg(100)->Arg(300)->Iterations(1)->UseRealTime();
