// The built-in studio engine's outputs on the system's rendering library,
// with the default collection (its "Gameplay" scene on air: a capture of
// the X screen filling the canvas) at 1920x1080 under a virtual display of
// its own (1920x1080, with a moving picture on it) and a private sound
// server. One run prints:
//
// preview JPEG encode  one 768x432 frame encoded as the preview's JPEG
//                      file, on this thread: a test pattern, and a picture
//                      the engine made of the screen (decoded back to RGBA).
// preview thread       the CPU of the thread "obs-preview" (% of one core)
//                      over a window with the preview shown: at 60 fps
//                      (one frame in three taken, 20 pictures a second) and
//                      at 30 fps (every frame, 30 a second), with the
//                      pictures made in the window.
// preview latency      from the library's time of a frame to its picture
//                      being served (the encoder's end, when it replaces
//                      the newest picture), at 30 fps.
// engine, preview off and on
//                      the CPU of this process (% of one core) and its
//                      memory at 1080p30 over the same window length:
//                      before the preview was ever shown (no callback
//                      registered: the same as an engine with no preview),
//                      shown, and switched off again (callback removed).
// recording            CPU (% of one core) of this process over 60 s of
//                      recording at 1080p30 with x264 ("veryfast", constant
//                      6000 kbps, a key frame every 2 s, 2 B-frames, AAC
//                      160 kbps, mkv), preview off, then of a headless OBS
//                      Studio 29 recording the same collection with the same
//                      settings on a display of its own, one after the
//                      other in the same run; each file's length and
//                      bitrate as ffprobe reads them.
// replay save          from `save_replay` to the new file's path, with a
//                      replay buffer of 10 s running.
// going live           `stage_go_live` through the command dispatcher on a
//                      Core of its own (its Studio started from the page once
//                      the engine above has shut down), with the program's
//                      relay in front of an nginx platform, the same
//                      collection at 30 fps: from the call to its answer, to
//                      the first picture a player of nginx gets, and to the
//                      relay showing the destination live (its pushes report
//                      every 2 s, so this one lags the picture by up to that).
//
// The 60 fps figures come last: after a canvas change the rendering
// library's own threads cost more for a while, which would colour the
// others. Run by `make bench` through bench/run.sh. Every proxy setting of
// this program and of OBS points at a closed local port: nothing goes out.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/state/core.h"
#include "commands/command_test_support.h"
#include "commands/dispatcher.h"
#include "core/event_bus.h"
#include "core/runtime.h"
#include "core/timers.h"
#include "logging/log.h"
#include "multistream/destinations.h"
#include "multistream/relay.h"
#include "obs/obs_test_support.h"
#include "store/store.h"
#include "studio_bench_support.h"
#include "studio_engine/engine_thread.h"
#include "studio_engine/obs_session.h"
#include "studio_engine/preview.h"
#include "testing/peers/child_process.h"
#include "testing/peers/obs_studio.h"
#include "testing/peers/pulse_server.h"
#include "testing/rtmp_peers.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore {
namespace {

using namespace bench;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int ENCODES = 500;
constexpr auto SETTLE = 3s;
constexpr auto WINDOW = 10s;

constexpr double TARGET_ENCODE_MS = 2;
constexpr double TARGET_PREVIEW_THREAD_PCT = 5;
constexpr double TARGET_LATENCY_MS = 100;
constexpr double TARGET_OFF_POINTS = 5;

constexpr std::uint32_t RECORD_KBPS = 6000;
// From a recording's start to its window: the encoder's first seconds cost
// more (look-ahead filling up).
constexpr auto RECORD_SETTLE = 5s;
constexpr auto RECORD_WINDOW = 60s;
constexpr int REPLAY_SAVES = 5;
constexpr std::uint32_t REPLAY_SECONDS = 10;
constexpr int GO_LIVE_SAMPLES = 5;

constexpr double TARGET_RECORD_OVER_OBS = 1.15;

double process_cpu_seconds()
{
    return cpu_seconds(::getpid());
}

// The CPU time of this process's threads of one name.
double thread_cpu_seconds(const std::string& name)
{
    double seconds = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        auto t = read_ticks(task.path() / "stat");
        if (t && t->name == name) {
            seconds += t->seconds;
        }
    }
    return seconds;
}

