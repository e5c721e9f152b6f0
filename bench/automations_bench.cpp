// What automations cost and how fast they react, with a real OBS under Xvfb
// sending audio meters (about 20 `obs.meters` a second) and one
// `system.sample` a second published here:
//  1. this process's CPU (% of one core, one minute each) with no automations
//     and with 50 enabled ones of mixed triggers that never fire;
//  2. the engine's time per event with the automations kept in memory, and
//     what reading and parsing the table for every event would add;
//  3. OBS switches to "Scene B" → an automation mutes "Tone": median and p99
//     from the switch request to OBS reporting the mute, against the same
//     reaction scripted with obs-websocket-js when VANTORE_OBSWS_SCRIPT names
//     bench/obs_react.mjs with its packages installed (bench/automations_bench.sh).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/state/core.h"
#include "automation/automation.h"
#include "automation/automation_engine.h"
#include "core/runtime.h"
#include "obs/obs_client.h"
#include "obs/obs_connection.h"
#include "platform/child_process.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/peers/obs_studio.h"
#include "testing/temp_dir.h"

using namespace vantore;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

// Returns user plus system time in seconds from a stat file. The same layout serves a whole
// process (`/proc/self/stat`) and a single thread (`/proc/self/task/<id>/stat`), and both are read
// here.
double cpu_seconds(const std::string& stat_path)
{
    std::ifstream stat(stat_path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // An unreadable file gives 0. Without this check `rfind` would return npos, npos + 2 would
    // wrap to 1, and `substr` would throw on the empty text.
    if (text.empty()) {
        return 0.0;
    }
    // The name in parentheses can contain spaces, so counting starts after the last ')', where the
    // next word is field 3.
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

// The stat file of this process's thread of that name.
std::string thread_stat(const std::string& name)
{
    // Each entry is the directory of one thread, and its `comm` file holds the thread's name.
    // Linux cuts names to 15 characters, so a longer name would not match here.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string got;
        std::getline(comm, got);
        if (got == name) {
            return (task.path() / "stat").string();
        }
    }
    // With no match the path is empty, and cpu_seconds() then answers 0.
    return {};
}

// A `system.sample` payload whose load stays far below the 95 that the threshold triggers of
// fifty() ask for.
json sample(double cpu)
{
    return json{{"cpu", cpu}, {"ram_pct", 41.0}, {"gpu", nullptr}, {"vram_pct", nullptr}};
}

// 50 enabled automations whose triggers the bench's events never fire.
std::vector<json> fifty()
{
    // Picked by `i % 10`, so each kind is used by five of the 50 automations.
    const char* kinds[] = {"obs.stream.started", "obs.record.stopped", "obs.scene.changed", "audio.device.connected",
                           "system.threshold",   "clip.created",       "chat.spike",        "obs.disconnected",
                           "obs.connected",      "vantore.started"};
    std::vector<json> out;
    for (int i = 0; i < 50; ++i) {
        std::string kind = kinds[i % 10];
        json params = json::object();
        if (kind == "system.threshold") {
            // This kind has index 4, so it comes up at i = 4, 14, 24, 34 and 44. Of these, 4, 24
            // and 44 watch "cpu", while 14 and 34 watch "ram".
            params = {{"metric", i % 20 == 4 ? "cpu" : "ram"}, {"above", 95}, {"for_s", 10}};
        } else if (kind == "obs.scene.changed") {
            params = {{"scene", "Never shown"}};
        } else if (kind == "audio.device.connected") {
            params = {{"name_contains", "nothing"}};
        }
        // The additional braces around the condition and the action make each a JSON array with
        // one object in it.
        out.push_back({{"id", "auto_bench_" + std::to_string(i)},
                       {"name", "Bench " + std::to_string(i)},
                       {"trigger", {{"kind", kind}, {"params", params}}},
                       {"conditions", {{{"kind", "is_live"}, {"params", {{"value", true}}}}}},
                       {"actions", {{{"kind", "notify"}, {"params", {{"title", "never"}}}}}}});
    }
    return out;
}

// The member order matters on destruction, which runs from the bottom up: the runtime goes first,
// then the references to the core and the store, and the directory holding the database file last.
struct Rig {
    testing::TempDir dir;
    std::shared_ptr<Store> db;
    std::shared_ptr<Core> core;
    std::unique_ptr<Runtime> runtime;
};

std::unique_ptr<Rig> make_rig()
{
    auto rig = std::make_unique<Rig>();
    rig->db = *Store::open(rig->dir / "vantore.db");
    rig->core = Core::create(rig->db, std::make_unique<testing::MemorySecrets>(std::map<std::string, std::string>{}),
                             [](const std::string&) { return ok(); });
    rig->runtime = Runtime::start();
    // The core gets a plain pointer; the rig keeps ownership of the runtime. The runtime is
    // attached before the engine is started on its executor.
    rig->core->attach_runtime(rig->runtime.get());
    rig->core->automations()->start(rig->runtime->executor());
    return rig;
}

void store_automations(Rig& rig, const std::vector<json>& list)
{
    for (const auto& a : list) {
        // A failed save is reported and skipped, so the run goes on with fewer automations.
        if (!save_automation(*rig.db, a)) {
            std::fprintf(stderr, "could not store %s\n", a["id"].get<std::string>().c_str());
        }
    }
    // The rows were written straight to the store while the engine works from its copy in memory,
    // so it has to be told. Once after the whole list is enough.
    rig.core->automations()->automations_changed();
}

// 2. Engine time per event, without OBS: paced bursts well inside the bus.
void per_event(std::size_t count)
{
    auto rig = make_rig();
    store_automations(*rig, fifty());
    // Gives the engine time to take in the new automations before the baseline is read, so that
    // loading them is not charged to the events.
    std::this_thread::sleep_for(200ms);
    // Measures the engine's thread alone, which leaves out the cost of publishing from this one.
    std::string stat = thread_stat("automations");
    json meters = json{{"inputs", json::array({{{"inputName", "Tone"}, {"inputLevelsMul", {{0.1, 0.1, 0.1}}}}})}};
    double before = cpu_seconds(stat);
    for (std::size_t i = 0; i < count; ++i) {
        // One event in 20 is a sample: 200,000 events are 10,000 samples and 190,000 meters, close
        // to the mix a running OBS produces.
        publish_event(rig->core->events, i % 20 == 0 ? "system.sample" : "obs.meters",
                      i % 20 == 0 ? sample(30) : meters);
        // A 2 ms pause after each 256 events lets the engine catch up, so the publisher does not
        // outrun the bus.
        if (i % 256 == 255) {
            std::this_thread::sleep_for(2ms);
        }
    }
    // Lets the engine work through the events still queued, whose CPU time belongs in the figure.
    std::this_thread::sleep_for(500ms);
    double used = cpu_seconds(stat) - before;

    auto begun = Steady::now();
    const int reads = 2000;
    std::size_t kept = 0;
    for (int i = 0; i < reads; ++i) {
        // A failed read counts as no automations, which would show as an average below 50 in the
        // line printed below.
        kept += read_stored_automations(*rig->db).value_or(std::vector<Automation>()).size();
    }
    double read_us = std::chrono::duration<double, std::micro>(Steady::now() - begun).count() / reads;
    // For example, 0.4 s of engine CPU over 200,000 events is 2 µs per event.
    std::printf("engine_us_per_event_kept=%.3f (50 automations, %zu events, engine thread CPU %.3f s)\n",
                used * 1e6 / static_cast<double>(count), count, used);
    std::printf("read_and_parse_us_per_event=%.1f (the table read for every event: %zu automations per read)\n",
                read_us, kept / reads);
    rig->core->automations()->stop();
}

// 1. CPU of this process with a real OBS sending meters.
void cpu_with_obs(testing::ObsStudio& obs)
{
    auto rig = make_rig();
    rig->core->obs->set_config(ObsConfig{"127.0.0.1", obs.port(), true});
    rig->core->obs->set_password(obs.password());
    // Set by hand because this run needs `obs.meters` events; reaction() reads only mute events
    // and leaves it alone.
    rig->core->obs->meter_listeners = 1;
    start_obs_connection_task(*rig->runtime, rig->core->obs);
    // Polls for up to 30 s (300 times 100 ms), then goes on whatever the status is.
    for (int i = 0; i < 300 && rig->core->obs->status() != "connected"; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    auto rx = rig->core->events.subscribe();
    std::atomic<bool> stop{false};
    std::atomic<long> meters{0};
    // Counts the meter events on a thread of its own. The 100 ms timeout lets it notice `stop`
    // even when no events arrive. Its CPU time is part of both minutes, so it largely cancels out
    // in the difference.
    std::thread counter([&] {
        while (!stop) {
            auto got = rx.recv_for(100ms);
            if (auto* e = std::get_if<EventPtr>(&got); e && (*e)->kind == "obs.meters") {
                ++meters;
            }
        }
    });
    // Runs one measured minute after 5 s of settling and returns the CPU use in percent of one
    // core. `/proc/self/stat` covers all threads of the process, not just the engine's.
    auto minute = [&](const char* what) {
        std::this_thread::sleep_for(5s);
        long m0 = meters;
        double c0 = cpu_seconds("/proc/self/stat");
        auto t0 = Steady::now();
        for (int s = 0; s < 60; ++s) {
            publish_event(rig->core->events, "system.sample", sample(20 + s % 10));
            std::this_thread::sleep_for(1s);
        }
        // The elapsed time is measured because 60 sleeps of 1 s plus the publishing take a little
        // more than 60 s.
        double wall = std::chrono::duration<double>(Steady::now() - t0).count();
        double pct = 100.0 * (cpu_seconds("/proc/self/stat") - c0) / wall;
        std::printf("cpu_pct_of_core_%s=%.3f (obs.meters %.1f/s)\n", what, pct,
                    static_cast<double>(meters - m0) / wall);
        std::fflush(stdout);
        return pct;
    };
    // The minute without automations has to come first, since nothing removes them from the store
    // once they are saved.
    double none = minute("no_automations");
    store_automations(*rig, fifty());
    double with = minute("50_automations");
    std::printf("cpu_pct_difference=%.3f (target under 0.5)\n", with - none);
    // The thread uses `rx`, `stop` and `meters` by reference, so it must be joined before they go
    // out of scope.
    stop = true;
    counter.join();
    rig->core->automations()->stop();
}

template <typename T>
T on(Runtime& runtime, asio::awaitable<T> work)
{
    // Runs the coroutine on the runtime's executor and blocks the caller until it ends; `get` also
    // rethrows an exception from it. Call it from outside the executor's threads, as blocking one
    // of those could hold up the very work being waited for.
    return asio::co_spawn(runtime.executor(), std::move(work), asio::use_future).get();
}

// Times from asking OBS for Scene B to OBS reporting Tone muted.
std::vector<double> reaction_times(Rig& rig, int rounds)
{
    auto rx = rig.core->events.subscribe();
    std::vector<double> out;
    for (int i = 0; i < rounds; ++i) {
        // Each round starts from the same state, Tone audible and Scene A showing, so that the
        // switch to Scene B is a real change and the mute gets reported again.
        on(*rig.runtime, rig.core->obs_request("SetInputMute", json{{"inputName", "Tone"}, {"inputMuted", false}}));
        on(*rig.runtime, rig.core->obs_request("SetCurrentProgramScene", json{{"sceneName", "Scene A"}}));
        // Past the automation's cooldown of 2 s, with the events above read.
        std::this_thread::sleep_for(2100ms);
        // Empties the subscription until nothing is waiting, so an event left from the reset or an
        // earlier round cannot end this one.
        while (!std::holds_alternative<TimedOut>(rx.try_recv())) {}
        // The clock starts before the request is sent, so its round trip to OBS is part of the
        // measured time.
        auto t0 = Steady::now();
        on(*rig.runtime, rig.core->obs_request("SetCurrentProgramScene", json{{"sceneName", "Scene B"}}));
        bool seen = false;
        while (!seen && Steady::now() - t0 < 10s) {
            auto got = rx.recv_for(50ms);
            if (auto* e = std::get_if<EventPtr>(&got); e && (*e)->kind == "obs.input.mute") {
                // Both the input and the muted state must match; a report that Tone was unmuted
                // does not count.
                seen = (*e)->data.value("input", "") == "Tone" && (*e)->data.value("muted", false);
            }
        }
        // A round without a reaction within 10 s is left out, so the result can be shorter than
        // `rounds`; print_times() shows both counts.
        if (seen) {
            out.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        }
    }
    // print_times() picks its percentiles by position and needs ascending order.
    std::sort(out.begin(), out.end());
    return out;
}

void print_times(const char* what, const std::vector<double>& t, int rounds)
{
    if (t.empty()) {
        std::printf("%s: no reaction seen in %d rounds\n", what, rounds);
        return;
    }
    // With 30 times, 0.5 picks index 15 and 0.99 gives 29.7, cut to 29, so the p99 is then the
    // slowest round. The `min` keeps the index in range for q = 1.
    auto at = [&](double q) {
        return t[std::min(t.size() - 1, static_cast<std::size_t>(q * static_cast<double>(t.size())))];
    };
    std::printf("%s_ms median=%.2f p99=%.2f (%zu of %d rounds)\n", what, at(0.5), at(0.99), t.size(), rounds);
    std::fflush(stdout);
}

// 3. Reaction latency, ours and the scripted baseline's.
void reaction(testing::ObsStudio& obs, int rounds)
{
    auto rig = make_rig();
    rig->core->obs->set_config(ObsConfig{"127.0.0.1", obs.port(), true});
    rig->core->obs->set_password(obs.password());
    start_obs_connection_task(*rig->runtime, rig->core->obs);
    for (int i = 0; i < 300 && rig->core->obs->status() != "connected"; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    const char* script = std::getenv("VANTORE_OBSWS_SCRIPT");
    // The scripted baseline is optional: an unset or empty variable skips it.
    if (script != nullptr && *script != '\0') {
        SpawnOptions options;
        options.program = "node";
        options.args = {script, std::to_string(obs.port()), obs.password()};
        auto child = ChildProcess::spawn(options);
        if (!child) {
            std::printf("baseline: %s\n", child.error().message.c_str());
        } else {
            // Gives the script time to start and connect to OBS before the first round.
            std::this_thread::sleep_for(3s);
            print_times("baseline_obs_websocket_js", reaction_times(*rig, rounds), rounds);
            (*child)->terminate();
        }
    }
    // Stored only after the baseline has run and its script was told to stop, because either one
    // mutes Tone on Scene B and the times could not be told apart. The 2 s cooldown is what the
    // 2.1 s pause in reaction_times() outlasts.
    store_automations(*rig, {json{{"id", "auto_mute_b"},
                                  {"name", "Mute on B"},
                                  {"trigger", {{"kind", "obs.scene.changed"}, {"params", {{"scene", "Scene B"}}}}},
                                  {"actions", {{{"kind", "obs.mute_input"}, {"params", {{"input", "Tone"}}}}}},
                                  {"cooldown_s", 2}}});
    print_times("automation", reaction_times(*rig, rounds), rounds);
    rig->core->automations()->stop();
}

}  // namespace

int main()
{
    // Needs no OBS, so its figures are printed even if OBS then fails to start.
    per_event(200000);
    std::string error;
    auto obs = testing::ObsStudio::start("bench-Pa55word", &error);
    if (!obs) {
        std::printf("OBS did not start: %s\n", error.c_str());
        return 1;
    }
    // Both remaining parts use the same OBS process, one after the other, each with a fresh rig
    // and connection.
    cpu_with_obs(*obs);
    reaction(*obs, 30);
    return 0;
}
