#pragma once

// The studio engine on the real rendering library: a virtual X display of
// 640x360, a private sound server, and the engine with its thread, started
// by the test. The library starts once per process, so every case runs in a
// process of its own. Reads back from the library go through the same
// function table the engine uses.

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "platform/obs_api.h"
#include "studio_engine/engine_thread.h"
#include "studio_engine/obs_session.h"
#include "testing/peers/obs_studio.h"
#include "testing/peers/pulse_server.h"
#include "testing/rtmp_peers.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore::testing {

using namespace std::chrono_literals;

// ffprobe's "key=value" lines of a file's streams and its duration.
inline std::string probe_file(const std::filesystem::path& file)
{
    auto out = run_capture("ffprobe",
                           {"-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration", "-of",
                            "default=noprint_wrappers=1", file.string()},
                           30s);
    return out.value_or("");
}

// The library is never shut down and its threads talk to the X display and
// the sound server until the process ends: the peers of a case stay until
// then (they die with the process), and its folders are removed just before.
struct KeptPeers {
    std::vector<std::unique_ptr<VirtualDisplay>> displays;
    std::vector<std::unique_ptr<PulseServer>> pulses;
    std::vector<std::unique_ptr<TempDir>> folders;
    std::vector<ChildProcess> children;
};

inline KeptPeers& kept_peers()
{
    static auto* kept = new KeptPeers;
    return *kept;
}

// The test program's end: removes the cases' folders and ends the process
// at once, without running the library's or the peers' clean-up.
[[noreturn]] inline void end_libobs_process(int result)
{
    std::error_code ignored;
    for (auto& folder : kept_peers().folders) {
        std::filesystem::remove_all(folder->path(), ignored);
    }
    for (auto& pulse : kept_peers().pulses) {
        std::filesystem::remove_all(pulse->root(), ignored);
    }
    std::fflush(nullptr);
    // The X servers must outlive the process: an X server that goes first
    // makes the library's X connection fail, and Xlib then calls exit() while
    // the library's threads still run, a crash at the very end. Each server
    // dies with the process instead (killed, as every peer is), so its lock
    // and socket are taken away here, while it still serves the connections
    // it has.
    for (auto& display : kept_peers().displays) {
        auto number = display->name().substr(1);
        std::filesystem::remove("/tmp/.X" + number + "-lock", ignored);
        std::filesystem::remove("/tmp/.X11-unix/X" + number, ignored);
    }
    std::_Exit(result);
}

// The default collection on a 640x360 canvas at 30 fps.
inline Collection small_collection()
{
    Collection c = default_collection();
    c.video = Video{640, 360, 30};
    return normalize_collection(c);
}

class NoProgress final : public RuntimeProgress {
public:
    void downloaded(float) override {}
    void installed(float) override {}
};

// The system's runtime, or a failure the test chose for the next open.
class SwitchableRuntime final : public EngineRuntimeProvider {
public:
    Result<EngineRuntime> open(RuntimeProgress& progress) override
    {
        std::string library;
        {
            std::lock_guard lock(mutex);
            library = this->library;
        }
        return system_engine_runtime(library)->open(progress);
    }

    std::mutex mutex;
    std::string library = "libobs.so.0";
};

struct LibobsHarness {
    std::unique_ptr<TempDir> root_dir = std::make_unique<TempDir>();
    const TempDir& root = *root_dir;
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<PulseServer> pulse;
    std::optional<ChildProcess> window_manager;
    std::optional<ScopedEnv> display_env;
    std::optional<ScopedEnv> pulse_env;
    // The modules look for updates on the internet; in tests every such
    // request goes to a closed local port instead.
    std::optional<ScopedEnv> proxy_env[4];
    EventBus bus = EventBus::create();
    std::shared_ptr<EngineShared> shared;
    std::shared_ptr<SwitchableRuntime> runtime = std::make_shared<SwitchableRuntime>();
    std::unique_ptr<EngineFront> engine;
    ObsApi api{};  // for reading back

