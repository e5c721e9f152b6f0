#include "obs/obs_mirror.h"

// g++ 12 warns wrongly about the frame allocation of asio coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_read.h"
#include "obs/obs_client.h"
#include "obs/obs_protocol.h"

namespace vantore {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view STARTING = "OBS_WEBSOCKET_OUTPUT_STARTING";
constexpr std::string_view STARTED = "OBS_WEBSOCKET_OUTPUT_STARTED";
constexpr std::string_view STOPPED = "OBS_WEBSOCKET_OUTPUT_STOPPED";
constexpr std::string_view PAUSED = "OBS_WEBSOCKET_OUTPUT_PAUSED";
constexpr std::string_view RECONNECTING = "OBS_WEBSOCKET_OUTPUT_RECONNECTING";

// Events after which only a full re-read gives the right lists.
constexpr std::array<std::string_view, 10> LIST_EVENTS = {
    "SceneCreated",           "SceneRemoved",
    "SceneListChanged",       "SceneNameChanged",
    "InputCreated",           "InputRemoved",
    "InputNameChanged",       "SceneTransitionCreated",
    "SceneTransitionRemoved", "CurrentSceneCollectionChanged",
};

bool is_list_event(std::string_view type)
{
    for (auto name : LIST_EVENTS) {
        if (name == type) {
            return true;
        }
    }
    return false;
}

// A whole number, or 0 when it is missing, not whole or beyond the signed
// range (a count that large can't be a real duration).
std::int64_t json_i64(const json& object, std::string_view key)
{
    return json_as_signed(json_member(object, key), {"an integer"}).value_or(0);
}

void publish(ObsClient& client, std::string_view kind, json data = json::object())
{
    client.events().publish(kind, std::move(data));
}

void on_stream_state(ObsClient& client, const json& data)
{
    auto state = json_text(data, "outputState");
    bool active = json_bool(data, "outputActive");
    bool was_streaming = false;
    std::string old_state;
    client.update_state([&](ObsState& s) {
        was_streaming = s.streaming;
        old_state = s.stream_state;
        s.streaming = active;
        s.stream_state = state;
    });
    client.note_stream_change(active, state);
    if (state == RECONNECTING) {
        publish(client, "obs.stream.reconnecting");
    } else if (state == STARTED && !was_streaming) {
        publish(client, "obs.stream.started");
    } else if (state == STOPPED && !(old_state == STARTING && !was_streaming)) {
        // A stream that went from starting straight to stopped never went
        // live: "stream ended" must not be told for it.
        publish(client, "obs.stream.stopped");
    }
    publish(client, "obs.state");
}

void on_record_state(ObsClient& client, const json& data)
{
    auto state = json_text(data, "outputState");
    auto path = json_text(data, "outputPath");
    client.update_state([&](ObsState& s) {
        // OBS reports a paused recording as inactive; it is still a recording.
        s.record_paused = state == PAUSED;
        s.recording = json_bool(data, "outputActive") || s.record_paused;
        if (!path.empty()) {
            s.record_path = path;
        }
    });
    if (state == STARTED) {
        publish(client, "obs.record.started", json{{"path", path}});
    } else if (state == STOPPED) {
        publish(client, "obs.record.stopped", json{{"path", path}});
    }
    publish(client, "obs.state");
}

template <typename F>
void for_inputs_named(ObsState& s, const std::string& name, F&& change)
{
    for (auto& input : s.inputs) {
        if (input.is_object() && input.contains("name") && input["name"].is_string() &&
            input["name"].get<std::string>() == name) {
            change(input);
        }
    }
}

std::vector<std::string> names_of(const json& list, std::string_view key, bool reversed)
{
    std::vector<std::string> names;
    if (!list.is_array()) {
        return names;
    }
    for (const auto& item : list) {
        auto it = item.is_object() ? item.find(key) : item.end();
        if (item.is_object() && it != item.end() && it->is_string()) {
            names.push_back(it->get<std::string>());
        }
    }
    if (reversed) {
        std::reverse(names.begin(), names.end());
    }
    return names;
}

// Reads the program scene from OBS after something may have changed it.
// OBS's scene events can't be taken as they come: they are sent from a pool
// of threads, so an older one can arrive last, and a scene set while a
// transition runs may bring no scene event at all, only transition events.
// The answer of the newest read wins; older answers are dropped. OBS can also
// send a scene's event a moment before its own answer names that scene, so
// the newest read is made once more after a short settle.
asio::awaitable<void> read_program_scene(std::shared_ptr<ObsClient> client, std::uint64_t mark)
{
    for (int read = 0; read < 2; ++read) {
        if (read > 0) {
            auto& timers = client->timers();
            bool came = co_await timers.wait_until(timers.now() + OBS_SCENE_SETTLE);
            if (!came || client->scene_reads.load() != mark) {
                co_return;
            }
        }
        auto r = co_await client->request("GetCurrentProgramScene");
        if (!r || client->scene_reads.load() != mark) {
            co_return;
        }
        auto scene = json_text(*r, "currentProgramSceneName");
        if (scene.empty()) {
            co_return;
        }
        bool changed = false;
        client->update_state([&](ObsState& s) {
            changed = s.current_scene != scene;
            s.current_scene = scene;
        });
        if (changed) {
            publish(*client, "obs.scene.changed", json{{"scene", scene}});
        }
    }
}

void check_program_scene(const std::shared_ptr<ObsClient>& client, const asio::any_io_executor& executor)
{
    auto mark = ++client->scene_reads;
    asio::co_spawn(executor, read_program_scene(client, mark), asio::detached);
}

}  // namespace

