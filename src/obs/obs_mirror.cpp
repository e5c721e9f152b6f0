#include "obs/obs_mirror.h"

// g++ 12 warns wrongly about the frame allocation of asio coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_read.h"
#include "obs/obs_client.h"
#include "obs/obs_protocol.h"

namespace vantore {

namespace asio = boost::asio;
using json = nlohmann::json;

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
    bool was_streaming = false;
    std::string old_state;
    client.update_state([&](ObsState& s) {
        was_streaming = s.streaming;
        old_state = s.stream_state;
        s.streaming = json_bool(data, "outputActive");
        s.stream_state = state;
    });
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

asio::awaitable<void> list_obs_inputs(std::shared_ptr<ObsClient> client)
{
    auto list = co_await client->request("GetInputList");
    if (!list) {
        co_return;
    }
    auto inputs = json_member(*list, "inputs");
    std::vector<json> entries;
    const std::string mute_type = "GetInputMute";
    const std::string volume_type = "GetInputVolume";
    if (inputs.is_array()) {
        for (const auto& input : inputs) {
            auto name = json_text(input, "inputName");
            // Inputs without audio refuse this: they are left out.
            // (Arguments are built outside the co_await: g++ 12 can't compile
            // an initializer list inside one.)
            json which = json::object();
            which["inputName"] = name;
            auto mute = co_await client->request(mute_type, which);
            if (!mute) {
                continue;
            }
            auto volume = co_await client->request(volume_type, which);
            json entry = json::object();
            entry["name"] = name;
            entry["kind"] = json_member(input, "inputKind");
            entry["muted"] = json_member(*mute, "inputMuted");
            entry["volume_db"] = volume ? json_member(*volume, "inputVolumeDb") : json(nullptr);
            entries.push_back(std::move(entry));
        }
    }
    client->update_state([&](ObsState& s) { s.inputs = std::move(entries); });
}

asio::awaitable<void> refresh_obs_state(std::shared_ptr<ObsClient> client)
{
    auto& c = *client;
    // A scene read started while this one waits has the newer answer.
    auto mark = c.scene_reads.load();
    if (auto r = co_await c.request("GetSceneList")) {
        bool newest = c.scene_reads.load() == mark;
        c.update_state([&](ObsState& s) {
            if (newest) {
                s.current_scene = json_text(*r, "currentProgramSceneName");
            }
            s.preview_scene = json_text(*r, "currentPreviewSceneName");
            // OBS lists scenes bottom-up; the user sees them top-down.
            s.scenes = names_of(json_member(*r, "scenes"), "sceneName", true);
        });
    }
    if (auto r = co_await c.request("GetStudioModeEnabled")) {
        c.update_state([&](ObsState& s) { s.studio_mode = json_bool(*r, "studioModeEnabled"); });
    }
    if (auto r = co_await c.request("GetStreamStatus")) {
        c.update_state([&](ObsState& s) {
            s.streaming = json_bool(*r, "outputActive");
            s.stream_stats = *r;
        });
    }
    if (auto r = co_await c.request("GetRecordStatus")) {
        c.update_state([&](ObsState& s) {
            s.record_paused = json_bool(*r, "outputPaused");
            s.recording = json_bool(*r, "outputActive") || s.record_paused;
        });
    }
    if (auto r = co_await c.request("GetSceneTransitionList")) {
        c.update_state([&](ObsState& s) {
            s.transition = json_text(*r, "currentSceneTransitionName");
            s.transitions = names_of(json_member(*r, "transitions"), "transitionName", false);
        });
    }
    if (auto r = co_await c.request("GetCurrentSceneTransition")) {
        c.update_state([&](ObsState& s) { s.transition_ms = json_i64(*r, "transitionDuration"); });
    }
    if (auto r = co_await c.request("GetSpecialInputs")) {
        c.update_state([&](ObsState& s) { s.special = *r; });
    }
    co_await list_obs_inputs(client);
    publish(c, "obs.state");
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