    // Set before start: stands in for the library's lists, or changes the
    // function table of the next start.
    PropertyLister lister;
    std::mutex adjust_mutex;
    std::function<void(ObsApi&)> adjust;
    // Stands in for the encoder ids the library offers; none: its own.
    std::function<std::vector<std::string>()> offered_encoders;
    // Times the session's waits on outputs; none: the machine's clock.
    std::shared_ptr<TimerSource> session_timers;
    // How long an output has to start, and how a dropped stream retries;
    // none: the engine's own.
    std::optional<std::chrono::milliseconds> start_limit;
    std::optional<ObsSessionParts::Retries> stream_retries;

    ~LibobsHarness()
    {
        if (engine != nullptr) {
            engine->stop();
            wait_until([&] { return engine->status().state != "ready"; }, 30s);
        }
        auto& kept = kept_peers();
        if (display) {
            kept.displays.push_back(std::move(display));
        }
        if (pulse) {
            kept.pulses.push_back(std::move(pulse));
        }
        if (window_manager) {
            kept.children.push_back(std::move(*window_manager));
        }
        kept.folders.push_back(std::move(root_dir));
    }

    // Xvfb with a 640x360 screen, a window manager that keeps the window
    // list (the window capture needs one when the library starts) and a
    // private sound server.
    void start_peers()
    {
        std::string error;
        display = VirtualDisplay::start(root.path(), &error, "640x360x24");
        ASSERT_NE(display, nullptr) << error;
        pulse = PulseServer::start(&error);
        ASSERT_NE(pulse, nullptr) << error;
        display_env.emplace("DISPLAY", display->name().c_str());
        pulse_env.emplace("PULSE_SERVER", pulse->address().c_str());
        const char* proxies[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};
        for (int i = 0; i < 4; ++i) {
            proxy_env[i].emplace(proxies[i], "http://127.0.0.1:9");
        }
        // Started again should it end before it took the display.
        std::string last_look;
        bool taken = wait_until(
            [&] {
                if (!window_manager || !window_manager->running()) {
                    window_manager = ChildProcess::spawn({"openbox", "--sm-disable"}, {{"DISPLAY", display->name()}},
                                                         root / "openbox.log");
                }
                auto out = run_capture("xprop", {"-display", display->name(), "-root", "_NET_SUPPORTING_WM_CHECK"}, 5s);
                last_look = out.value_or("(xprop didn't answer)");
                return out && out->find("window id") != std::string::npos;
            },
            60s, 50ms);
        ASSERT_TRUE(taken) << "openbox didn't take the display; xprop: " << last_look
                           << "; openbox: " << read_text(root / "openbox.log");
        std::filesystem::create_directories(root / "logs");
        install_logger(std::make_shared<FileLogger>(root / "logs"));

        NoProgress progress;
        auto opened = system_engine_runtime()->open(progress);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        auto loaded = load_obs_api(*opened);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        api = *loaded;
    }

    void make_engine()
    {
        shared = std::make_shared<EngineShared>(bus);
        EngineThreadParts parts;
        parts.runtime = runtime;
        parts.timers = TimerSource::steady();
        ObsSessionParts session;
        session.data_folder = root / "data";
        session.shared = shared;
        session.lister = lister;
        session.adjust_api = [this](ObsApi& table) {
            std::lock_guard lock(adjust_mutex);
            if (adjust) {
                adjust(table);
            }
        };
        session.timers = session_timers ? session_timers : TimerSource::steady();
        session.offered_encoders = offered_encoders;
        if (start_limit) {
            session.start_limit = *start_limit;
        }
        session.stream_retries = stream_retries;
        parts.start_session = obs_session_starter(std::move(session));
        EngineFrontOptions options;
        options.timers = TimerSource::steady();
        engine = std::make_unique<EngineFront>(shared, engine_thread_body(std::move(parts)), options);
    }

    // Starts the engine and waits until it is ready or failed; its state.
    std::string start(const Collection& c)
    {
        auto started = engine->start(c);
        EXPECT_TRUE(started.has_value());
        wait_until([&] { return settled(); }, 60s);
        return engine->status().state;
    }

    bool settled() const
    {
        auto state = engine->status().state;
        return state == "ready" || state == "error";
    }

    // Waits until the engine thread of a failed start has ended, so that
    // the next start starts a new one.
    bool thread_ended()
    {
        return wait_until([&] {
            auto asked = engine->source_choices(SourceKind::Camera);
            return !asked && asked.error().code == ENGINE_STOPPED;
        });
    }