void handle_obs_event(const std::shared_ptr<ObsClient>& client, const json& d, const asio::any_io_executor& executor)
{
    auto type = json_text(d, "eventType");
    auto data = json_member(d, "eventData");
    auto& c = *client;

    if (is_list_event(type)) {
        asio::co_spawn(executor, refresh_obs_state(client), asio::detached);
    } else if (type == "CurrentProgramSceneChanged") {
        auto scene = json_text(data, "sceneName");
        c.update_state([&](ObsState& s) { s.current_scene = scene; });
        publish(c, "obs.scene.changed", json{{"scene", scene}});
        check_program_scene(client, executor);
    } else if (type == "SceneTransitionStarted" || type == "SceneTransitionEnded" ||
               type == "SceneTransitionVideoEnded") {
        check_program_scene(client, executor);
    } else if (type == "CurrentPreviewSceneChanged") {
        c.update_state([&](ObsState& s) { s.preview_scene = json_text(data, "sceneName"); });
        publish(c, "obs.state");
    } else if (type == "StudioModeStateChanged") {
        c.update_state([&](ObsState& s) { s.studio_mode = json_bool(data, "studioModeEnabled"); });
        publish(c, "obs.state");
    } else if (type == "CurrentSceneTransitionChanged") {
        c.update_state([&](ObsState& s) { s.transition = json_text(data, "transitionName"); });
        publish(c, "obs.state");
    } else if (type == "CurrentSceneTransitionDurationChanged") {
        c.update_state([&](ObsState& s) { s.transition_ms = json_i64(data, "transitionDuration"); });
        publish(c, "obs.state");
    } else if (type == "StreamStateChanged") {
        on_stream_state(c, data);
    } else if (type == "RecordStateChanged") {
        on_record_state(c, data);
    } else if (type == "InputMuteStateChanged") {
        auto name = json_text(data, "inputName");
        bool muted = json_bool(data, "inputMuted");
        c.update_state([&](ObsState& s) { for_inputs_named(s, name, [&](json& input) { input["muted"] = muted; }); });
        publish(c, "obs.input.mute", json{{"input", name}, {"muted", muted}});
    } else if (type == "InputVolumeChanged") {
        auto name = json_text(data, "inputName");
        auto volume = json_member(data, "inputVolumeDb");
        c.update_state(
            [&](ObsState& s) { for_inputs_named(s, name, [&](json& input) { input["volume_db"] = volume; }); });
        publish(c, "obs.state");
    } else if (type == "InputVolumeMeters") {
        publish(c, "obs.meters", json_member(data, "inputs"));
    } else if (type == "SceneItemEnableStateChanged") {
        publish(c, "obs.source.visibility", data);
    }
}