std::uint64_t monotonic_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// ---- the preview's pictures, timed ----

// What the engine's encoder thread did: each picture's time from the
// library's frame to its end, in ms.
struct PictureLog {
    std::mutex mutex;
    std::vector<double> latency_ms;
    std::atomic<long> pictures{0};
    std::optional<PreviewFrame> kept;  // one frame the engine made, for the encode figures

    void clear()
    {
        std::lock_guard lock(mutex);
        latency_ms.clear();
    }
    std::vector<double> latencies()
    {
        std::lock_guard lock(mutex);
        return latency_ms;
    }
};

PreviewEncoder timed_encoder(const std::shared_ptr<PictureLog>& log)
{
    return [log](const PreviewFrame& frame) {
        auto file = encode_preview_jpeg(frame);
        // The picture is served the moment the encoder returns it.
        std::uint64_t done = monotonic_ns();
        if (file) {
            ++log->pictures;
            std::lock_guard lock(log->mutex);
            if (frame.timestamp != 0 && done >= frame.timestamp) {
                log->latency_ms.push_back(static_cast<double>(done - frame.timestamp) / 1e6);
            }
            if (!log->kept) {
                log->kept = frame;
            }
        }
        return file;
    };
}

// A 768x432 test pattern: gradients, with sharp-edged blocks and fine
// stripes over a part of it (text and edges cost an encoder more than flat
// areas).
PreviewFrame test_pattern()
{
    PreviewFrame f;
    f.width = PREVIEW_WIDTH;
    f.height = 432;
    f.pixels.resize(static_cast<std::size_t>(f.width) * f.height * 4);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            std::uint8_t* p = f.pixels.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
            p[0] = static_cast<std::uint8_t>(x * 255 / f.width);
            p[1] = static_cast<std::uint8_t>(y * 255 / f.height);
            p[2] = static_cast<std::uint8_t>(((x / 24) + (y / 24)) % 2 == 0 ? 40 : 200);
            if (y > f.height / 2 && x % 4 < 2) {
                p[0] = p[1] = p[2] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
            }
            p[3] = 255;
        }
    }
    return f;
}

std::vector<double> time_encodes(const PreviewFrame& frame)
{
    std::vector<double> ms;
    ms.reserve(ENCODES);
    for (int i = 0; i < ENCODES; ++i) {
        auto begun = Steady::now();
        auto file = encode_preview_jpeg(frame);
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - begun).count());
        if (!file) {
            give_up("the encoder refused a frame");
        }
    }
    return ms;
}

// ---- the engine ----

Collection bench_collection(std::uint32_t fps)
{
    Collection c = default_collection();
    c.video = Video{1920, 1080, fps};
    return normalize_collection(c);
}

struct Window {
    std::vector<std::pair<std::string, double>> threads;
    double seconds = 0;
    double process_pct = 0;
    double preview_pct = 0;
    long pictures = 0;
    Memory memory;
};

Window measure_window(PictureLog& log)
{
    Window w;
    long pictures0 = log.pictures.load();
    double process0 = process_cpu_seconds();
    double preview0 = thread_cpu_seconds("obs-preview");
    auto threads0 = thread_ticks(::getpid());
    auto begun = Steady::now();
    std::this_thread::sleep_for(WINDOW);
    w.seconds = std::chrono::duration<double>(Steady::now() - begun).count();
    w.threads = busiest_threads(threads0, thread_ticks(::getpid()), w.seconds);
    w.process_pct = 100 * (process_cpu_seconds() - process0) / w.seconds;
    w.preview_pct = 100 * (thread_cpu_seconds("obs-preview") - preview0) / w.seconds;
    w.pictures = log.pictures.load() - pictures0;
    w.memory = memory_mib("self");
    return w;
}

