// What the page pays for a command: `snapshot`, which runs after nearly every
// event and every 5 s, and the round trip of a small synchronous command
// (payload text in, reply text out) through the dispatcher. Each call is timed
// on its own so that the median and the 99th percentile can be printed.
// Then the window thread's longest stall while `multistream_save` and
// `obs_configure` wait on a slow keyring (the goal: under one frame, 16 ms).
// The same while the Profiles page lists and previews a profile of 1,000 or
// 20,000 sources. Last, the longest wait of a healthy area's call while every other area's
// peer stalls at once (keyring 3 s a call, the sound server stopped, an OBS
// that never answers).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>

#include <future>

#include <benchmark/benchmark.h>

#include "app/state/core.h"
#include "commands/dispatcher.h"
#include "core/runtime.h"
#include "obs/obs_client.h"
#include "obs/obs_connection.h"
#include "platform/autostart.h"
#include "platform/secrets.h"
#include "profiles/profile.h"
#include "store/store.h"
#include "testing/peers/fake_obs_server.h"
#include "testing/peers/pulse_server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

using namespace vantore;

namespace {

// A keyring that keeps nothing; with a delay, each call takes as long as a
// keyring that waits on its daemon.
class MemorySecrets final : public SecretStore {
public:
    explicit MemorySecrets(std::chrono::milliseconds delay = {}) : m_delay(delay) {}
    std::optional<std::string> get_secret(std::string_view) override
    {
        std::this_thread::sleep_for(m_delay);
        return std::nullopt;
    }
    Result<void> set_secret(std::string_view, std::string_view) override
    {
        std::this_thread::sleep_for(m_delay);
        return ok();
    }
    void delete_secret(std::string_view) override { std::this_thread::sleep_for(m_delay); }

private:
    std::chrono::milliseconds m_delay;
};

class BenchApp final : public AppHandle {
public:
    std::string package_version() const override { return "0.2.1"; }
    Result<Autostart*> autostart() const override { return fail("Start at log-in isn't available."); }
    std::shared_ptr<Core> core() const override { return m_core; }
    std::shared_ptr<Core> m_core;
};

// A Core holding what a streamer's installation holds after a while.
struct Installation {
    testing::TempDir dir;
    std::shared_ptr<Core> core;
    std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();
    std::unique_ptr<Runtime> runtime = Runtime::start(Runtime::Options{2, 1});
    std::unique_ptr<CommandDispatcher> dispatcher;

