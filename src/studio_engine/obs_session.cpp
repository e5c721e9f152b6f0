/*
 * Turns a collection of scenes, sources and audio into library objects, and runs the stream,
 * recording, link and replay outputs on one shared pair of encoders. The starter loads the
 * library's functions, sets up what the process needs once, resets the video and hands back a
 * session. From then on apply_collection() builds what differs and places the items,
 * start_output() brings an output up and waits for proof that it runs, and stop_output() is the
 * one way a running output leaves. Status and events go out through the shared part, when there is
 * one. The session has no lock, so its calls must come one at a time; the library's own threads
 * reach only the start signals and the service.
 */
#include "studio_engine/obs_session.h"

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/event_bus.h"
#include "logging/log.h"
#include "studio_engine/encoders.h"
#include "studio_engine/preview.h"

namespace vantore {

namespace {

using json = nlohmann::json;

constexpr std::string_view LOG = "studio_engine";

// The graphics module by its soname, which the runtime package ships (the
// bare name needs the development package's link).
constexpr const char* GRAPHICS_MODULE = "libobs-opengl.so.1";

// Channel 0 holds the transition and with it the picture; the two audio captures have channels of
// their own. OUTPUT_CHANNELS must stay above the highest one used, as close() empties channels 0
// to 5.
constexpr std::uint32_t DESKTOP_CHANNEL = 1;
constexpr std::uint32_t MIC_CHANNEL = 3;
constexpr std::uint32_t OUTPUT_CHANNELS = 6;
constexpr std::chrono::seconds DESTROY_WAIT_LIMIT{10};
constexpr std::chrono::seconds OUTPUT_STOP_LIMIT{5};
// The pauses between two looks at an output: longer while it stops, shorter while it starts, where
// a user is waiting for the answer.
constexpr std::chrono::milliseconds OUTPUT_POLL{50};
constexpr std::chrono::milliseconds SIGNAL_POLL{20};
// Caps the replay's memory besides its length. At 12000 kbps video fills about 1.5 MB a second, so
// the cap is reached after some 45 minutes of buffer.
constexpr int REPLAY_MAX_MB = 4096;
// How long a stream must keep its connection once it sends before it
// counts as taken by the server.
constexpr std::chrono::milliseconds STREAM_CONFIRM{1000};
// The bitrates a stream may ask of the encoder.
constexpr std::uint32_t MIN_STREAM_KBPS = 100;
// Both ends are allowed: 100 and 100000 pass, 99 and 100001 are refused.
constexpr std::uint32_t MAX_STREAM_KBPS = 100000;
// Who ended or started a stream, as the stream events name the engine.
constexpr const char* STREAM_EVENT_SOURCE = "vantore_studio";

// What the process has done with the library: it starts once, and its
// audio and modules are set up once; a later engine start reuses them.
struct LibraryState {
    // Held by start_session() from its first look at the flags to its end, so two starts can't set
    // the library up at the same time.
    std::mutex mutex;
    // A flag is set after its step has worked, so a start that failed halfway does the missing
    // steps again next time and skips the finished ones.
    bool started = false;
    bool audio = false;
    bool modules = false;
    bool service = false;
};

// One state for the whole process, because the library itself exists once per process however many
// sessions come and go.
LibraryState& library_state()
{
    static LibraryState state;
    return state;
}

// Text for the library: NUL characters taken out.
std::string c_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // A C string ends at its first NUL, so without this a text with one inside would reach the
    // library cut short: "ab", NUL, "cd" arrives as "abcd" and not as "ab".
    for (char c : text) {
        if (c != '\0') {
            out.push_back(c);
        }
    }
    return out;
}

// Copies the text, so the result stays good after the library frees or changes its own; null
// becomes an empty string.
std::string from_c(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// Compact JSON; text that isn't UTF-8 is written with replacement marks.
std::string json_text(const json& value)
{
    // The default handling would throw on text that isn't UTF-8. Keys come out in sorted order, so
    // equal settings give equal text, which source_config_key() needs.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The library joins file names straight onto a data path, so the path must end in one slash.
// "/a/b" and "/a/b//" both give "/a/b/", and "/" stays "/".
std::string slash_dir(const std::filesystem::path& path)
{
    std::string text = path.string();
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text + "/";
}

std::string capitalised(SourceKind kind)
{
    std::string name(source_kind_name(kind));
    if (!name.empty()) {
        // Works for a name that starts with a lower-case ASCII letter: 'd' moves to 'D'.
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
    return name;
}

// One error for both places that refuse a canvas change. rebuild_collection() looks at its code to
// tell a refusal from a video that really failed.
Error canvas_busy()
{
    return Error::coded(std::string(ENGINE_CANVAS_BUSY),
                        "Stop streaming and recording before changing the canvas size.");
}

// Moves a value to the key the library knows. A value already under `to` is replaced; with no
// `from`, nothing changes.
void rename_key(json& settings, const char* from, const char* to)
{
    auto found = settings.find(from);
    if (found == settings.end()) {
        return;
    }
    // Taken out before the erase, which ends the life of the value the iterator points to.
    json value = std::move(*found);
    settings.erase(found);
    settings[to] = std::move(value);
}

// A screen's number from its choice value (its decimal text); none when the
// value isn't one.
std::optional<long long> screen_number(const json& value)
{
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    long long n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text has to be a number: "2" gives 2, while "2a", " 2" and an empty text give
    // none.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return n;
}

// The list property of the library's type whose items are the kind's
// choices.
const char* choice_property_of(std::string_view type)
{
    // These type and property names must agree with choices_of(), which lists the same choices by
    // kind instead of by type.
    if (type == "xshm_input") {
        return "screen";
    }
    if (type == "xcomposite_input") {
        return "capture_window";
    }
    if (type == "v4l2_input") {
        return "device_id";
    }
    return nullptr;
}

// The collection's own key of the kind's choice.
const char* kind_choice_key(SourceKind kind)
{
    // obs_source_plan() later moves these keys to the library's names, so a key changed here must
    // be changed there too.
    switch (kind) {
    case SourceKind::Display:
        return "monitor_id";
    case SourceKind::Window:
    case SourceKind::Game:
        return "window";
    case SourceKind::Camera:
        return "video_device_id";
    default:
        return nullptr;
    }
}

struct ObsDataDeleter {
    // Points at the caller's function table, which has to live longer than the data object. The
    // session uses its own member for this.
    const ObsApi* api;
    void operator()(obs_data_t* data) const { api->obs_data_release(data); }
};
using ObsData = std::unique_ptr<obs_data_t, ObsDataDeleter>;

// A settings object for the library, read from the JSON text; an empty one
// when the library can't read it.
ObsData obs_data_of(const ObsApi& api, const json& settings)
{
    // Settings that aren't a JSON object are sent as {}.
    std::string text = c_text(json_text(settings.is_object() ? settings : json::object()));
    obs_data_t* data = api.obs_data_create_from_json(text.c_str());
    if (data == nullptr) {
        // The library could not read the text, so the caller still gets an object it can pass on,
        // with nothing set in it.
        data = api.obs_data_create();
    }
    return ObsData(data, ObsDataDeleter{&api});
}

// Sets the picture's size and rate for the whole process. Scenes are drawn and sent at the same
// size, so no scaling step lies between canvas and output.
Result<void> reset_video(const ObsApi& api, const Video& video)
{
    // Starts from zeros, so the fields not named below reach the library as 0 and not as
    // leftovers.
    obs_video_info ovi{};
    ovi.graphics_module = GRAPHICS_MODULE;
    ovi.fps_num = video.fps;
    // Rates are whole numbers: 30 frames a second is 30 over 1.
    ovi.fps_den = 1;
    ovi.base_width = video.width;
    ovi.base_height = video.height;
    ovi.output_width = video.width;
    ovi.output_height = video.height;
    // NV12 with the Rec. 709 colours in partial range. The encoders are tied to this video, so
    // what is set here is what they are fed.
    ovi.output_format = VIDEO_FORMAT_NV12;
    ovi.adapter = 0;
    ovi.gpu_conversion = true;
    ovi.colorspace = VIDEO_CS_709;
    ovi.range = VIDEO_RANGE_PARTIAL;
    ovi.scale_type = OBS_SCALE_BICUBIC;
    int result = api.obs_reset_video(&ovi);
    switch (result) {
    case OBS_VIDEO_SUCCESS:
        return ok();
    // The library still has something drawing or encoding and has kept its old video. This answer
    // has its own code so that the caller can carry on with that video.
    case OBS_VIDEO_CURRENTLY_ACTIVE:
        return fail(canvas_busy());
    case OBS_VIDEO_NOT_SUPPORTED:
        return fail("Your graphics card doesn't support what the OBS engine needs (OpenGL 3.3). Update the "
                    "graphics driver.");
    default:
        return fail("The OBS engine couldn't start video (code " + std::to_string(result) + ")");
    }
}

// A type no loaded module registered has no display name, so this tells whether a source of it can
// really be made.
bool type_exists(const ObsApi& api, const std::string& type)
{
    return api.obs_source_get_display_name(type.c_str()) != nullptr;
}

// The items of a list property, read from a temporary private source of
// the type (some types can't list without one); the sound server's types
// list without a source.
std::vector<Choice> list_property_items(const ObsApi& api, std::string_view type_view, std::string_view property_view)
{
    std::string type = c_text(type_view);
    std::string property = c_text(property_view);
    // A missing module gives an empty list, the same as a module that finds no devices.
    if (!type_exists(api, type)) {
        return {};
    }
    obs_source_t* temporary = nullptr;
    obs_properties_t* properties = nullptr;
    // Asking the sound server's types by name saves opening a capture just to read its device
    // list.
    if (type.starts_with("pulse_")) {
        properties = api.obs_get_source_properties(type.c_str());
    } else {
        // A private source isn't found among the library's named ones, so the listing doesn't show
        // up beside the user's sources.
        temporary = api.obs_source_create_private(type.c_str(), "vantore-list", nullptr);
        if (temporary == nullptr) {
            return {};
        }
        properties = api.obs_source_properties(temporary);
    }
    std::vector<Choice> choices;
    if (properties != nullptr) {
        obs_property_t* list = api.obs_properties_get(properties, property.c_str());
        // An unknown property counts as an invalid list, so the loop is skipped and the clean-up
        // below still runs.
        obs_combo_format format = list != nullptr ? api.obs_property_list_format(list) : OBS_COMBO_FORMAT_INVALID;
        if (format == OBS_COMBO_FORMAT_STRING || format == OBS_COMBO_FORMAT_INT) {
            std::size_t count = api.obs_property_list_item_count(list);
            for (std::size_t i = 0; i < count; ++i) {
                // Whole-number values become decimal text, so that a choice is always text: screen
                // 1 is listed as "1", and screen_number() turns it back.
                std::string value = format == OBS_COMBO_FORMAT_STRING
                                        ? from_c(api.obs_property_list_item_string(list, i))
                                        : std::to_string(api.obs_property_list_item_int(list, i));
                // An item with no value could not be told from "nothing chosen" once stored, so it
                // isn't offered.
                if (value.empty()) {
                    continue;
                }
                choices.push_back(Choice{from_c(api.obs_property_list_item_name(list, i)), std::move(value)});
            }
        }
        // The properties are destroyed while the source they were read from still exists.
        api.obs_properties_destroy(properties);
    }
    if (temporary != nullptr) {
        api.obs_source_release(temporary);
    }
    return choices;
}

struct KindType {
    std::string type;
    std::string property;
};

// Where the choices of a kind come from.
std::optional<KindType> choices_of(SourceKind kind)
{
    // A game is listed by its window, like a window capture. Kinds without a list give none, and
    // source_choices() then answers with an empty list.
    switch (kind) {
    case SourceKind::Display:
        return KindType{"xshm_input", "screen"};
    case SourceKind::Window:
    case SourceKind::Game:
        return KindType{"xcomposite_input", "capture_window"};
    case SourceKind::Camera:
        return KindType{"v4l2_input", "device_id"};
    default:
        return std::nullopt;
    }
}

// What an output said after it was asked to start: "start" (it runs) or
// "stop" (it gave up), whichever came first; and whether, once running, it
// lost its connection ("reconnect") or stopped. Filled on the library's
// threads.
struct StartSignal {
    // Guards the three flags, which the library's threads set while start_and_wait() polls them.
    std::mutex mutex;
    bool started = false;
    bool stopped = false;
    bool dropped = false;

    bool said()
    {
        std::lock_guard lock(mutex);
        return started || stopped;
    }
    // Speaks of a connection lost after the start. An output that never started is told by said()
    // with `started` still false.
    bool lost()
    {
        std::lock_guard lock(mutex);
        return dropped;
    }
    static void on_start(void* data, calldata_t*)
    {
        auto* self = static_cast<StartSignal*>(data);
        std::lock_guard lock(self->mutex);
        // A start that comes after the output gave up is ignored: the first word counts.
        if (!self->stopped) {
            self->started = true;
        }
    }
    static void on_stop(void* data, calldata_t*)
    {
        auto* self = static_cast<StartSignal*>(data);
        std::lock_guard lock(self->mutex);
        // The same signal means two things. Before the start it says the output failed, after it
        // that a running output was lost, which is what a refused publish looks like.
        if (self->started) {
            self->dropped = true;
        } else {
            self->stopped = true;
        }
    }
    static void on_reconnect(void* data, calldata_t*)
    {
        auto* self = static_cast<StartSignal*>(data);
        std::lock_guard lock(self->mutex);
        // Counted as lost although the library means to try again, since a server that refuses the
        // stream would otherwise look like one that is only slow.
        self->dropped = true;
    }
};

// The engine's service: the server address and key an output sends to,
// read from its settings. The library calls these on its own threads; the
// function table they use is set once, when the type is registered.
struct ServiceState {
    // service_url() and service_key() hand out pointers into these strings, so such a pointer is
    // good until the service is updated or destroyed.
    std::string server;
    std::string key;
};

ObsApi& service_api()
{
    // The callbacks below get no function table from the library, so they take it from here.
    static ObsApi api{};
    return api;
}

void service_read(ServiceState& state, obs_data_t* settings)
{
    // A missing setting reads as an empty text, as in a link, whose key is empty.
    state.server = from_c(service_api().obs_data_get_string(settings, "server"));
    state.key = from_c(service_api().obs_data_get_string(settings, "key"));
}

const char* service_name(void*)
{
    return "VANTORE service";
}

// Makes the state the library passes back as `data` to the other callbacks; service_destroy()
// frees it.
void* service_create(obs_data_t* settings, obs_service_t*)
{
    auto* state = new ServiceState;
    service_read(*state, settings);
    return state;
}

void service_destroy(void* data)
{
    delete static_cast<ServiceState*>(data);
}

void service_update(void* data, obs_data_t* settings)
{
    service_read(*static_cast<ServiceState*>(data), settings);
}

const char* service_url(void* data)
{
    return static_cast<ServiceState*>(data)->server.c_str();
}

const char* service_key(void* data)
{
    return static_cast<ServiceState*>(data)->key.c_str();
}

void register_service(const ObsApi& api)
{
    // Filled before the type is registered, because a callback may run from then on. It is a copy,
    // so it outlasts the table of the start that made it.
    service_api() = api;
    // Zeroed, so the callbacks that aren't set are null and the library treats them as not
    // offered.
    obs_service_info info{};
    info.id = ENGINE_SERVICE_TYPE;
    info.get_name = service_name;
    info.create = service_create;
    info.destroy = service_destroy;
    info.update = service_update;
    info.get_url = service_url;
    info.get_key = service_key;
    // The size tells the library how much of the struct this build knows.
    api.obs_register_service_s(&info, sizeof info);
}

// Frees what a procedure call filled in.
void free_call_data(const ObsApi& api, calldata_t& data)
{
    // A fixed buffer belongs to whoever supplied it; only one the library grew itself is freed
    // here.
    if (!data.fixed) {
        api.bfree(data.stack);
    }
    // Leaves no pointer to the freed memory behind.
    data = calldata_t{};
}

// One engine run on the library. It owns a reference to each object it made and gives them back in
// close(), while the library itself stays up for the next session.
class LibobsSession final : public EngineSession {
public:
    // Takes over the caller's reference to the transition. `canvas` must be the size the video was
    // just reset to, as later changes are measured against it.
    LibobsSession(ObsApi api, ObsSessionParts parts, Video canvas, obs_source_t* transition)
        : m_api(api), m_parts(std::move(parts)), m_canvas(canvas), m_transition(transition)
    {}
    // close() does nothing the second time, so destroying a session that was closed already is
    // fine.
    ~LibobsSession() override { close(); }

    Result<void> apply_collection(const Collection& c, bool rebuild) override
    {
        // Without `rebuild`, only items already in a scene are moved; new sources, scenes or items
        // don't appear. A rebuild that fails returns here, before anything is placed.
        if (rebuild) {
            TRY(rebuild_collection(c));
        }
        // Comes after the rebuild, since it finds items through the maps the rebuild fills.
        place_items(c);
        return ok();
    }

    Result<void> switch_scene(const Collection& c, const std::string& scene) override
    {
        auto found = m_scenes.find(scene);
        // A scene the library couldn't make has an entry without an object, and counts as missing
        // here.
        if (found == m_scenes.end() || found->second.scene == nullptr) {
            return fail(Error::coded(std::string(ENGINE_NO_SCENE), "That scene doesn't exist"));
        }
        obs_source_t* source = m_api.obs_scene_get_source(found->second.scene);
        // The transition stays on the output and only what it shows changes. With no duration it
        // is set to the new scene at once.
        if (c.transition_ms > 0) {
            m_api.obs_transition_start(m_transition, OBS_TRANSITION_MODE_AUTO, c.transition_ms, source);
        } else {
            m_api.obs_transition_set(m_transition, source);
        }
        return ok();
    }

    Result<std::vector<Choice>> source_choices(SourceKind kind, const std::string&) override
    {
        auto from = choices_of(kind);
        if (!from) {
            return std::vector<Choice>{};
        }
        return list(from->type, from->property);
    }

    Result<std::vector<Choice>> audio_devices(bool outputs) override
    {
        // Playback devices are captured by one type and microphones by another; both keep their
        // list under the same property.
        return list(outputs ? "pulse_output_capture" : "pulse_input_capture", "device_id");
    }

    Result<void> start_stream(const std::string& server, const std::string& key, std::uint32_t kbps) override
    {
        // Refused before anything changes: a running stream keeps running.
        if (kbps < MIN_STREAM_KBPS || kbps > MAX_STREAM_KBPS) {
            return fail(Error::coded(std::string(ENGINE_BAD_BITRATE), "Choose a bitrate between " +
                                                                          std::to_string(MIN_STREAM_KBPS) + " and " +
                                                                          std::to_string(MAX_STREAM_KBPS) + " kbps"));
        }
        json service{{"server", c_text(server)}, {"key", c_text(key)}};
        // The address and key travel in the service, so the output needs no settings of its own. A
        // failure returns here and `since` keeps its old value.
        TRY(start_output(OutputKind::Stream, "rtmp_output", json::object(), service, kbps));
        // Read after the start was confirmed, so it is the time the stream was seen to hold, not
        // the time it was asked for.
        double since = unix_now();
        change_status([since](EngineStatus& s) { s.since = since; });
        return ok();
    }
    Result<void> stop_stream() override
    {
        stop_output(OutputKind::Stream);
        return ok();
    }
    Result<void> start_recording(const std::string& path) override
    {
        // A folder that can't be made isn't reported here; the output then fails to start and
        // gives the reason.
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        // output_kbps() gets the rate of the last encoder made, which is 0 before the first.
        // Unlike a stream, a recording has no rate given by the caller.
        TRY(start_output(OutputKind::Record, "ffmpeg_muxer", json{{"path", c_text(path)}}, std::nullopt,
                         output_kbps(OutputKind::Record, m_encoder_kbps)));
        change_status([&](EngineStatus& s) { s.record_path = path; });
        return ok();
    }
    Result<void> stop_recording() override
    {
        stop_output(OutputKind::Record);
        return ok();
    }
    Result<void> start_link(const std::string& url) override
    {
        // The transport stream muxer sends to its service's server.
        json service{{"server", c_text(url)}, {"key", ""}};
        return start_output(OutputKind::Link, "ffmpeg_mpegts_muxer", json::object(), service,
                            output_kbps(OutputKind::Link, m_encoder_kbps));
    }
    Result<void> stop_link() override
    {
        stop_output(OutputKind::Link);
        return ok();
    }
    Result<void> start_replay(std::uint32_t seconds, const std::string& folder) override
    {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        // Two limits hold at once, seconds and megabytes, and the one reached first makes the
        // oldest data go.
        json settings{
            {"max_time_sec", seconds},
            {"max_size_mb", REPLAY_MAX_MB},
            {"directory", c_text(folder)},
            {"format", REPLAY_NAME_FORMAT},
            {"extension", "mkv"},
            // Without it the library writes underscores for the name's spaces.
            {"allow_spaces", true},
        };
        TRY(start_output(OutputKind::Replay, "replay_buffer", settings, std::nullopt,
                         output_kbps(OutputKind::Replay, m_encoder_kbps)));
        // Set once the buffer runs, so a failed start doesn't change the length shown.
        change_status([seconds](EngineStatus& s) { s.replay_seconds = seconds; });
        return ok();
    }
    Result<void> stop_replay() override
    {
        stop_output(OutputKind::Replay);
        return ok();
    }
    Result<void> save_replay() override
    {
        // Only asks for the save: the library writes the file a little later, and its path is read
        // with last_replay_path(). The call data holds nothing needed here but must still be
        // freed.
        TRY_ASSIGN(calldata_t data, call_replay_procedure("save"));
        free_call_data(m_api, data);
        return ok();
    }
    Result<std::string> last_replay_path() override
    {
        TRY_ASSIGN(calldata_t data, call_replay_procedure("get_last_replay"));
        const char* path = nullptr;
        m_api.calldata_get_string(&data, "path", &path);
        // The path points into the call data, so it is copied before that is freed. With no path,
        // the result is an empty text.
        std::string text = from_c(path);
        free_call_data(m_api, data);
        return text;
    }

    std::string version() override { return from_c(m_api.obs_get_version_string()); }

    std::vector<OutputReading> read_outputs() override
    {
        // A plain reading of the running outputs. It takes nothing out of the map, so an output
        // found stopped stays listed until stop_output() is called for it.
        std::vector<OutputReading> readings;
        for (const auto& [kind, running] : m_running) {
            OutputReading r;
            r.kind = kind;
            r.reconnecting = m_api.obs_output_reconnecting(running.output);
            // An output between two tries isn't sending but hasn't ended: inactive and
            // reconnecting reads as not stopped, inactive and not reconnecting as stopped.
            r.stopped = !m_api.obs_output_active(running.output) && !r.reconnecting;
            r.last_error = from_c(m_api.obs_output_get_last_error(running.output));
            r.total_bytes = m_api.obs_output_get_total_bytes(running.output);
            r.dropped_frames = m_api.obs_output_get_frames_dropped(running.output);
            r.total_frames = m_api.obs_output_get_total_frames(running.output);
            r.started_at = running.started_at;
            readings.push_back(std::move(r));
        }
        return readings;
    }

    // Safe to call when the kind isn't running: no event is sent, and only the status flag is
    // cleared again.
    void stop_output(OutputKind kind) override
    {
        auto found = m_running.find(kind);
        bool ended = found != m_running.end();
        if (ended) {
            // Copied out first, because the erase destroys the entry.
            RunningOutput running = found->second;
            m_running.erase(found);
            // Only a recording waits for its first data; a stream or link that hasn't sent any yet
            // can simply stop.
            halt(running.output, kind == OutputKind::Record);
            // The output goes before the service it was given.
            m_api.obs_output_release(running.output);
            if (running.service != nullptr) {
                m_api.obs_service_release(running.service);
            }
        }
        // Changed whether or not something ran, so each call gives the shared part a status to
        // publish. It comes before the stop event, so whoever reads the status on that event finds
        // the stream off.
        change_status([kind](EngineStatus& s) { set_output_flag(s, kind, false); });
        // Every end of a running stream passes here once: asked, found
        // dropped, replaced by a new one, or at shutdown.
        if (ended && kind == OutputKind::Stream && m_parts.shared) {
            publish_event(m_parts.shared->events, "obs.stream.stopped", json{{"source", STREAM_EVENT_SOURCE}});
        }
    }

    std::map<std::string, SourceSize> source_sizes() override
    {
        std::map<std::string, SourceSize> sizes;
        for (const auto& [id, entry] : m_sources) {
            // The size the library knows now, which is 0 by 0 for a source that has no picture
            // yet.
            sizes[id] = {m_api.obs_source_get_width(entry.source), m_api.obs_source_get_height(entry.source)};
        }
        return sizes;
    }

    void show_preview(bool on) override
    {
        if (!m_parts.shared) {
            return;
        }
        // Without a working video (a failed reset) there is nothing to
        // read frames from until a canvas change succeeds.
        if (on && !m_preview_attached && !m_video_lost) {
            // The flag goes in with the call and follows whether the callback is registered, so
            // showing twice attaches once.
            attach_preview(m_api, *m_parts.shared, m_canvas, m_preview_attached);
        } else if (!on) {
            detach_preview(m_api, *m_parts.shared, m_preview_attached);
        }
    }

    // Takes everything down from the users to the used: the preview and outputs, then the
    // encoders, the channels, the scenes, the sources, the captures and last the transition.
    // Changing the order could leave an object in use after the session gave it up.
    void close() override
    {
        if (m_closed) {
            return;
        }
        m_closed = true;
        if (m_parts.shared) {
            detach_preview(m_api, *m_parts.shared, m_preview_attached);
        }
        for (auto kind : {OutputKind::Stream, OutputKind::Record, OutputKind::Link, OutputKind::Replay}) {
            // Skips the kinds that aren't running, whose stop would only publish a status with
            // nothing new.
            if (m_running.count(kind) != 0) {
                stop_output(kind);
            }
        }
        // After the outputs, which encode with it.
        release_video_encoder();
        if (m_audio_encoder != nullptr) {
            m_api.obs_encoder_release(m_audio_encoder);
            m_audio_encoder = nullptr;
        }
        for (std::uint32_t channel = 0; channel < OUTPUT_CHANNELS; ++channel) {
            // The library holds its own reference to whatever sits on a channel, so an uncleared
            // channel would keep its source alive after the releases below.
            m_api.obs_set_output_source(channel, nullptr);
        }
        for (auto& [id, entry] : m_scenes) {
            // Items go before the sources they show, for the reason given in remove_source().
            release_items(entry);
            if (entry.scene != nullptr) {
                // Removing tells the library's other holders to let go, releasing gives up the
                // reference held here; an object goes away after both.
                m_api.obs_source_remove(m_api.obs_scene_get_source(entry.scene));
                m_api.obs_scene_release(entry.scene);
            }
        }
        m_scenes.clear();
        for (auto& [id, entry] : m_sources) {
            m_api.obs_source_remove(entry.source);
            m_api.obs_source_release(entry.source);
        }
        m_sources.clear();
        for (obs_source_t** capture : {&m_desktop, &m_mic}) {
            if (*capture != nullptr) {
                m_api.obs_source_remove(*capture);
                m_api.obs_source_release(*capture);
                *capture = nullptr;
            }
        }
        if (m_transition != nullptr) {
            m_api.obs_source_release(m_transition);
            m_transition = nullptr;
        }
        auto first = std::chrono::steady_clock::now();
        // The library destroys objects on a thread of its own. The call waits for that queue and
        // answers true when it had work, so it is repeated until nothing new turns up; the time
        // limit is checked between two calls.
        while (m_api.obs_wait_for_destroy_queue() && std::chrono::steady_clock::now() - first < DESTROY_WAIT_LIMIT) {}
    }

private:
    struct RunningOutput {
        obs_output_t* output = nullptr;  // owned reference
        obs_service_t* service = nullptr;  // owned reference; none for the file outputs
        std::chrono::steady_clock::time_point started_at{};
    };

    // Calls a procedure of the replay buffer; the call data it filled in,
    // which the caller frees.
    Result<calldata_t> call_replay_procedure(const char* name)
    {
        // The only check that a replay buffer is on, shared by the save and the path request so
        // both fail with the same code.
        auto found = m_running.find(OutputKind::Replay);
        if (found == m_running.end()) {
            return fail(Error::coded(std::string(ENGINE_REPLAY_OFF), "The replay buffer isn't on"));
        }
        proc_handler_t* handler = m_api.obs_output_get_proc_handler(found->second.output);
        // Starts empty and not fixed, so the library allocates what it writes, and
        // free_call_data() has to follow.
        calldata_t data{};
        m_api.proc_handler_call(handler, name, &data);
        return data;
    }

    TimerSource& timers()
    {
        // A clock given from outside is used as it is; otherwise the steady one is made at first
        // need.
        if (!m_parts.timers) {
            m_parts.timers = TimerSource::steady();
        }
        return *m_parts.timers;
    }

    void change_status(const std::function<void(EngineStatus&)>& change)
    {
        // A session without the shared part works the same, just with nobody told.
        if (m_parts.shared) {
            m_parts.shared->change_status(change);
        }
    }

    // Asks the library and not just the map: an output that ended by itself stays in m_running
    // until it is stopped, but no longer holds the encoder.
    bool any_active() const
    {
        for (const auto& [kind, running] : m_running) {
            if (m_api.obs_output_active(running.output)) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> offered_encoders() const
    {
        // A list given from outside replaces the library's own, so the choice of encoder can be
        // steered without the hardware.
        if (m_parts.offered_encoders) {
            return m_parts.offered_encoders();
        }
        std::vector<std::string> ids;
        const char* id = nullptr;
        // The library answers false once `i` is past its last type, which ends the loop.
        for (std::size_t i = 0; m_api.obs_enum_encoder_types(i, &id); ++i) {
            if (id != nullptr) {
                ids.emplace_back(id);
            }
        }
        return ids;
    }

    // The id and rate of the encoder are kept on purpose: they describe the last one made, and the
    // null pointer is what says that there is none now.
    void release_video_encoder()
    {
        if (m_video_encoder != nullptr) {
            m_api.obs_encoder_release(m_video_encoder);
            m_video_encoder = nullptr;
        }
    }

    // Makes the shared video encoder at `kbps`, trying the preferred ones
    // after `failed`; then the audio encoder when there is none yet.
    Result<void> make_encoders(std::uint32_t kbps, const std::optional<std::string>& failed)
    {
        release_video_encoder();
        // The first type the library can make is taken. That it was made doesn't prove it works; a
        // GPU encoder may fail when it starts, and start_output() deals with that.
        for (const auto& id : video_encoder_candidates(offered_encoders(), failed)) {
            obs_data_t* settings = m_api.obs_data_create_from_json(json_text(video_encoder_settings(id, kbps)).c_str());
            obs_encoder_t* made = m_api.obs_video_encoder_create(id.c_str(), "Studio video", settings, nullptr);
            m_api.obs_data_release(settings);
            if (made != nullptr) {
                // Ties the encoder to the current video, which is why a canvas change has to drop
                // it.
                m_api.obs_encoder_set_video(made, m_api.obs_get_video());
                m_video_encoder = made;
                m_encoder_id = id;
                m_encoder_kbps = kbps;
                break;
            }
            log_warn(LOG, "engine: the video encoder " + id + " couldn't be made");
        }
        // Nothing could be made, either because no type is left after `failed` or because each one
        // tried was refused.
        if (m_video_encoder == nullptr) {
            return fail(Error{"No video encoder could be created"});
        }
        // The audio encoder doesn't depend on the picture or on the bitrate asked, so it is made
        // once and kept until close().
        if (m_audio_encoder == nullptr) {
            obs_data_t* settings = m_api.obs_data_create_from_json(json_text(audio_encoder_settings()).c_str());
            m_audio_encoder = m_api.obs_audio_encoder_create("ffmpeg_aac", "Studio audio", settings, 0, nullptr);
            m_api.obs_data_release(settings);
            if (m_audio_encoder == nullptr) {
                return fail(Error{"No audio encoder could be created"});
            }
            m_api.obs_encoder_set_audio(m_audio_encoder, m_api.obs_get_audio());
        }
        std::string label(video_encoder_label(m_encoder_id));
        // Published even when the label is the same as before, as happens when only the bitrate
        // changed.
        change_status([&](EngineStatus& s) { s.encoder = label; });
        return ok();
    }

    // Asks the output to stop and waits, at most 5 s, until it no longer
    // runs (a recording's file is finished then); then stops it at once.
    // With `wait_for_data`, a running output is first given (within the
    // same 5 s) its first written data: a recording stopped before that is
    // a file no player can open.
    void halt(obs_output_t* output, bool wait_for_data = false)
    {
        // One deadline for both waits: a recording that needs 2 s to its first data has 3 s left
        // to finish its file.
        auto until = timers().now() + OUTPUT_STOP_LIMIT;
        // Also ends when the output stops by itself, as no data will come then.
        while (wait_for_data && m_api.obs_output_active(output) && m_api.obs_output_get_total_bytes(output) == 0 &&
               timers().now() < until) {
            // Doesn't sleep past the deadline: with 20 ms left it sleeps 20 ms, not 50.
            timers().sleep_until(std::min(until, timers().now() + OUTPUT_POLL), OUTPUT_POLL);
        }
        m_api.obs_output_stop(output);
        while (m_api.obs_output_active(output) && timers().now() < until) {
            timers().sleep_until(std::min(until, timers().now() + OUTPUT_POLL), OUTPUT_POLL);
        }
        // Reached by an output that didn't finish in time, such as one stuck on a dead connection.
        // A recording ended this way may lack its end.
        if (m_api.obs_output_active(output)) {
            m_api.obs_output_force_stop(output);
        }
    }

    // Starts the output and waits for its "start" or "stop" signal, at
    // most the start limit: the library's start call answers true for an
    // output that goes on to fail. With `confirm`, a started output must
    // also have sent its first data and kept its connection for a moment
    // after: a server that refuses to take a stream (an RTMP server denying
    // the publish) only closes the connection once the output runs. Empty
    // when it runs; else why not.
    std::optional<std::string> start_and_wait(obs_output_t* output, bool confirm)
    {
        // Lives on this stack frame while the library's threads write to it, so each return has to
        // come after the disconnects below.
        StartSignal signal;
        signal_handler_t* handler = m_api.obs_output_get_signal_handler(output);
        // Connected before the start is asked for, since the answer may come before the start call
        // returns.
        m_api.signal_handler_connect(handler, "start", &StartSignal::on_start, &signal);
        m_api.signal_handler_connect(handler, "stop", &StartSignal::on_stop, &signal);
        m_api.signal_handler_connect(handler, "reconnect", &StartSignal::on_reconnect, &signal);
        bool asked = m_api.obs_output_start(output);
        auto until = timers().now() + m_parts.start_limit;
        auto sleep = [&] { timers().sleep_until(std::min(until, timers().now() + SIGNAL_POLL), SIGNAL_POLL); };
        // When the library refuses outright there is no signal to wait for.
        if (asked) {
            while (!signal.said() && timers().now() < until) {
                sleep();
            }
        }
        bool started = false;
        {
            // A wait that ran out leaves this false, the same as an output that gave up.
            std::lock_guard lock(signal.mutex);
            started = signal.started;
        }
        if (started && confirm) {
            std::optional<TimerSource::time_point> sending_since;
            // The "start" signal isn't enough for a stream: it has to earn this back by sending
            // and then keeping its connection for a second.
            started = false;
            // Uses the same deadline as the wait above. With a limit of 3 s and first data at 2.5
            // s, half a second is left, less than the second needed, so the start counts as
            // failed.
            while (!signal.lost() && timers().now() < until) {
                if (!sending_since && m_api.obs_output_get_total_bytes(output) > 0) {
                    sending_since = timers().now();
                }
                if (sending_since && timers().now() - *sending_since >= STREAM_CONFIRM) {
                    started = true;
                    break;
                }
                sleep();
            }
            // A drop may arrive just after the loop last looked, so it is asked for once more.
            started = started && !signal.lost();
        }
        // From here on the library can't reach `signal`, which goes away when the method returns.
        m_api.signal_handler_disconnect(handler, "start", &StartSignal::on_start, &signal);
        m_api.signal_handler_disconnect(handler, "stop", &StartSignal::on_stop, &signal);
        m_api.signal_handler_disconnect(handler, "reconnect", &StartSignal::on_reconnect, &signal);
        if (started) {
            return std::nullopt;
        }
        if (asked) {
            // Ends an attempt still under way: one that is still connecting at the limit, or a
            // dropped one the library is about to try again.
            halt(output);
        }
        // An empty text is still a refusal; only an answer without a value means that the output
        // runs.
        return from_c(m_api.obs_output_get_last_error(output));
    }

    // Starts an output of `type` on the shared encoders, asking them for
    // `kbps`; an output of the same kind is stopped first. A GPU encoder
    // whose output doesn't start gives way to the next one.
    Result<void> start_output(OutputKind kind, const char* type, const json& settings,
                              const std::optional<json>& service_settings, std::uint32_t kbps)
    {
        // Stops the old output first, so one kind runs at most once. For a stream that was
        // running, this sends its stop event even if the new one then fails.
        stop_output(kind);
        std::string name(output_kind_name(kind));
        std::optional<std::string> failed;
        for (;;) {
            // A running output holds the encoder, and the rate with it: a stream asking 6000
            // beside a recording at 12000 goes out at 12000. With nothing active, a different rate
            // makes a new encoder.
            if (shared_encoder_step(m_video_encoder != nullptr, m_encoder_kbps, kbps, any_active()) ==
                EncoderStep::Make) {
                // `failed` is empty in the first round; later it names the type that didn't start,
                // so the search goes on after it.
                TRY(make_encoders(kbps, failed));
            }
            obs_data_t* data = m_api.obs_data_create_from_json(json_text(settings).c_str());
            obs_output_t* output = m_api.obs_output_create(type, name.c_str(), data, nullptr);
            m_api.obs_data_release(data);
            if (output == nullptr) {
                return fail(Error{"Couldn't create the " + name + " output"});
            }
            // The shared pair goes into each output, so several outputs cost one encoding of the
            // picture.
            m_api.obs_output_set_video_encoder(output, m_video_encoder);
            m_api.obs_output_set_audio_encoder(output, m_audio_encoder, 0);
            obs_service_t* service = nullptr;
            if (service_settings) {
                auto service_data = obs_data_of(m_api, *service_settings);
                service = m_api.obs_service_create(ENGINE_SERVICE_TYPE, "Studio service", service_data.get(), nullptr);
                if (service == nullptr) {
                    // The output isn't in the map yet, so nothing else would release it.
                    m_api.obs_output_release(output);
                    return fail(Error{"Couldn't create the " + name + " output's service"});
                }
                m_api.obs_output_set_service(output, service);
            }
            // Without retries set from outside, the library keeps its own.
            if (kind == OutputKind::Stream && m_parts.stream_retries) {
                m_api.obs_output_set_reconnect_settings(output, m_parts.stream_retries->count,
                                                        m_parts.stream_retries->seconds);
            }
            // A link whose receiver went ends at once, reported as stopped,
            // rather than showing as running while it calls a PC that left.
            if (kind == OutputKind::Link) {
                m_api.obs_output_set_reconnect_settings(output, 0, 0);
            }
            // Only streams need the longer proof, as only their servers refuse after the output
            // has started.
            auto refused = start_and_wait(output, kind == OutputKind::Stream);
            if (!refused) {
                // Entered once it runs, so m_running holds no output that failed to start. The map
                // owns both references from here on.
                m_running[kind] = RunningOutput{output, service, std::chrono::steady_clock::now()};
                change_status([kind](EngineStatus& s) { set_output_flag(s, kind, true); });
                return ok();
            }
            m_api.obs_output_release(output);
            if (service != nullptr) {
                m_api.obs_service_release(service);
            }
            // Two reasons to give up: the software encoder ran, so another encoder wouldn't help,
            // or another output is using the shared encoder, which then can't be swapped. The
            // failed output isn't in the map and doesn't count.
            if (m_encoder_id == "obs_x264" || any_active()) {
                // The library's own reason comes first; the general sentence is there because it
                // often has none.
                std::string text = !refused->empty()
                                       ? *refused
                                       : "The " + name + " didn't start. Check the address and your connection.";
                return fail(Error::coded(std::string(ENGINE_OUTPUT_NOT_STARTED), std::move(text)));
            }
            log_warn(LOG, "engine: " + m_encoder_id + " didn't start (" + *refused + "); trying another encoder");
            // With the encoder released, the next round has none and must make one, of a type
            // after this one. The loop ends when an output runs, when the software encoder fails
            // too, or when no type is left to try.
            failed = m_encoder_id;
            release_video_encoder();
        }
    }

    struct SourceEntry {
        obs_source_t* source = nullptr;  // owned reference
        std::string type;
        // The settings the source was last built from, as text; an equal text means there is
        // nothing to do.
        std::string config_key;
        std::uint64_t made = 0;  // which making of a source this is, never reused
    };
    struct Placed {
        std::string item;
        // A number and not the source's id or address: a source made again keeps its id, and a new
        // one may get the old address.
        std::uint64_t source = 0;  // the making of the source the item shows
        obs_sceneitem_t* scene_item = nullptr;  // owned reference
    };
    struct SceneEntry {
        obs_scene_t* scene = nullptr;  // owned reference; none when the library made none
        std::vector<Placed> items;  // in the order they were added
        // The same items by id, for placing them. It owns nothing, so it must be changed together
        // with `items`.
        std::map<std::string, obs_sceneitem_t*> by_item;
    };

    std::vector<Choice> list(std::string_view type, std::string_view property)
    {
        // A lister given from outside takes the place of the library, for the user's choices and
        // for the first device of a new source alike.
        if (m_parts.lister) {
            return m_parts.lister(type, property);
        }
        return list_property_items(m_api, type, property);
    }

    // Empties the scene but keeps the scene itself, so it can be filled again while it is on the
    // output.
    void release_items(SceneEntry& entry)
    {
        for (auto& placed : entry.items) {
            m_api.obs_sceneitem_remove(placed.scene_item);
            m_api.obs_sceneitem_release(placed.scene_item);
        }
        entry.items.clear();
        entry.by_item.clear();
    }

    // Removes the scene's items that show this making of a source.
    void take_out_items_of(SceneEntry& entry, std::uint64_t made)
    {
        std::erase_if(entry.items, [&](const Placed& placed) {
            if (placed.source != made) {
                return false;
            }
            // Taken out of the lookup as well, so place_items() can't reach an item that is gone.
            entry.by_item.erase(placed.item);
            m_api.obs_sceneitem_remove(placed.scene_item);
            m_api.obs_sceneitem_release(placed.scene_item);
            return true;
        });
    }

    // `found` is no longer valid afterwards; a caller walking the map has to step on first.
    void remove_source(std::map<std::string, SourceEntry>::iterator found)
    {
        // The items that show it go first: once a source is removed, the
        // library's drawing thread prunes the items showing it on its own, and
        // an item it pruned crashes the library if removed again here.
        for (auto& [id, scene] : m_scenes) {
            take_out_items_of(scene, found->second.made);
        }
        m_api.obs_source_remove(found->second.source);
        m_api.obs_source_release(found->second.source);
        if (m_parts.shared) {
            // Uses the id from the map's entry, so it comes before the erase.
            m_parts.shared->remove_size(found->first);
        }
        m_sources.erase(found);
    }

    // Brings the library to the collection by its differences: the canvas first, then sources,
    // scenes and audio. Sources come before scenes because a scene shows only sources that are
    // already made.
    Result<void> rebuild_collection(const Collection& c)
    {
        if (c.video != m_canvas) {
            // Refused before anything is touched, so a recording or stream goes on undisturbed. An
            // output that ended but hasn't been stopped yet counts as running here.
            if (!m_running.empty()) {
                return fail(canvas_busy());
            }
            // The video encoder is tied to the old picture; the next start
            // makes one for the new canvas.
            release_video_encoder();
            // The preview's pictures are sized for the canvas: taken off
            // the old one, and on the new one only while shown (a failed
            // reset leaves it off).
            if (m_parts.shared) {
                detach_preview(m_api, *m_parts.shared, m_preview_attached);
            }
            // The result is kept and returned further down, so that the preview can be put back
            // first.
            auto reset = reset_video(m_api, c.video);
            // Refused because something still draws, the old video stays
            // and so does the preview on it.
            m_video_lost = !reset && reset.error().code != ENGINE_CANVAS_BUSY;
            // On failure the old size stays on record, so applying the same new canvas again makes
            // another attempt.
            if (reset) {
                m_canvas = c.video;
            }
            // After a success the preview gets the new size, after a busy refusal the old one.
            if (!m_video_lost && m_parts.shared && m_parts.shared->preview_on.load()) {
                attach_preview(m_api, *m_parts.shared, m_canvas, m_preview_attached);
            }
            // A failed reset ends the rebuild here, with sources, scenes and audio as they were.
            TRY(std::move(reset));
        }

        std::set<std::string> wanted_sources;
        for (const auto& s : c.sources) {
            wanted_sources.insert(s.id);
        }
        for (auto it = m_sources.begin(); it != m_sources.end();) {
            // Taken before the removal, which erases the current entry; the other entries of a map
            // keep their iterators.
            auto next = std::next(it);
            if (!wanted_sources.contains(it->first)) {
                remove_source(it);
            }
            it = next;
        }
        for (const auto& s : c.sources) {
            build_source(s);
        }

        std::set<std::string> wanted_scenes;
        for (const auto& n : c.scenes) {
            wanted_scenes.insert(n.id);
        }
        for (auto it = m_scenes.begin(); it != m_scenes.end();) {
            if (wanted_scenes.contains(it->first)) {
                ++it;
                continue;
            }
            release_items(it->second);
            if (it->second.scene != nullptr) {
                m_api.obs_source_remove(m_api.obs_scene_get_source(it->second.scene));
                m_api.obs_scene_release(it->second.scene);
            }
            // The erase gives the next entry, as the old iterator is gone.
            it = m_scenes.erase(it);
        }
        for (const auto& n : c.scenes) {
            build_scene(n);
        }

        build_audio(c.audio);
        return ok();
    }

    // Does the least that is enough: nothing for unchanged settings, an update for the same type,
    // a new source for another type. An update keeps the capture and the scene items that show it.
    void build_source(const Source& s)
    {
        // Filled in first, so a setting left out and the same one written with its default value
        // count as equal.
        json filled = settings_with_defaults(s.kind, s.settings);
        std::string key = source_config_key(s.kind, filled);
        auto found = m_sources.find(s.id);
        if (found != m_sources.end() && found->second.config_key == key) {
            return;
        }
        ObsSourcePlan plan = obs_source_plan(s.kind, filled);
        if (found != m_sources.end()) {
            if (found->second.type == plan.type) {
                auto data = obs_data_of(m_api, plan.settings);
                m_api.obs_source_update(found->second.source, data.get());
                found->second.config_key = std::move(key);
                return;
            }
            // The library can't change a source's type: it is made again,
            // and the scenes that show it place the new one.
            remove_source(found);
        }
        obs_source_t* source = nullptr;
        if (type_exists(m_api, plan.type)) {
            std::string id = c_text(s.id);
            auto data = obs_data_of(m_api, plan.settings);
            source = m_api.obs_source_create(plan.type.c_str(), id.c_str(), data.get(), nullptr);
        }
        if (source == nullptr) {
            log_warn(LOG, "couldn't create " + s.name + " (" + capitalised(s.kind) + ")");
            // No entry is stored, so scenes leave the item out and the next rebuild tries again.
            return;
        }
        if (s.settings.is_object()) {
            auto monitor = s.settings.find("_monitor");
            // Has to be a real true: a number or a text is ignored.
            if (monitor != s.settings.end() && monitor->is_boolean() && monitor->get<bool>()) {
                m_api.obs_source_set_monitoring_type(source, OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT);
            }
        }
        choose_first_device(s, plan.type, source);
        // The count goes up before it is stored, so the first source is number 1 and 0 matches
        // none.
        m_sources[s.id] = SourceEntry{source, plan.type, std::move(key), ++m_made};
    }

    // A new capture that names no device, screen or window takes the first
    // one listed; the collection keeps naming none.
    void choose_first_device(const Source& s, const std::string& type, obs_source_t* source)
    {
        const char* own_key = kind_choice_key(s.kind);
        const char* property = choice_property_of(type);
        // Kinds without a device list, such as images and texts, end here.
        if (own_key == nullptr || property == nullptr) {
            return;
        }
        if (s.settings.is_object()) {
            auto own = s.settings.find(own_key);
            // The collection names a device, so that one stays, even if it isn't plugged in now.
            if (own != s.settings.end() && own->is_string() && !own->get_ref<const std::string&>().empty()) {
                return;
            }
        }
        auto items = list(type, property);
        // With nothing to choose from, the source stays as it was made.
        if (items.empty()) {
            return;
        }
        json first = json::object();
        if (type == "xshm_input") {
            // The screen capture wants a number while choices are text, so "0" is turned into 0; a
            // value that isn't a number leaves the source alone.
            auto n = screen_number(items.front().value);
            if (!n) {
                return;
            }
            first[property] = *n;
        } else {
            first[property] = items.front().value;
        }
        auto data = obs_data_of(m_api, first);
        // Only the source is told. The stored key still comes from the collection, so the next
        // rebuild sees no change and keeps this device.
        m_api.obs_source_update(source, data.get());
        log_info(LOG, s.name + " uses the first available device");
    }

    void build_scene(const Scene& n)
    {
        auto found = m_scenes.find(n.id);
        if (found == m_scenes.end()) {
            std::string id = c_text(n.id);
            // Stored even when the library made no scene; the check below then skips it, and
            // switch_scene() reports it as missing.
            found = m_scenes.emplace(n.id, SceneEntry{m_api.obs_scene_create(id.c_str()), {}, {}}).first;
        }
        SceneEntry& entry = found->second;
        if (entry.scene == nullptr) {
            return;
        }
        // What the scene should show, in order: each item whose source the
        // library has.
        std::vector<std::pair<const Item*, const SourceEntry*>> wanted;
        wanted.reserve(n.items.size());
        for (const auto& item : n.items) {
            auto source = m_sources.find(item.source);
            // An item whose source couldn't be made is left out, and the others keep their order.
            if (source != m_sources.end()) {
                wanted.emplace_back(&item, &source->second);
            }
        }
        // Compares order, item ids and the making of each source with what is placed. If all
        // agree, the items stay, so an unrelated edit doesn't make the picture flicker.
        bool same = wanted.size() == entry.items.size();
        for (std::size_t i = 0; same && i < wanted.size(); ++i) {
            // The making catches a source that was built again under its old id: number 3 placed
            // and number 7 wanted is a difference.
            same = wanted[i].first->id == entry.items[i].item && wanted[i].second->made == entry.items[i].source;
        }
        if (same) {
            return;
        }
        // Any difference places the whole scene afresh, because the library stacks items in the
        // order they are added.
        release_items(entry);
        for (const auto& [item, source] : wanted) {
            obs_sceneitem_t* placed = m_api.obs_scene_add(entry.scene, source->source);
            if (placed == nullptr) {
                continue;
            }
            // obs_scene_add() gives no reference to keep, so one is taken here; release_items()
            // gives it back.
            m_api.obs_sceneitem_addref(placed);
            // Placed right after it was added, so it doesn't wait at its default position for
            // place_items().
            apply_item_transform(placed, *item);
            // An item id that is already in the scene isn't stored twice: the first stays and this
            // one is taken out again.
            if (entry.by_item.emplace(item->id, placed).second) {
                entry.items.push_back(Placed{item->id, source->made, placed});
            } else {
                m_api.obs_sceneitem_remove(placed);
                m_api.obs_sceneitem_release(placed);
            }
        }
    }

    void build_audio(const Audio& audio)
    {
        // Holds the devices alone, so changing a volume or a mute doesn't restart the captures. It
        // has at least the "|", so the first call differs from the empty stored key and builds
        // them.
        std::string key = audio.desktop + "|" + audio.mic;
        if (key != m_audio_key) {
            for (auto [capture, channel] : {std::pair{&m_desktop, DESKTOP_CHANNEL}, std::pair{&m_mic, MIC_CHANNEL}}) {
                if (*capture != nullptr) {
                    // The channel lets go before the capture is removed, so the output doesn't
                    // keep the old device.
                    m_api.obs_set_output_source(channel, nullptr);
                    m_api.obs_source_remove(*capture);
                    m_api.obs_source_release(*capture);
                    *capture = nullptr;
                }
            }
            m_desktop = make_capture(audio.desktop, "pulse_output_capture", "Desktop audio", DESKTOP_CHANNEL);
            m_mic = make_capture(audio.mic, "pulse_input_capture", "Mic", MIC_CHANNEL);
            m_audio_key = std::move(key);
        }
        // Set on each call, as volume and mute aren't part of the key and a new capture starts
        // with the library's own values.
        if (m_desktop != nullptr) {
            m_api.obs_source_set_volume(m_desktop, audio.desktop_volume);
            m_api.obs_source_set_muted(m_desktop, audio.desktop_muted);
        }
        if (m_mic != nullptr) {
            m_api.obs_source_set_volume(m_mic, audio.mic_volume);
            m_api.obs_source_set_muted(m_mic, audio.mic_muted);
        }
    }

    obs_source_t* make_capture(const std::string& device, const std::string& type, const char* name,
                               std::uint32_t channel)
    {
        // An empty device means that this capture is switched off. The channel was cleared before
        // and stays empty.
        if (device.empty() || !type_exists(m_api, type)) {
            return nullptr;
        }
        auto data = obs_data_of(m_api, json{{"device_id", device}});
        obs_source_t* capture = m_api.obs_source_create(type.c_str(), name, data.get(), nullptr);
        if (capture != nullptr) {
            // An audio source is heard once it sits on a channel; it needs no scene.
            m_api.obs_set_output_source(channel, capture);
        }
        return capture;
    }

    // Moves, sizes, crops and hides the items already there. One the library doesn't have is
    // passed over, as it needs a rebuild to appear.
    void place_items(const Collection& c)
    {
        for (const auto& n : c.scenes) {
            auto found = m_scenes.find(n.id);
            if (found == m_scenes.end()) {
                continue;
            }
            for (const auto& item : n.items) {
                auto placed = found->second.by_item.find(item.id);
                if (placed != found->second.by_item.end()) {
                    apply_item_transform(placed->second, item);
                }
            }
        }
    }

    // Writes the full placement each time, so the result doesn't depend on what was set before.
    void apply_item_transform(obs_sceneitem_t* placed, const Item& item)
    {
        // Makes x and y the item's top left corner.
        m_api.obs_sceneitem_set_alignment(placed, OBS_ALIGN_LEFT | OBS_ALIGN_TOP);
        // Without stretch the picture keeps its shape inside the box: 1920x1080 in a box of
        // 640x640 becomes 640x360.
        m_api.obs_sceneitem_set_bounds_type(placed, item.stretch ? OBS_BOUNDS_STRETCH : OBS_BOUNDS_SCALE_INNER);
        // 0 is the centre, so in that box 140 pixels stay free above and below.
        m_api.obs_sceneitem_set_bounds_alignment(placed, 0);
        vec2 bounds{};
        bounds.x = item.w;
        bounds.y = item.h;
        m_api.obs_sceneitem_set_bounds(placed, &bounds);
        vec2 pos{};
        pos.x = item.x;
        pos.y = item.y;
        m_api.obs_sceneitem_set_pos(placed, &pos);
        // The order is left, top, right, bottom, and all four are counted on the source before it
        // is scaled.
        obs_sceneitem_crop crop{item.crop.left, item.crop.top, item.crop.right, item.crop.bottom};
        m_api.obs_sceneitem_set_crop(placed, &crop);
        m_api.obs_sceneitem_set_visible(placed, item.visible);
    }

    ObsApi m_api;
    ObsSessionParts m_parts;
    // The canvas of the last video reset that worked.
    Video m_canvas;
    obs_source_t* m_transition = nullptr;  // owned reference
    std::map<std::string, SourceEntry> m_sources;
    std::map<std::string, SceneEntry> m_scenes;
    obs_source_t* m_desktop = nullptr;  // owned reference
    obs_source_t* m_mic = nullptr;  // owned reference
    // The devices the two captures were made for.
    std::string m_audio_key;
    // Counts the sources made by this session; it only goes up.
    std::uint64_t m_made = 0;
    std::map<OutputKind, RunningOutput> m_running;  // the outputs started and not stopped since
    obs_encoder_t* m_video_encoder = nullptr;  // owned reference, shared by every output
    obs_encoder_t* m_audio_encoder = nullptr;  // owned reference, shared by every output
    std::string m_encoder_id;  // of the last video encoder made
    std::uint32_t m_encoder_kbps = 0;  // of the last video encoder made; 0 before the first
    bool m_preview_attached = false;  // the preview's frame callback is registered
    bool m_video_lost = false;  // the last video reset failed
    bool m_closed = false;
};

// Used for a module whose file isn't there and for one that won't open, since installing the
// package is the answer to both.
Error missing_module(const std::string& module)
{
    return Error::coded(std::string(RUNTIME_MISSING), "Couldn't get the OBS engine: its module " + module +
                                                          " isn't installed; install the Debian package " +
                                                          OBS_MODULES_PACKAGE);
}

Result<void> load_modules(const ObsApi& api)
{
    auto folders = obs_folders();
    // All files are looked for before the first one is opened, so a missing one fails the start
    // without half the modules loaded.
    for (const auto& module : obs_engine_modules()) {
        if (!std::filesystem::exists(folders.modules / (module + ".so"))) {
            return fail(missing_module(module));
        }
    }
    for (const auto& module : obs_engine_modules()) {
        std::string file = (folders.modules / (module + ".so")).string();
        std::string data = slash_dir(folders.module_data / module);
        obs_module_t* opened = nullptr;
        int result = api.obs_open_module(&opened, file.c_str(), data.c_str());
        // A module that can't be opened ends the start, while one that opens but doesn't
        // initialise is only logged. Its source types are then unknown, and build_source() skips
        // them.
        if (result != MODULE_SUCCESS || opened == nullptr) {
            return fail(missing_module(module));
        }
        if (!api.obs_init_module(opened)) {
            log_warn(LOG, "the module " + module + " didn't load");
        }
    }
    // Comes after the last module, for those that need to see what the others registered.
    api.obs_post_load_modules();
    return ok();
}

// Brings the library up in the order it needs: platform and display, startup, audio, video,
// modules, service, transition. A step that fails returns its error, and what was finished stays
// for the next attempt.
Result<std::unique_ptr<EngineSession>> start_session(const ObsSessionParts& parts, const EngineRuntime& runtime,
                                                     const Collection& collection)
{
    TRY_ASSIGN(ObsApi api, load_obs_api(runtime));
    // Lets the caller swap single functions before the first one is used.
    if (parts.adjust_api) {
        parts.adjust_api(api);
    }
    auto& library = library_state();
    std::lock_guard lock(library.mutex);
    // Skipped also when something else in the process has already started the library, which can't
    // be started twice.
    if (!library.started && !api.obs_initialized()) {
        void* display = open_x_display(runtime.display);
        if (display == nullptr) {
            return fail(Error::coded(std::string(RUNTIME_NO_DISPLAY), "The OBS engine needs an X display."));
        }
        // Both have to be set before startup, which reads them when it connects to the display.
        api.obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
        api.obs_set_nix_platform_display(display);
        auto module_config = parts.data_folder / "obs-modules";
        std::error_code ignored;
        std::filesystem::create_directories(module_config, ignored);
        std::string config = slash_dir(module_config);
        if (!api.obs_startup("en-US", config.c_str(), nullptr)) {
            return fail("The OBS engine couldn't start");
        }
        std::string data = slash_dir(obs_folders().data);
        api.obs_add_data_path(data.c_str());
    }
    library.started = true;
    if (!library.audio) {
        obs_audio_info audio{};
        audio.samples_per_sec = 48000;
        audio.speakers = SPEAKERS_STEREO;
        if (!api.obs_reset_audio(&audio)) {
            return fail("The OBS engine couldn't start audio");
        }
        library.audio = true;
    }
    // Done on each start, unlike the steps around it, because each collection brings its own
    // canvas. It comes before the modules, which may use the graphics while they load.
    TRY(reset_video(api, collection.video));
    if (!library.modules) {
        TRY(load_modules(api));
        library.modules = true;
    }
    if (!library.service) {
        register_service(api);
        library.service = true;
    }
    obs_source_t* transition = api.obs_source_create_private("fade_transition", "Fade", nullptr);
    if (transition == nullptr) {
        return fail("The OBS engine's transitions didn't load");
    }
    // The transition sits on the picture's channel for the whole session; scenes are shown by
    // changing what it holds.
    api.obs_set_output_source(0, transition);
    // The session owns the transition from here on and releases it in close().
    return std::unique_ptr<EngineSession>(std::make_unique<LibobsSession>(api, parts, collection.video, transition));
}

}  // namespace

// The file names without ".so"; load_modules() opens them in this order and wants each of them
// present.
const std::vector<std::string>& obs_engine_modules()
{
    // Not "rtmp-services": as Debian builds it, it fetches its list of
    // streaming services from the internet each time it loads, and nothing
    // the engine does needs that list.
    static const std::vector<std::string> modules = {
        "obs-ffmpeg",   "obs-x264",       "obs-outputs",      "obs-transitions", "obs-filters",
        "image-source", "text-freetype2", "linux-pulseaudio", "linux-capture",   "linux-v4l2",
    };
    return modules;
}

// Fills in what the collection left out and keeps what it has. The result feeds the key and the
// plan, so a default changed here makes existing sources count as changed.
json settings_with_defaults(SourceKind kind, const json& settings)
{
    json s = settings.is_object() ? settings : json::object();
    auto add = [&s](const char* key, json value) {
        // A key that is present counts as set, even when its value is null.
        if (!s.contains(key)) {
            s[key] = std::move(value);
        }
    };
    switch (kind) {
    case SourceKind::Game:
        add("capture_mode", "any_fullscreen");
        break;
    case SourceKind::Camera:
        add("audio_output_mode", 0);
        add("active", true);
        break;
    case SourceKind::Browser:
        add("width", 1920);
        add("height", 1080);
        add("reroute_audio", false);
        break;
    case SourceKind::Media:
        add("is_local_file", false);
        add("buffering_mb", 2);
        add("hw_decode", true);
        break;
    default:
        break;
    }
    return s;
}

// The kind goes in front because two kinds can have equal settings: a window and a game with the
// same JSON are still different sources.
std::string source_config_key(SourceKind kind, const json& filled)
{
    return capitalised(kind) + json_text(filled);
}

// Translates a kind and its settings into a library type and the keys that type reads. Keys it
// doesn't rename are passed on as they are.
ObsSourcePlan obs_source_plan(SourceKind kind, const json& filled)
{
    json s = filled.is_object() ? filled : json::object();
    switch (kind) {
    case SourceKind::Display: {
        // Turns the text "1" into the number 1. A value that can't be read is dropped with its
        // key, and no screen is named.
        auto screen = s.contains("monitor_id") ? screen_number(s["monitor_id"]) : std::nullopt;
        s.erase("monitor_id");
        if (screen) {
            s["screen"] = *screen;
        }
        return {"xshm_input", std::move(s)};
    }
    case SourceKind::Window:
        rename_key(s, "window", "capture_window");
        return {"xcomposite_input", std::move(s)};
    case SourceKind::Game: {
        auto mode = s.find("capture_mode");
        // Only the mode "window" captures a window; any other mode, or none, captures the screen,
        // as the library has no game capture here.
        if (mode != s.end() && mode->is_string() && mode->get_ref<const std::string&>() == "window") {
            rename_key(s, "window", "capture_window");
            return {"xcomposite_input", std::move(s)};
        }
        return {"xshm_input", std::move(s)};
    }
    case SourceKind::Camera:
        rename_key(s, "video_device_id", "device_id");
        return {"v4l2_input", std::move(s)};
    case SourceKind::Image:
        return {"image_source", std::move(s)};
    case SourceKind::Text: {
        auto color = s.find("color");
        if (color != s.end()) {
            // Copied before the erase, as it is needed up to twice after it.
            json value = *color;
            s.erase(color);
            // The text type draws a gradient between two colours, so one colour goes into both. A
            // colour given for either end is kept.
            if (!s.contains("color1")) {
                s["color1"] = value;
            }
            if (!s.contains("color2")) {
                s["color2"] = value;
            }
        }
        // Creates the entry when there is none; that and any font that isn't an object are
        // replaced by an empty object.
        json& font = s["font"];
        if (!font.is_object()) {
            font = json::object();
        }
        auto face = font.find("face");
        std::string asked = face != font.end() && face->is_string() ? face->get<std::string>() : std::string();
        // Written in each case: the family found for the name asked, or for an empty name when
        // none was given.
        font["face"] = installed_font_family(asked);
        return {"text_ft2_source_v2", std::move(s)};
    }
    case SourceKind::Browser:
        return {"browser_source", std::move(s)};
    case SourceKind::Media:
        return {"ffmpeg_source", std::move(s)};
    case SourceKind::Color:
        return {"color_source_v3", std::move(s)};
    }
    return {"", std::move(s)};
}

// The parts are kept inside the returned function, so it can start one session after another; each
// session gets its own copy.
SessionStarter obs_session_starter(ObsSessionParts parts)
{
    return [parts = std::move(parts)](const EngineRuntime& runtime, const Collection& collection) {
        return start_session(parts, runtime, collection);
    };
}

}  // namespace vantore