void print_window(const char* name, const Window& w)
{
    std::fprintf(g_out,
                 "  %-32s process CPU %6.1f %% of a core   obs-preview %5.2f %%   pictures %5.1f/s   RSS %7.1f MiB   "
                 "USS %7.1f MiB\n",
                 name, w.process_pct, w.preview_pct, static_cast<double>(w.pictures) / w.seconds, w.memory.rss,
                 w.memory.uss);
    std::fprintf(g_out, "    busiest threads (%% of a core): %s\n", busiest_line(w.threads).c_str());
}

void apply_or_give_up(StudioEngine& engine, const Collection& c)
{
    auto applied = engine.apply_collection(c, true);
    if (!applied) {
        give_up("the engine refused the collection: " + applied.error().message);
    }
}

double seconds_of(std::chrono::milliseconds d)
{
    return static_cast<double>(d.count()) / 1000;
}

// What ffprobe reads of a finished file: "duration=..., bit_rate=...".
std::string file_figures(const fs::path& file)
{
    auto out = testing::run_capture("ffprobe",
                                    {"-v", "error", "-show_entries", "format=duration,bit_rate:stream=codec_name",
                                     "-of", "compact=p=0:nk=0", file.string()},
                                    30s);
    if (!out || out->empty()) {
        return "(ffprobe read nothing)";
    }
    std::string text = *out;
    for (auto& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

// The one file a folder holds after a recording.
fs::path only_file(const fs::path& folder)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file()) {
            return entry.path();
        }
    }
    give_up("no recording in " + folder.string());
}

// Makes the shared video encoder at `kbps`: a recording asks the encoder's
// own bitrate, so a short stream to a sink that throws it away makes the
// encoder first.
void make_encoder_at(StudioEngine& engine, std::uint32_t kbps, const fs::path& logs)
{
    std::string error;
    auto sink = testing::RtmpSink::start(logs, &error);
    if (!sink) {
        give_up("no RTMP sink: " + error);
    }
    auto streamed = engine.start_stream(sink->url(), "bench", kbps);
    if (!streamed) {
        give_up("the engine didn't stream to the sink: " + streamed.error().message);
    }
    std::this_thread::sleep_for(1s);
    engine.stop_stream();
}

Side record_with_engine(StudioEngine& engine, pid_t display, const fs::path& folder)
{
    Side side;
    side.name = "engine";
    side.process = ::getpid();
    side.display = display;
    auto started = engine.start_recording((folder / "engine.mkv").string());
    if (!started) {
        give_up("the engine didn't record: " + started.error().message);
    }
    std::this_thread::sleep_for(RECORD_SETTLE);
    begin_window(side);
    std::this_thread::sleep_for(RECORD_WINDOW);
    end_window(side, seconds_of(RECORD_WINDOW), "self");
    engine.stop_recording();
    return side;
}

Side record_with_obs(const Collection& collection, const fs::path& logs, std::string* file_line)
{
    testing::ObsStudioOptions options;
    options.scenes = obs_scene_collection(collection);
    options.canvas_width = collection.video.width;
    options.canvas_height = collection.video.height;
    options.fps = collection.video.fps;
    options.screen = "1920x1080x24";
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
        options.env[proxy] = CLOSED_PROXY;
    }
    // The stream's encoder settings for the recording: constant bitrate,
    // "veryfast", a key frame every 60 frames, 2 B-frames; AAC 160.
    options.profile = {{"RecQuality", "Stream"}, {"RecRB", "false"},     {"VBitrate", std::to_string(RECORD_KBPS)},
                       {"ABitrate", "160"},      {"Preset", "veryfast"}, {"x264Settings", "keyint=60 bframes=2"}};
    std::string error;
    auto obs = testing::ObsStudio::start("bench-Pa55word", &error, options);
    if (!obs || !obs->running()) {
        give_up("OBS didn't start: " + error + " (see " + logs.string() + ")");
    }
    testing::RunningClient client(ObsConfig{"127.0.0.1", obs->port(), true}, obs->password());
    if (!client.status_is("connected", 30s)) {
        give_up("OBS's WebSocket didn't answer");
    }
    std::this_thread::sleep_for(RECORD_SETTLE);
    if (!client.request("StartRecord")) {
        give_up("OBS didn't start recording");
    }
    Side side;
    side.name = "OBS";
    side.process = obs->pid();
    side.display = obs->display_pid();
    std::this_thread::sleep_for(RECORD_SETTLE);
    begin_window(side);
    std::this_thread::sleep_for(RECORD_WINDOW);
    end_window(side, seconds_of(RECORD_WINDOW), std::to_string(obs->pid()));
    (void)client.request("StopRecord");
    testing::wait_until([&] { return !client.client->state_snapshot().recording; }, 30s, 100ms);
    std::this_thread::sleep_for(1s);
    *file_line = file_figures(only_file(obs->recordings()));
    obs->quit();
    return side;
}