    explicit Installation(std::chrono::milliseconds keyring_delay = {})
    {
        auto store = Store::open_in(dir.path());
        if (!store) {
            std::abort();
        }
        auto db = *store;
        for (int i = 0; i < 100; ++i) {
            auto id = db->add_notification(1'700'000'000.0 + i, "stream", "normal", "You're live",
                                           "Streaming to 3 destinations");
            if (id && i % 3 == 0) {
                (void)db->mark_notification_read(*id);
            }
        }
        for (int i = 0; i < 20; ++i) {
            std::string id = "app_" + std::to_string(100000000000 + i);
            (void)db->put_record("apps", id, i,
                                 json{{"id", id},
                                      {"name", "App " + std::to_string(i)},
                                      {"path", "/usr/bin/app" + std::to_string(i)},
                                      {"args", ""},
                                      {"cwd", ""},
                                      {"icon", ""},
                                      {"category", "stream"},
                                      {"auto_start", i % 4 == 0},
                                      {"sort", i}});
        }
        for (int i = 0; i < 10; ++i) {
            std::string id = "auto_" + std::to_string(100000000000 + i);
            (void)db->put_record("automations", id, i,
                                 json{{"id", id},
                                      {"name", "Rule " + std::to_string(i)},
                                      {"enabled", true},
                                      {"trigger", {{"kind", "obs.stream.started"}}},
                                      {"actions", json::array({{{"kind", "notify"}, {"title", "Live"}}})}});
        }
        core = Core::create(db, std::make_unique<MemorySecrets>(keyring_delay), [](const auto&) { return ok(); });
        for (int i = 0; i < 50; ++i) {
            core->link->push_chat(json{{"id", "msg" + std::to_string(i)},
                                       {"platform", "twitch"},
                                       {"text", "hello from chat, message number " + std::to_string(i)},
                                       {"user", {{"name", "viewer" + std::to_string(i)}, {"color", "#ff8800"}}}});
        }
        core->set_active_profile("prof_0123456789ab");
        app->m_core = core;
        dispatcher = std::make_unique<CommandDispatcher>(*runtime);
    }
};

struct Reply {
    bool ok = false;
    std::string text;
};

void report_percentiles(benchmark::State& state, std::vector<double>& samples_us)
{
    if (samples_us.empty()) {
        return;
    }
    std::sort(samples_us.begin(), samples_us.end());
    auto at = [&](double q) {
        return samples_us[static_cast<std::size_t>(q * static_cast<double>(samples_us.size() - 1))];
    };
    state.counters["median_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

// One call through the shell's way in: payload text parsed, dispatched,
// answered with reply text.
template <typename Body>
void timed_calls(benchmark::State& state, const char* name, const char* payload_text, Body check)
{
    Installation inst;
    std::vector<double> samples;
    samples.reserve(1 << 16);
    Reply reply;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        CommandCall call{name, json::parse(payload_text), ReplyChannel([&reply](bool ok, std::string text) {
                             reply = {ok, std::move(text)};
                         }),
                         inst.app};
        inst.dispatcher->invoke(std::move(call));
        benchmark::DoNotOptimize(reply.text.data());
        auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (!check(reply)) {
        state.SkipWithError("the command did not answer as expected");
    }
    state.counters["reply_bytes"] = static_cast<double>(reply.text.size());
    report_percentiles(state, samples);
}

void BM_Snapshot(benchmark::State& state)
{
    timed_calls(state, "snapshot", "{}",
                [](const Reply& r) { return r.ok && r.text.find("\"unread\":66") != std::string::npos; });
}

void BM_SmallCommandRoundTrip(benchmark::State& state)
{
    timed_calls(state, "settings_get", R"({"key":"close_to_tray"})",
                [](const Reply& r) { return r.ok && r.text == "null"; });
}

// The one database query of `snapshot`, on its own: the newest 200
// notifications, read to count the unread ones.
void BM_SnapshotNotificationQuery(benchmark::State& state)
{
    Installation inst;
    std::vector<double> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto rows = inst.core->db->list_notifications(200);
        benchmark::DoNotOptimize(rows);
        auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    report_percentiles(state, samples);
}

// The benchmark's thread stands in for the window thread: it hands the slow
// command over, then goes on serving page calls one frame (1 ms) apart until
// the slow command has answered. The stall is the longest time any one
// dispatch held the thread.
struct Stall {
    double longest_ms = 0.0;
    double answered_ms = 0.0;
    int frames = 0;
    bool ok = true;
};

Stall window_stall(Installation& inst, const char* name, const json& payload)
{
    Stall out;
    auto time_one = [&](CommandCall call) {
        auto start = std::chrono::steady_clock::now();
        inst.dispatcher->invoke(std::move(call));
        auto held = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        out.longest_ms = std::max(out.longest_ms, held);
    };
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto ok = std::make_shared<std::atomic<bool>>(false);
    auto start = std::chrono::steady_clock::now();
    time_one(CommandCall{name, payload, ReplyChannel([done, ok](bool good, std::string) {
                             ok->store(good);
                             done->store(true);
                         }),
                         inst.app});
    while (!done->load()) {
        time_one(CommandCall{"settings_get", json{{"key", "ui"}}, ReplyChannel([](bool, std::string) {}), inst.app});
        ++out.frames;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out.answered_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out.ok = ok->load();
    return out;
}

void window_stall(benchmark::State& state, const char* name, const char* payload_text)
{
    constexpr auto KEYRING_DELAY = std::chrono::milliseconds(500);
    Installation inst(KEYRING_DELAY);
    Stall stall;
    double longest_ms = 0.0;
    for (auto _ : state) {
        stall = window_stall(inst, name, json::parse(payload_text));
        longest_ms = std::max(longest_ms, stall.longest_ms);
        if (!stall.ok) {
            state.SkipWithError("the command did not succeed");
        }
    }
    state.counters["keyring_ms"] = static_cast<double>(KEYRING_DELAY.count());
    state.counters["answered_ms"] = stall.answered_ms;
    state.counters["frames_served"] = stall.frames;
    state.counters["longest_stall_ms"] = longest_ms;
}

void BM_WindowStallMultistreamSave(benchmark::State& state)
{
    window_stall(state, "multistream_save",
                 R"({"config":{"enabled":false,"destinations":[{"id":"a","platform":"custom","name":"N",)"
                 R"("server":"rtmp://h/app","enabled":true}]},"keys":{"a":"k1"}})");
}

void BM_WindowStallObsConfigure(benchmark::State& state)
{
    window_stall(state, "obs_configure", R"({"host":"127.0.0.1","port":4455,"autoConnect":false,"password":"pw"})");
}

// The Profiles page with one big profile among twenty small ones: the
// window thread's longest hold while `profiles_list` and a preview
// (`profile_plan`) of the big one are answered, for a profile of
// `state.range(0)` sources. `stored_kib` is the size of its stored text.
void BM_WindowStallBigProfile(benchmark::State& state)
{
    Installation inst;
    const auto count = state.range(0);
    json sources = json::array();
    for (std::int64_t i = 0; i < count; ++i) {
        sources.push_back(json{{"scene", "Scene " + std::to_string(i % 40)},
                               {"source", "Camera overlay " + std::to_string(i)},
                               {"visible", i % 2 == 0}});
    }
    json big = {{"name", "Everything"}, {"scene", "Scene 1"}, {"sources", std::move(sources)}};
    for (int i = 0; i < 20; ++i) {
        json small = {{"name", "Profile " + std::to_string(i)}, {"scene", "Scene 1"}};
        if (!save_profile(*inst.core->db, small)) {
            state.SkipWithError("a small profile wasn't saved");
            return;
        }
    }
    auto saved = save_profile(*inst.core->db, big);
    if (!saved) {
        state.SkipWithError("the big profile wasn't saved");
        return;
    }
    auto text = inst.core->db->get_record_text(PROFILES_TABLE, saved->id);
    double stored_kib = text && *text ? static_cast<double>((*text)->size()) / 1024.0 : 0.0;
    Stall list;
    Stall plan;
    double list_longest = 0.0;
    double plan_longest = 0.0;
    for (auto _ : state) {
        list = window_stall(inst, "profiles_list", json::object());
        plan = window_stall(inst, "profile_plan", json{{"id", saved->id}});
        list_longest = std::max(list_longest, list.longest_ms);
        plan_longest = std::max(plan_longest, plan.longest_ms);
        if (!list.ok || !plan.ok) {
            state.SkipWithError("the Profiles page's call did not succeed");
        }
    }
    state.counters["stored_kib"] = stored_kib;
    state.counters["list_stall_ms"] = list_longest;
    state.counters["list_answered_ms"] = list.answered_ms;
    state.counters["plan_stall_ms"] = plan_longest;
    state.counters["plan_answered_ms"] = plan.answered_ms;
}

// How long one call takes from the hand-over to its answer, in ms.
double answer_ms(CommandDispatcher& dispatcher, const std::shared_ptr<BenchApp>& app, const char* name, json payload)
{
    auto answered = std::make_shared<std::promise<void>>();
    auto future = answered->get_future();
    auto start = std::chrono::steady_clock::now();
    dispatcher.invoke(CommandCall{name, std::move(payload),
                                  ReplyChannel([answered](bool, std::string) { answered->set_value(); }), app});
    future.wait();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Every stalled area's calls are handed over at once; then, until all have
// answered, the benchmark calls healthy areas one frame (1 ms) apart: the
// launcher's `apps_list` and `settings_set` (each on its own lane) and
// `settings_get` (the window thread). Their longest wait is the figure.
void BM_HealthyCallWhileOthersStall(benchmark::State& state)
{
    constexpr auto KEYRING_DELAY = std::chrono::milliseconds(3000);
    std::string error;
    auto sound = testing::PulseServer::start(&error);
    if (sound == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    testing::ScopedEnv sound_env("PULSE_SERVER", sound->address().c_str());
    std::atomic<bool> obs_stalled{false};
    auto obs = testing::FakeObsServer::start(
        [&obs_stalled](testing::FakeObsPeer& p) { return testing::answer_until_stalled(p, &obs_stalled); });

    Installation inst(KEYRING_DELAY);
    auto client = std::make_shared<ObsClient>(inst.core->events, ObsConfig{"127.0.0.1", obs->port(), true}, "");
    inst.runtime->spawn(run_obs_connection(client));
    inst.core->obs = client;
    if (!testing::wait_until([&] { return client->status() == "connected"; }, std::chrono::seconds(15))) {
        state.SkipWithError("the OBS stand-in never connected");
        return;
    }
    obs_stalled = true;
    answer_ms(*inst.dispatcher, inst.app, "audio_list", json::object());

    const json obs_settings = {{"host", "127.0.0.1"}, {"port", obs->port()}, {"autoConnect", true}, {"password", "pw"}};
    const json save = json::parse(R"({"config":{"enabled":false,"destinations":[{"id":"a","platform":"custom",)"
                                  R"("name":"N","server":"rtmp://h/app","enabled":true}]},"keys":{"a":"k1"}})");
    struct Healthy {
        const char* name;
        json payload;
        double own_ms = 0.0;
        double longest_ms = 0.0;
    };
    Healthy healthy[] = {
        {"apps_list", json::object()},
        {"settings_set", {{"key", "ui"}, {"value", {{"theme", "dark"}}}}},
        {"settings_get", {{"key", "ui"}}},
    };
    for (auto& h : healthy) {
        h.own_ms = answer_ms(*inst.dispatcher, inst.app, h.name, h.payload);
    }
    double stalled_ms = 0.0;
    int rounds = 0;
    std::vector<double> lane_waits;
    for (auto _ : state) {
        ::kill(sound->pid(), SIGSTOP);
        auto left = std::make_shared<std::atomic<int>>(0);
        auto start = std::chrono::steady_clock::now();
        auto stall = [&](const char* name, json payload) {
            ++*left;
            inst.dispatcher->invoke(
                CommandCall{name, std::move(payload), ReplyChannel([left](bool, std::string) { --*left; }), inst.app});
        };
        stall("multistream_save", save);
        stall("obs_configure", obs_settings);
        stall("obs_scene_items", json{{"scene", "Scene"}});
        stall("audio_list", json::object());
        for (int i = 1; i <= 5; ++i) {
            stall("audio_set", json{{"id", "sink_b"}, {"volume", i / 10.0}});
        }
        while (left->load() > 0) {
            for (auto& h : healthy) {
                double waited = answer_ms(*inst.dispatcher, inst.app, h.name, h.payload);
                h.longest_ms = std::max(h.longest_ms, waited);
                if (std::string_view(h.name) != "settings_get") {
                    lane_waits.push_back(waited);
                }
            }
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stalled_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ::kill(sound->pid(), SIGCONT);
    }
    state.counters["keyring_ms"] = static_cast<double>(KEYRING_DELAY.count());
    state.counters["stalled_answered_ms"] = stalled_ms;
    state.counters["healthy_rounds"] = rounds;
    double longest_lane = 0.0;
    for (const auto& h : healthy) {
        state.counters[std::string(h.name) + "_own_ms"] = h.own_ms;
        state.counters[std::string(h.name) + "_longest_ms"] = h.longest_ms;
        if (std::string_view(h.name) != "settings_get") {
            longest_lane = std::max(longest_lane, h.longest_ms);
        }
    }
    state.counters["longest_healthy_wait_ms"] = longest_lane;
    // The spread of the lanes' healthy calls: a call queued behind a stalled
    // area would wait seconds, not a scheduling hiccup of a busy machine.
    std::sort(lane_waits.begin(), lane_waits.end());
    if (!lane_waits.empty()) {
        state.counters["healthy_median_ms"] = lane_waits[lane_waits.size() / 2];
        state.counters["healthy_p99_ms"] = lane_waits[lane_waits.size() * 99 / 100];
    }
}

}  // namespace

BENCHMARK(BM_HealthyCallWhileOthersStall)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WindowStallMultistreamSave)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WindowStallObsConfigure)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WindowStallBigProfile)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotNotificationQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallCommandRoundTrip)->Unit(benchmark::kMicrosecond);