namespace {

using SpawnedRead = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                            std::declval<asio::awaitable<void>>(), asio::deferred));

// Runs the reads at the same time on the caller's executor and ends when all
// have: their requests go out together, so a slow line costs one round trip
// for all of them rather than one each.
asio::awaitable<void> run_together(std::vector<asio::awaitable<void>> reads)
{
    auto executor = co_await asio::this_coro::executor;
    std::vector<SpawnedRead> spawned;
    spawned.reserve(reads.size());
    for (auto& read : reads) {
        spawned.push_back(asio::co_spawn(executor, std::move(read), asio::deferred));
    }
    if (spawned.empty()) {
        co_return;
    }
    auto group = asio::experimental::make_parallel_group(std::move(spawned));
    co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// One input's mute state and volume, asked together, into `entry` when it
// has audio (OBS refuses the mute state of an input without).
asio::awaitable<void> read_input_audio(std::shared_ptr<ObsClient> client, json input,
                                       std::shared_ptr<std::optional<json>> entry)
{
    auto name = json_text(input, "inputName");
    // (Arguments are built outside the co_await: g++ 12 can't compile an
    // initializer list inside one.)
    json which = json::object();
    which["inputName"] = name;
    const std::string mute_type = "GetInputMute";
    const std::string volume_type = "GetInputVolume";
    auto mute_read = client->request(mute_type, which);
    auto volume_read = client->request(volume_type, which);
    // (No structured binding of an awaited value: g++ 12 miscompiles some.)
    auto both = co_await (std::move(mute_read) && std::move(volume_read));
    const auto& mute = std::get<0>(both);
    const auto& volume = std::get<1>(both);
    if (!mute) {
        co_return;
    }
    json e = json::object();
    e["name"] = name;
    e["kind"] = json_member(input, "inputKind");
    e["muted"] = json_member(*mute, "inputMuted");
    e["volume_db"] = volume ? json_member(*volume, "inputVolumeDb") : json(nullptr);
    *entry = std::move(e);
}

// How one answer of the refresh changes the mirror.
using ApplyAnswer = void (*)(ObsState&, const json&);

void apply_studio_mode(ObsState& s, const json& r)
{
    s.studio_mode = json_bool(r, "studioModeEnabled");
}

void apply_stream_status(ObsState& s, const json& r)
{
    s.streaming = json_bool(r, "outputActive");
    s.stream_stats = r;
}

void apply_record_status(ObsState& s, const json& r)
{
    s.record_paused = json_bool(r, "outputPaused");
    s.recording = json_bool(r, "outputActive") || s.record_paused;
}

void apply_transition_list(ObsState& s, const json& r)
{
    s.transition = json_text(r, "currentSceneTransitionName");
    s.transitions = names_of(json_member(r, "transitions"), "transitionName", false);
}

void apply_current_transition(ObsState& s, const json& r)
{
    s.transition_ms = json_i64(r, "transitionDuration");
}

void apply_special_inputs(ObsState& s, const json& r)
{
    s.special = r;
}

// One request without data whose answer `apply` puts into the mirror; a
// failed request leaves the mirror as it was.
asio::awaitable<void> read_into(std::shared_ptr<ObsClient> client, const char* type, ApplyAnswer apply)
{
    auto r = co_await client->request(type);
    if (r) {
        client->update_state([&](ObsState& s) { apply(s, *r); });
    }
}

// The scene list, and the program scene with it unless a scene read started
// after `mark`: that one has the newer answer.
asio::awaitable<void> read_scene_list(std::shared_ptr<ObsClient> client, std::uint64_t mark)
{
    auto r = co_await client->request("GetSceneList");
    if (!r) {
        co_return;
    }
    bool newest = client->scene_reads.load() == mark;
    client->update_state([&](ObsState& s) {
        if (newest) {
            s.current_scene = json_text(*r, "currentProgramSceneName");
        }
        s.preview_scene = json_text(*r, "currentPreviewSceneName");
        // OBS lists scenes bottom-up; the user sees them top-down.
        s.scenes = names_of(json_member(*r, "scenes"), "sceneName", true);
    });
}

}  // namespace