std::vector<double> measure_replay_saves(StudioEngine& engine, const fs::path& folder)
{
    auto started = engine.start_replay(REPLAY_SECONDS, folder.string());
    if (!started) {
        give_up("the engine didn't keep a replay buffer: " + started.error().message);
    }
    std::this_thread::sleep_for(std::chrono::seconds(REPLAY_SECONDS));
    std::vector<double> samples;
    for (int i = 0; i < REPLAY_SAVES; ++i) {
        auto begun = Steady::now();
        auto saved = engine.save_replay();
        double ms = ms_since(begun);
        if (!saved) {
            give_up("the replay wasn't saved: " + saved.error().message);
        }
        samples.push_back(ms);
        // Names are whole seconds: the next save gets a name of its own.
        std::this_thread::sleep_for(1100ms);
    }
    engine.stop_replay();
    return samples;
}

struct GoLiveSamples {
    std::vector<double> answered;
    std::vector<double> picture;
    std::vector<double> live;
};

// One page call through the dispatcher; its answer comes to the future.
std::future<std::pair<bool, std::string>>
call(CommandDispatcher& dispatcher, const std::shared_ptr<testing::TestApp>& app, const char* name, json payload)
{
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answer->get_future();
    dispatcher.invoke(CommandCall{name, std::move(payload), ReplyChannel([answer](bool ok, std::string text) {
                                      answer->set_value({ok, std::move(text)});
                                  }),
                                  app});
    return future;
}

std::string destination_state(const MultistreamRelay& relay, const std::string& id)
{
    auto status = relay.status();
    auto it = status.destinations.find(id);
    return it == status.destinations.end() ? std::string() : it->second.state;
}

