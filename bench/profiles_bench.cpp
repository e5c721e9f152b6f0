// What the Profiles page pays: `profile_plan` and `profile_capture` through
// the dispatcher, called from this thread as the window thread calls them,
// against a set-up of 20 OBS inputs, 20 sources, 10 audio devices and 10
// launcher apps (median and p99 from the call to the reply, and how long the
// call held the calling thread); `profile_plan` also for the same profile
// without its apps, and with a new look at every process for each call
// (cold: the launcher's kept look is never young enough), beside the look
// alone; and
// `profile_apply` of an 18-request profile on a real OBS, from the call to
// the reply, beside the same 18 requests sent one after another through the
// OBS client alone and by obs-websocket-js (npm; bench/obs-websocket-js,
// installed by bench/run.sh).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/state/core.h"
#include "audio/audio_state.h"
#include "commands/dispatcher.h"
#include "core/runtime.h"
#include "obs/obs_connection.h"
#include "platform/app_process.h"
#include "platform/secrets.h"
#include "store/store.h"
#include "testing/peers/obs_studio.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

using namespace vantore;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

class NoSecrets final : public SecretStore {
public:
    std::optional<std::string> get_secret(std::string_view) override { return std::nullopt; }
    Result<void> set_secret(std::string_view, std::string_view) override { return ok(); }
    void delete_secret(std::string_view) override {}
};

class BenchApp final : public AppHandle {
public:
    std::string package_version() const override { return "0.2.1"; }
    Result<Autostart*> autostart() const override { return fail("no"); }
    std::shared_ptr<Core> core() const override { return m_core; }
    std::shared_ptr<Core> m_core;
};

struct Setup {
    testing::TempDir dir;
    std::shared_ptr<Core> core;
    std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();
    std::unique_ptr<Runtime> runtime = Runtime::start(Runtime::Options{2, 2});
    std::unique_ptr<CommandDispatcher> dispatcher;

    Setup()
    {
        auto store = Store::open_in(dir.path());
        if (!store) {
            std::abort();
        }
        core = Core::create(*store, std::make_unique<NoSecrets>(), [](const auto&) { return ok(); });
        core->attach_runtime(runtime.get());
        app->m_core = core;
        dispatcher = std::make_unique<CommandDispatcher>(*runtime);
    }

    struct Answer {
        bool ok = false;
        std::string text;
    };

    // One call; waits for its answer (synchronous commands answer at once).
    // `held_us`: how long the call itself held this thread.
    Answer call(const char* name, json payload, double* held_us = nullptr)
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto start = std::chrono::steady_clock::now();
        dispatcher->invoke(CommandCall{name, std::move(payload), ReplyChannel([promise](bool ok, std::string text) {
                                           promise->set_value({ok, std::move(text)});
                                       }),
                                       app});
        if (held_us != nullptr) {
            *held_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
        return future.get();
    }
};