    void apply(const Collection& c, bool rebuild = true)
    {
        auto applied = engine->apply_collection(c, rebuild);
        ASSERT_TRUE(applied.has_value()) << applied.error().message;
    }

    static std::string read_text(const std::filesystem::path& file)
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string log_text() const
    {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(root / "logs")) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }

    // A source of the library by its name (the collection's id); holds a
    // reference while it lives.
    struct SourceRef {
        const ObsApi* api = nullptr;
        obs_source_t* source = nullptr;
        SourceRef() = default;
        SourceRef(const ObsApi* a, obs_source_t* s) : api(a), source(s) {}
        SourceRef(SourceRef&& o) noexcept : api(o.api), source(std::exchange(o.source, nullptr)) {}
        SourceRef& operator=(SourceRef&& o) noexcept
        {
            std::swap(source, o.source);
            api = o.api;
            return *this;
        }
        ~SourceRef()
        {
            if (source != nullptr) {
                api->obs_source_release(source);
            }
        }
        explicit operator bool() const { return source != nullptr; }
    };

    SourceRef source(const std::string& name) const
    {
        return SourceRef(&api, api.obs_get_source_by_name(name.c_str()));
    }
    SourceRef output(std::uint32_t channel) const { return SourceRef(&api, api.obs_get_output_source(channel)); }

    nlohmann::json settings_of(obs_source_t* source) const
    {
        obs_data_t* data = api.obs_source_get_settings(source);
        auto text = nlohmann::json::parse(api.obs_data_get_json(data));
        api.obs_data_release(data);
        return text;
    }

    std::string type_of(obs_source_t* source) const
    {
        const char* id = api.obs_source_get_id(source);
        return id != nullptr ? id : "";
    }

    std::string name_of(obs_source_t* source) const
    {
        const char* name = source != nullptr ? api.obs_source_get_name(source) : nullptr;
        return name != nullptr ? name : "";
    }

    struct PlacedView {
        std::string source;  // its name
        obs_source_t* pointer = nullptr;
        float x = 0;
        float y = 0;
        float w = 0;
        float h = 0;
        bool visible = true;
    };

    // A scene's items from the bottom up.
    std::vector<PlacedView> items_of(const std::string& scene) const
    {
        std::vector<PlacedView> items;
        auto s = source(scene);
        if (!s) {
            return items;
        }
        struct Walk {
            const LibobsHarness* harness;
            std::vector<PlacedView>* items;
        } walk{this, &items};
        api.obs_scene_enum_items(
            api.obs_scene_from_source(s.source),
            [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
                auto* w = static_cast<Walk*>(param);
                const ObsApi& a = w->harness->api;
                PlacedView view;
                view.pointer = a.obs_sceneitem_get_source(item);
                view.source = w->harness->name_of(view.pointer);
                vec2 pos{};
                a.obs_sceneitem_get_pos(item, &pos);
                vec2 bounds{};
                a.obs_sceneitem_get_bounds(item, &bounds);
                view.x = pos.x;
                view.y = pos.y;
                view.w = bounds.x;
                view.h = bounds.y;
                view.visible = a.obs_sceneitem_visible(item);
                w->items->push_back(view);
                return true;
            },
            &walk);
        return items;
    }

    std::vector<std::string> item_sources(const std::string& scene) const
    {
        std::vector<std::string> names;
        for (const auto& item : items_of(scene)) {
            names.push_back(item.source);
        }
        return names;
    }

    // The scene the program shows, and while it fades, the two sides.
    std::string program_scene() const { return fade_side(std::nullopt); }
    std::string fade_side(std::optional<obs_transition_target> side) const
    {
        auto fade = output(0);
        if (!fade) {
            return "";
        }
        SourceRef shown(&api, side ? api.obs_transition_get_source(fade.source, *side)
                                   : api.obs_transition_get_active_source(fade.source));
        return name_of(shown.source);
    }
};

inline const Source* find_source(const Collection& c, const std::string& id)
{
    for (const auto& s : c.sources) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

inline Source* find_source(Collection& c, const std::string& id)
{
    for (auto& s : c.sources) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace vantore::testing