// Going live from the page, GO_LIVE_SAMPLES times, stopping between, on a
// Core of its own (its folders in `root`) whose Studio is started from the
// page: the program's relay on a port of its own with one destination on
// nginx.
GoLiveSamples measure_go_live(const Collection& collection, const fs::path& root)
{
    const fs::path data = root / "page-data";
    fs::create_directories(data);
    ::setenv("QUORVANE_VANTORE_DATA", data.c_str(), 1);
    ::setenv("QUORVANE_LINK_DIR", (root / "page-link").c_str(), 1);
    auto store = Store::open_in(data);
    if (!store) {
        give_up("no store: " + store.error().message);
    }
    auto core =
        Core::create(*store, std::make_unique<testing::MemorySecrets>(), [](const std::string&) { return ok(); });
    core->stage = std::make_shared<Stage>(core->events, *store,
                                          create_studio_engine(core->events, data, TimerSource::steady()), collection);

    auto platform = testing::RtmpServer::start();
    if (!platform) {
        give_up("nginx didn't start");
    }
    RelayOptions options;
    options.port = testing::free_port();
    auto relay = MultistreamRelay::create(core->events, core->db, *core->secrets, options);
    core->relay = relay;
    Destination d;
    d.id = "nginx";
    d.platform = "custom";
    d.name = "nginx";
    d.server = platform->server_url();
    d.enabled = true;
    const std::string key = "bench-key";
    if (!core->secrets->set_secret(stream_key_secret(d.id), key) ||
        !core->db->put_setting(std::string(MULTISTREAM_SETTING),
                               multistream_config_json(MultistreamConfig{true, {d}}))) {
        give_up("the destination wasn't stored");
    }
    relay->restart();

    auto runtime = Runtime::start(Runtime::Options{2, 2});
    core->attach_runtime(runtime.get());
    CommandDispatcher dispatcher(*runtime);
    auto app = std::make_shared<testing::TestApp>();
    app->m_core = core;

    auto started = call(dispatcher, app, "stage_start", json::object()).get();
    if (!started.first) {
        give_up("stage_start failed: " + started.second);
    }
    if (!testing::wait_until([&] { return core->stage->engine().status().state == "ready"; }, ENGINE_READY_LIMIT)) {
        give_up("the page's engine didn't get ready: " + core->stage->engine().status().detail);
    }

    GoLiveSamples samples;
    for (int i = 0; i < GO_LIVE_SAMPLES; ++i) {
        // The last stream has left the ingest and the destination.
        if (!testing::wait_until(
                [&] { return relay->state() == "waiting" && destination_state(*relay, d.id) == "waiting"; }, 60s)) {
            give_up("the relay didn't come back to waiting: " + relay->status_json().dump());
        }
        // A player already waiting at nginx: it gets the first picture as
        // soon as the stream arrives.
        auto player = testing::PacketWatcher::start(platform->play_url(key));
        if (!player) {
            give_up("no player of nginx");
        }
        std::this_thread::sleep_for(1s);

        auto begun = Steady::now();
        auto answer = call(dispatcher, app, "stage_go_live", json::object());
        bool answered = false;
        double picture = -1;
        double live = -1;
        testing::wait_until(
            [&] {
                if (!answered && answer.wait_for(0s) == std::future_status::ready) {
                    answered = true;
                    samples.answered.push_back(ms_since(begun));
                }
                if (picture < 0 && player->packets() > 0) {
                    picture = std::chrono::duration<double, std::milli>(player->arrivals().front().at - begun).count();
                }
                if (live < 0 && destination_state(*relay, d.id) == "live") {
                    live = ms_since(begun);
                }
                return answered && picture >= 0 && live >= 0;
            },
            60s, 5ms);
        if (!answered) {
            give_up("stage_go_live didn't answer");
        }
        auto [ok, text] = answer.get();
        if (!ok) {
            give_up("stage_go_live failed: " + text);
        }
        if (picture < 0 || live < 0) {
            give_up("the stream didn't reach nginx: " + relay->status_json().dump());
        }
        samples.picture.push_back(picture);
        samples.live.push_back(live);

        auto stopped = call(dispatcher, app, "stage_stop_live", json::object()).get();
        if (!stopped.first) {
            give_up("stage_stop_live failed: " + stopped.second);
        }
    }
    core->stage->engine().shutdown();
    relay->stop();
    runtime->stop();
    return samples;
}