void report(benchmark::State& state, std::vector<double>& us, const std::string& prefix = "")
{
    if (us.empty()) {
        return;
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    state.counters[prefix + "median_us"] = at(0.5);
    state.counters[prefix + "p99_us"] = at(0.99);
}

// A busy set-up and a profile that touches all of it; `with_apps` false
// leaves the apps out of the profile.
std::string fill(Setup& s, bool with_apps = true)
{
    json inputs = json::array();
    json sources = json::array();
    for (int i = 0; i < 20; ++i) {
        inputs.push_back({{"name", "Input " + std::to_string(i)}, {"muted", i % 2 == 0}, {"volume_db", -10.0 - i}});
        sources.push_back({{"scene", "Scene " + std::to_string(i % 5)},
                           {"source", "Source " + std::to_string(i)},
                           {"visible", i % 3 == 0}});
    }
    s.core->obs->update_state([&](ObsState& st) {
        st.status = "connected";
        st.current_scene = "Scene 0";
        st.transition = "Fade";
        st.scenes = {"Scene 0", "Scene 1", "Scene 2", "Scene 3", "Scene 4"};
        for (const auto& i : inputs) {
            st.inputs.push_back(i);
        }
    });
    std::vector<json> devices;
    json device_sets = json::array();
    for (int i = 0; i < 10; ++i) {
        auto id = "{0.0." + std::to_string(i % 2) + ".00000000}.{device-" + std::to_string(i) + "}";
        devices.push_back({{"id", id},
                           {"name", "Device " + std::to_string(i)},
                           {"flow", i % 2 ? "input" : "output"},
                           {"state", "active"},
                           {"volume", 0.5},
                           {"muted", false}});
        device_sets.push_back({{"id", id}, {"name", "Device " + std::to_string(i)}, {"volume", 0.8}, {"muted", true}});
    }
    // The sound server's own first listing would replace these.
    if (auto* state = dynamic_cast<AudioState*>(s.core->audio.get())) {
        state->wait_first_listing();
    }
    s.core->audio->replace(devices);
    // Launcher apps as the launcher stores them, so that checking whether
    // they run reads the processes as it does for the user.
    json apps = json::array();
    const char* programs[] = {"/usr/bin/env", "/usr/bin/true", "/usr/bin/sleep", "/usr/bin/cat", "/usr/bin/ls"};
    for (int i = 0; i < 10; ++i) {
        auto id = "app_" + std::to_string(100000000000 + i);
        (void)s.core->db->put_record("apps", id, i,
                                     json{{"id", id},
                                          {"name", "App " + std::to_string(i)},
                                          {"path", programs[i % 5]},
                                          {"args", json::array()},
                                          {"cwd", nullptr},
                                          {"icon", nullptr},
                                          {"category", ""},
                                          {"auto_start", false},
                                          {"sort", i}});
        if (with_apps) {
            apps.push_back(id);
        }
    }
    json profile_inputs = json::array();
    for (int i = 0; i < 20; ++i) {
        profile_inputs.push_back({{"name", "Input " + std::to_string(i)}, {"muted", i % 2 != 0}, {"volume_db", -6.0}});
    }
    auto saved = s.call("profile_save", json{{"profile",
                                              {{"name", "Busy"},
                                               {"scene", "Scene 3"},
                                               {"transition", "Cut"},
                                               {"sources", sources},
                                               {"inputs", profile_inputs},
                                               {"devices", device_sets},
                                               {"apps", apps},
                                               {"launch_group", "grp_1"}}}});
    if (!saved.ok) {
        std::abort();
    }
    return json::parse(saved.text)["id"];
}

// `cold`: no kept look at the processes is young enough, so every plan with
// apps takes a new one on the blocking pool.
void timed(benchmark::State& state, const char* name, bool plan, bool with_apps = true, bool cold = false)
{
    Setup s;
    auto id = fill(s, with_apps);
    if (cold) {
        s.core->running_apps_max_age = std::chrono::milliseconds(0);
    }
    json payload = plan ? json{{"id", id}} : json{{"name", "Evening"}};
    std::vector<double> us;
    std::vector<double> held;
    Setup::Answer last;
    for (auto _ : state) {
        double held_us = 0.0;
        auto start = std::chrono::steady_clock::now();
        last = s.call(name, payload, &held_us);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        held.push_back(held_us);
    }
    if (!last.ok) {
        state.SkipWithError(last.text.c_str());
    }
    state.counters["reply_bytes"] = static_cast<double>(last.text.size());
    report(state, us);
    report(state, held, "held_");
}

void BM_ProfilePlan(benchmark::State& state)
{
    timed(state, "profile_plan", true);
}

void BM_ProfilePlanColdScan(benchmark::State& state)
{
    timed(state, "profile_plan", true, true, true);
}

// The look itself, on this thread: every process under /proc as the
// launcher reads them (the kernel's threads left out), beside a readlink of
// every process's program file.
void BM_ProcessScan(benchmark::State& state)
{
    std::vector<double> us;
    std::size_t listed = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        listed = list_process_executables().size();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        entries += name.find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
    }
    state.counters["processes"] = static_cast<double>(entries);
    state.counters["with_program"] = static_cast<double>(listed);
    report(state, us);
}

void BM_ProcessScanEveryPid(benchmark::State& state)
{
    std::vector<double> us;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::size_t listed = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") == std::string::npos &&
                process_executable(static_cast<pid_t>(std::stol(name)))) {
                ++listed;
            }
        }
        benchmark::DoNotOptimize(listed);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, us);
}

void BM_ProfilePlanWithoutApps(benchmark::State& state)
{
    timed(state, "profile_plan", true, false);
}

void BM_ProfileCapture(benchmark::State& state)
{
    timed(state, "profile_capture", false);
}

// The 18 requests: a transition, 4 inputs × (mute, level), 4 sources ×
// (look-up, visibility) and the scene, alternating between two set-ups so
// that every run changes OBS.
json busy_profile(int variant)
{
    json inputs = json::array();
    json sources = json::array();
    for (int i = 0; i < 4; ++i) {
        inputs.push_back({{"name", "Tone"}, {"muted", (i + variant) % 2 == 0}, {"volume_db", -3.0 * (i + variant)}});
        sources.push_back({{"scene", "Scene A"}, {"source", "Red"}, {"visible", (i + variant) % 2 == 0}});
    }
    return json{{"name", "Run " + std::to_string(variant)},
                {"scene", variant ? "Scene B" : "Scene A"},
                {"transition", variant ? "Cut" : "Fade"},
                {"inputs", inputs},
                {"sources", sources}};
}

struct Step {
    std::string type;
    json data;
    bool then_enable = false;  // a look-up whose item is then shown or hidden
    json scene;
    json visible;
};

std::vector<Step> direct_steps(const json& p)
{
    std::vector<Step> steps;
    steps.push_back({"SetCurrentSceneTransition", json{{"transitionName", p["transition"]}}});
    for (const auto& i : p["inputs"]) {
        steps.push_back({"SetInputMute", json{{"inputName", i["name"]}, {"inputMuted", i["muted"]}}});
        steps.push_back({"SetInputVolume", json{{"inputName", i["name"]}, {"inputVolumeDb", i["volume_db"]}}});
    }
    for (const auto& src : p["sources"]) {
        steps.push_back({"GetSceneItemId", json{{"sceneName", src["scene"]}, {"sourceName", src["source"]}}, true,
                         src["scene"], src["visible"]});
    }
    steps.push_back({"SetCurrentProgramScene", json{{"sceneName", p["scene"]}}});
    return steps;
}