asio::awaitable<void> list_obs_inputs(std::shared_ptr<ObsClient> client)
{
    auto list = co_await client->request("GetInputList");
    if (!list) {
        co_return;
    }
    auto inputs = json_member(*list, "inputs");
    std::vector<std::shared_ptr<std::optional<json>>> entries;
    std::vector<asio::awaitable<void>> reads;
    if (inputs.is_array()) {
        for (const auto& input : inputs) {
            auto entry = std::make_shared<std::optional<json>>();
            entries.push_back(entry);
            reads.push_back(read_input_audio(client, input, std::move(entry)));
        }
    }
    co_await run_together(std::move(reads));
    // In OBS's order, whatever order the answers came in.
    std::vector<json> audio;
    for (auto& entry : entries) {
        if (*entry) {
            audio.push_back(std::move(**entry));
        }
    }
    client->update_state([&](ObsState& s) { s.inputs = std::move(audio); });
}

asio::awaitable<void> refresh_obs_state(std::shared_ptr<ObsClient> client)
{
    // A scene read started while this one waits has the newer answer.
    auto mark = client->scene_reads.load();
    std::vector<asio::awaitable<void>> reads;
    reads.push_back(read_scene_list(client, mark));
    reads.push_back(read_into(client, "GetStudioModeEnabled", apply_studio_mode));
    reads.push_back(read_into(client, "GetStreamStatus", apply_stream_status));
    reads.push_back(read_into(client, "GetRecordStatus", apply_record_status));
    reads.push_back(read_into(client, "GetSceneTransitionList", apply_transition_list));
    reads.push_back(read_into(client, "GetCurrentSceneTransition", apply_current_transition));
    reads.push_back(read_into(client, "GetSpecialInputs", apply_special_inputs));
    reads.push_back(list_obs_inputs(client));
    co_await run_together(std::move(reads));
    publish(*client, "obs.state");
}

asio::awaitable<void> poll_obs_stats(std::shared_ptr<ObsClient> client)
{
    co_await refresh_obs_state(client);
    client->set_status("connected", obs_text::CONNECTED);

    auto& timers = client->timers();
    for (;;) {
        auto live = client->state_snapshot();
        auto next = timers.now() + (live.streaming || live.recording ? OBS_STATS_LIVE : OBS_STATS_IDLE);
        bool came = co_await timers.wait_until(next);
        if (!came) {
            co_return;  // the connection ended
        }

        // A poll that fails is skipped; the next one tries again, so one slow
        // answer doesn't end the statistics for the rest of the connection.
        auto stats = co_await client->request("GetStats");
        if (!stats) {
            continue;
        }
        auto stream = co_await client->request("GetStreamStatus");
        if (!stream) {
            continue;
        }
        client->update_state([&](ObsState& s) {
            s.stats = *stats;
            auto active = json_member(*stream, "outputActive");
            if (active.is_boolean()) {
                s.streaming = active.get<bool>();
            }
            s.stream_stats = *stream;
        });
        publish(*client, "obs.stats",
                json{{"active", json_member(*stream, "outputActive")},
                     {"skipped", json_member(*stream, "outputSkippedFrames")},
                     {"total", json_member(*stream, "outputTotalFrames")}});
    }
}

}  // namespace vantore