int bench_main()
{
    testing::TempDir root;
    BenchPeers peers = start_bench_peers(root.path());
    auto& display = peers.display;
    auto& pulse = peers.pulse;
    // Something that changes on the screen the engine captures.
    std::vector<std::string> clock_args = {"xclock", "-update", "1", "-geometry", "1600x900+100+100"};
    std::map<std::string, std::string> clock_env = {{"DISPLAY", display->name()}};
    auto clock = testing::ChildProcess::spawn(clock_args, clock_env, root / "xclock.log");

    std::fprintf(g_out, "studio engine outputs: default collection (a capture of the screen), Xvfb %s 1920x1080\n",
                 display->name().c_str());

    // The JPEG encoder alone.
    auto pattern = time_encodes(test_pattern());

    fs::path data = root / "data";
    fs::create_directories(root / "logs");
    install_logger(std::make_shared<FileLogger>(root / "logs"));
    auto bus = EventBus::create();
    auto shared = std::make_shared<EngineShared>(bus);
    auto log = std::make_shared<PictureLog>();
    EngineThreadParts parts;
    parts.runtime = system_engine_runtime();
    parts.timers = TimerSource::steady();
    parts.preview_encoder = timed_encoder(log);
    ObsSessionParts session;
    session.data_folder = data;
    session.shared = shared;
    session.timers = TimerSource::steady();
    parts.start_session = obs_session_starter(std::move(session));
    EngineFrontOptions options;
    options.timers = TimerSource::steady();
    EngineFront engine(shared, engine_thread_body(std::move(parts)), options);

    Collection at30 = bench_collection(30);
    if (!engine.start(at30)) {
        give_up("the engine didn't start");
    }
    bool ready = testing::wait_until(
        [&] {
            auto state = engine.status().state;
            return state == "ready" || state == "error";
        },
        ENGINE_READY_LIMIT);
    if (!ready || engine.status().state != "ready") {
        give_up("the engine wasn't ready: " + engine.status().detail);
    }
    std::this_thread::sleep_for(SETTLE);

    // Never shown: no callback.
    Window never = measure_window(*log);

    // Shown at 30 fps: every frame.
    engine.set_preview(true);
    if (!testing::wait_until([&] { return engine.preview_frame() != nullptr; }, 10s)) {
        give_up("no preview picture came");
    }
    std::this_thread::sleep_for(SETTLE);
    log->clear();
    Window shown30 = measure_window(*log);
    auto latencies30 = log->latencies();

    // Off again, the callback removed.
    engine.set_preview(false);
    std::this_thread::sleep_for(SETTLE);
    Window off_again = measure_window(*log);

    // Recording at 1080p30, preview off, then OBS doing the same.
    make_encoder_at(engine, RECORD_KBPS, root / "logs");
    fs::path engine_folder = root / "rec";
    Side engine_side = record_with_engine(engine, display->pid(), engine_folder);
    std::string engine_file = file_figures(engine_folder / "engine.mkv");
    std::string obs_file;
    Side obs_side = record_with_obs(at30, root / "logs", &obs_file);

    // The replay buffer.
    auto saves = measure_replay_saves(engine, root / "replays");

    // Shown at 60 fps: one frame in three.
    apply_or_give_up(engine, bench_collection(60));
    engine.set_preview(true);
    std::this_thread::sleep_for(SETTLE);
    log->clear();
    Window shown60 = measure_window(*log);
    auto latencies60 = log->latencies();

    // The engine's own picture, encoded alone.
    std::optional<PreviewFrame> kept;
    {
        std::lock_guard lock(log->mutex);
        kept = log->kept;
    }
    std::vector<double> engine_picture;
    if (kept) {
        engine_picture = time_encodes(*kept);
    }
    auto newest = engine.preview_frame();
    std::size_t newest_bytes = newest ? newest->size() : 0;

    std::fprintf(g_out, "\npreview JPEG encode, 768x432 (quality 72, 4:2:0), this thread, %ld cores\n",
                 ::sysconf(_SC_NPROCESSORS_ONLN));
    char target[128];
    std::snprintf(target, sizeof target, "target: median under %.0f ms: %s", TARGET_ENCODE_MS,
                  stats_of(pattern).median < TARGET_ENCODE_MS ? "met" : "missed");
    print_stats("test pattern", pattern, target);
    if (!engine_picture.empty()) {
        std::snprintf(target, sizeof target, "target: median under %.0f ms: %s", TARGET_ENCODE_MS,
                      stats_of(engine_picture).median < TARGET_ENCODE_MS ? "met" : "missed");
        print_stats("a frame of the engine", engine_picture, target);
    }
    std::fprintf(g_out, "  newest picture served: %zu bytes\n", newest_bytes);

    std::fprintf(g_out, "\npreview thread \"obs-preview\" (%% of one core over %.0f s)\n",
                 std::chrono::duration<double>(WINDOW).count());
    std::fprintf(g_out, "  at 60 fps (20 pictures a second): %5.2f %%, %.1f pictures/s   target: under %.0f %%: %s\n",
                 shown60.preview_pct, static_cast<double>(shown60.pictures) / shown60.seconds,
                 TARGET_PREVIEW_THREAD_PCT, shown60.preview_pct < TARGET_PREVIEW_THREAD_PCT ? "met" : "missed");
    std::fprintf(g_out, "  at 30 fps (30 pictures a second): %5.2f %%, %.1f pictures/s\n", shown30.preview_pct,
                 static_cast<double>(shown30.pictures) / shown30.seconds);

    std::fprintf(g_out, "\npreview latency, the library's frame time to the picture served\n");
    std::snprintf(target, sizeof target, "target: median under %.0f ms: %s", TARGET_LATENCY_MS,
                  stats_of(latencies30).median < TARGET_LATENCY_MS ? "met" : "missed");
    print_stats("at 30 fps", latencies30, target);
    print_stats("at 60 fps", latencies60);

    std::fprintf(g_out, "\nengine at 1920x1080, 30 fps, preview off and on (windows of %.0f s)\n",
                 std::chrono::duration<double>(WINDOW).count());
    print_window("never shown (no callback)", never);
    print_window("shown, 30 fps", shown30);
    print_window("switched off again", off_again);
    print_window("shown, 60 fps", shown60);
    double points = off_again.process_pct - never.process_pct;
    std::fprintf(g_out, "  switched off vs never shown: %+.1f points   target: within %.0f points: %s\n", points,
                 TARGET_OFF_POINTS, std::abs(points) <= TARGET_OFF_POINTS ? "met" : "missed");

    double seconds = seconds_of(RECORD_WINDOW);
    std::fprintf(g_out,
                 "\nrecording %ux%u at %u fps, x264 veryfast, %u kbps constant, AAC 160, mkv: %.0f s, %.0f s after "
                 "each began (OBS 29, preview off, same collection, one after the other; the engine's screen shows "
                 "a clock, OBS's is still)\n",
                 at30.video.width, at30.video.height, at30.video.fps, RECORD_KBPS, seconds,
                 seconds_of(std::chrono::duration_cast<std::chrono::milliseconds>(RECORD_SETTLE)));
    print_side(engine_side);
    std::fprintf(g_out, "         its file: %s\n", engine_file.c_str());
    print_side(obs_side);
    std::fprintf(g_out, "         its file: %s\n", obs_file.c_str());
    double limit = obs_side.process_pct * TARGET_RECORD_OVER_OBS;
    std::fprintf(g_out, "  engine over OBS: %.2fx; target: at most %.2fx = %.1f %%: %s\n",
                 obs_side.process_pct > 0 ? engine_side.process_pct / obs_side.process_pct : 0.0,
                 TARGET_RECORD_OVER_OBS, limit, engine_side.process_pct <= limit ? "met" : "missed");

    std::fprintf(g_out, "\nreplay save, buffer of %u s, from save_replay to the new file's path\n", REPLAY_SECONDS);
    print_stats("replay save", saves);

    std::fflush(g_out);

    // Going live from the page, on an engine of the program's own Core: the
    // library stays started in the process and is taken up again.
    engine.shutdown();
    auto go_live = measure_go_live(at30, root.path());
    std::fprintf(g_out,
                 "\nstage_go_live to the destination receiving, %d times (6000 kbps; the relay's ingest waiting, one "
                 "destination on nginx), from the call\n",
                 GO_LIVE_SAMPLES);
    print_stats("command answered", go_live.answered);
    print_stats("first picture played from nginx", go_live.picture);
    print_stats("relay shows the destination live", go_live.live);

    end_process(*display, pulse->root(), root.path());
}

}  // namespace
}  // namespace vantore

int main()
{
    vantore::bench::g_name = "studio_outputs_bench";
    return vantore::bench_main();
}