json enable(const Step& step, const ObsReply& found)
{
    return json{{"sceneName", step.scene},
                {"sceneItemId", found ? (*found)["sceneItemId"] : json()},
                {"sceneItemEnabled", step.visible}};
}

// Microseconds for the requests, each awaited before the next.
asio::awaitable<double> send_directly(std::shared_ptr<ObsClient> client, std::vector<Step> steps)
{
    auto t0 = std::chrono::steady_clock::now();
    ObsReply reply = json();
    for (const auto& step : steps) {
        reply = co_await client->request(step.type, step.data);
        if (step.then_enable) {
            reply = co_await client->request("SetSceneItemEnabled", enable(step, reply));
        }
    }
    co_return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The same requests sent by obs-websocket-js on a connection of its own:
// microseconds per run, or none when node or the package is missing.
std::optional<std::vector<double>> obs_websocket_js_runs(const testing::ObsStudio& obs, int runs)
{
    auto command = "node '" + std::string(VANTORE_BENCH_DIR) + "/obs-websocket-js/baseline.mjs' " +
                   std::to_string(obs.port()) + " '" + obs.password() + "' " + std::to_string(runs);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    if (pclose(pipe) != 0) {
        std::cerr << "obs-websocket-js baseline failed (run `npm ci --prefix bench/obs-websocket-js`): " << out << "\n";
        return std::nullopt;
    }
    auto parsed = json::parse(out, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("us") || !parsed["us"].is_array()) {
        return std::nullopt;
    }
    return parsed["us"].get<std::vector<double>>();
}

void BM_ProfileApplyOnRealObs(benchmark::State& state)
{
    std::string error;
    auto obs = testing::ObsStudio::start("bench-Pa55word", &error);
    if (!obs) {
        state.SkipWithError(error.c_str());
        return;
    }
    Setup s;
    s.core->obs->set_config(ObsConfig{"127.0.0.1", obs->port(), true});
    s.core->obs->set_password(obs->password());
    start_obs_connection_task(*s.runtime, s.core->obs);
    if (!testing::wait_until([&] { return s.core->obs->status() == "connected"; }, 30s)) {
        state.SkipWithError("OBS didn't connect");
        return;
    }
    std::string ids[2];
    for (int v = 0; v < 2; ++v) {
        ids[v] = json::parse(s.call("profile_save", json{{"profile", busy_profile(v)}}).text)["id"];
    }
    std::vector<double> apply_us;
    std::vector<double> direct_us;
    int n = 0;
    for (auto _ : state) {
        int v = n++ % 2;
        auto start = std::chrono::steady_clock::now();
        auto answer = s.call("profile_apply", json{{"id", ids[v]}, {"allowLive", true}});
        apply_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!answer.ok || answer.text.find("\xe2\x9a\xa0") != std::string::npos) {
            state.SkipWithError(answer.text.c_str());
            return;
        }
        // The same requests one by one through the client, without the command.
        auto steps = asio::co_spawn(s.runtime->executor(),
                                    send_directly(s.core->obs, direct_steps(busy_profile(1 - v))), asio::use_future);
        direct_us.push_back(steps.get());
    }
    report(state, apply_us);
    std::sort(direct_us.begin(), direct_us.end());
    state.counters["direct_median_us"] = direct_us[direct_us.size() / 2];
    state.counters["added_median_us"] = state.counters["median_us"] - direct_us[direct_us.size() / 2];
    // The baseline after the measured runs, with as many runs.
    if (auto js = obs_websocket_js_runs(*obs, static_cast<int>(apply_us.size())); js && !js->empty()) {
        std::sort(js->begin(), js->end());
        auto at = [&](double q) { return (*js)[static_cast<std::size_t>(q * static_cast<double>(js->size() - 1))]; };
        state.counters["obs_websocket_js_median_us"] = at(0.5);
        state.counters["obs_websocket_js_p99_us"] = at(0.99);
        state.counters["added_to_js_median_us"] = state.counters["median_us"] - at(0.5);
    }
}

}  // namespace

BENCHMARK(BM_ProfilePlan)->Iterations(2000);
BENCHMARK(BM_ProfilePlanColdScan)->Iterations(2000);
BENCHMARK(BM_ProcessScan)->Iterations(2000);
BENCHMARK(BM_ProcessScanEveryPid)->Iterations(2000);
BENCHMARK(BM_ProfilePlanWithoutApps)->Iterations(2000);
BENCHMARK(BM_ProfileCapture)->Iterations(2000);
BENCHMARK(BM_ProfileApplyOnRealObs)->Iterations(40)->Unit(benchmark::kMillisecond);
