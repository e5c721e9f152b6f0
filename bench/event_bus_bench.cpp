// Cost of publish_event with subscribers that keep reading on their own
// threads, as the bridge, the rules task and the automation engine do.
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/event_bus.h"

using namespace vantore;

// Each run starts one reader thread per subscriber, then times only the publish calls, so starting
// and joining threads stays out of the result. The readers share a stop flag and a counter with
// this function by reference. They must therefore be joined before it returns.
static void BM_PublishEvent(benchmark::State& state)
{
    const auto subscribers = static_cast<int>(state.range(0));
    auto bus = EventBus::create();
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < subscribers; ++i) {
        // The subscription is made here on the publishing thread, before the first event, so a
        // slow thread start can't miss any.
        readers.emplace_back([&, rx = bus.subscribe()]() mutable {
            while (!stop.load(std::memory_order_relaxed)) {
                auto r = rx.recv_for(std::chrono::milliseconds(10));
                if (std::holds_alternative<EventPtr>(r)) {
                    received.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    const json payload = {{"cpu", 12.5}, {"ram_used", 8123456789}, {"gpu", nullptr}};
    for (auto _ : state) {
        publish_event(bus, "system.sample", payload);
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    // Events still queued once the stop flag is seen go uncounted.
    state.counters["delivered_per_event"] =
        static_cast<double>(received.load()) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishEvent)->Arg(0)->Arg(1)->Arg(8)->UseRealTime();
