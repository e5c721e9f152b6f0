#pragma once

// The built-in studio engine as the rest of the program sees it, and the
// stage: the engine with its scene collection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/event_bus.h"
#include "core/result.h"
#include "core/timers.h"
#include "studio_engine/collection.h"

namespace vantore {

class Store;

// Failures that callers tell apart.
inline constexpr std::string_view ENGINE_NOT_STARTED = "engine.not_started";  // "Start the Studio first"
inline constexpr std::string_view ENGINE_STOPPED = "engine.stopped";  // "The Studio engine stopped"
inline constexpr std::string_view ENGINE_NO_ANSWER = "engine.no_answer";  // "The Studio engine didn't answer"
inline constexpr std::string_view ENGINE_NO_SCENE = "engine.no_scene";  // "That scene doesn't exist"
// "Stop streaming and recording before changing the canvas size."
inline constexpr std::string_view ENGINE_CANVAS_BUSY = "engine.canvas_busy";
inline constexpr std::string_view ENGINE_REPLAY_NOT_SAVED =
    "engine.replay_not_saved";  // "The replay didn't finish saving"
inline constexpr std::string_view ENGINE_NOT_BUILT = "engine.not_built";

// The stage's area: its commands' lane and strand.
inline constexpr std::string_view STAGE_AREA = "stage";

// The settings key of the stored collection.
inline constexpr std::string_view COLLECTION_SETTING = "studio_collection";

// The engine's status as the pages show it.
struct EngineStatus {
    std::string state = "off";  // off, starting, downloading, ready, error
    std::string detail = "Press Start Studio";
    float progress = 0;  // of the runtime's fetch, 0..1; 1 once the engine starts
    std::string version;
    std::string encoder;
    bool streaming = false;
    bool recording = false;
    bool linking = false;
    bool replay = false;
    std::uint32_t replay_seconds = 0;
    double stream_kbps = 0;
    std::int64_t dropped_frames = 0;
    std::int64_t total_frames = 0;
    bool reconnecting = false;
    std::string record_path;
    double since = 0;  // Unix time the stream started

    bool operator==(const EngineStatus&) const = default;
};

// The data of "engine.status" and the stage state's `status`.
nlohmann::json engine_status_json(const EngineStatus& status);

// One selectable device, screen or window.
struct Choice {
    std::string name;
    std::string value;

    bool operator==(const Choice&) const = default;
};

// A source's natural size in pixels.
using SourceSize = std::pair<std::uint32_t, std::uint32_t>;

using JpegFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

// The answer to a request already queued for the engine thread, awaited by
// a task without holding its thread.
class EngineReply {
public:
    virtual ~EngineReply() = default;
    // The engine's answer; ENGINE_NO_ANSWER when the engine's limit, counted
    // from the sending, passes first or the request was dropped unrun.
    virtual boost::asio::awaitable<Result<void>> answer() = 0;
};

// Every operation may be called from any thread. Those that need the engine
// thread wait for its answer for a bounded time and fail with
// ENGINE_NOT_STARTED, ENGINE_STOPPED or ENGINE_NO_ANSWER when it can't give
// one; the others read what the engine last published and never wait.
class StudioEngine {
public:
    virtual ~StudioEngine() = default;

    // Starts the engine on a copy of the collection; does nothing while it runs.
    virtual Result<void> start(Collection collection) = 0;
    // Asks the engine to end; does not wait.
    virtual void stop() = 0;
    // Renders a new collection; `rebuild` when its sources or scenes' items
    // changed, not only their places.
    virtual Result<void> apply_collection(Collection collection, bool rebuild) = 0;
    // Makes the scene the program scene with the collection's fade.
    virtual Result<void> switch_scene(Collection collection, std::string scene) = 0;
    // apply_collection and then, when `cut_to` is given and applying
    // worked, switch_scene to it, as one request that is queued before this
    // returns: requests sent one after another run in that order. Fails at
    // once with ENGINE_NOT_STARTED or ENGINE_STOPPED; the answer comes later.
    virtual Result<std::shared_ptr<EngineReply>> send_collection(Collection collection, bool rebuild,
                                                                 std::optional<std::string> cut_to) = 0;
    virtual Result<std::vector<Choice>> source_choices(SourceKind kind) = 0;
    // Playback devices when `outputs`, else microphones.
    virtual Result<std::vector<Choice>> audio_devices(bool outputs) = 0;
    virtual std::optional<SourceSize> source_size(std::string_view source) const = 0;
    // The newest encoded preview image, or none; never waits for the engine.
    virtual JpegFrame preview_frame() const = 0;
    virtual void set_preview(bool on) = 0;
    virtual Result<void> start_stream(std::string server, std::string key, std::uint32_t kbps) = 0;
    virtual void stop_stream() = 0;
    virtual Result<void> start_recording(std::string path) = 0;
    virtual void stop_recording() = 0;
    virtual Result<void> start_link(std::string url) = 0;
    virtual void stop_link() = 0;
    virtual Result<void> start_replay(std::uint32_t seconds, std::string folder) = 0;
    virtual void stop_replay() = 0;
    // Saves the replay buffer; the new file's path.
    virtual Result<std::string> save_replay() = 0;
    virtual EngineStatus status() const = 0;

    virtual bool streaming_or_recording() const = 0;
    // Stops every output and the engine and waits, within the engine's own
    // limits, until it is off; harmless when it does not run.
    virtual void shutdown() = 0;
};

// An engine that is off and never starts: nothing to show, nothing to stop.
// What the stage scheme answers from before Core exists.
class IdleStudioEngine : public StudioEngine {
public:
    Result<void> start(Collection collection) override;
    void stop() override {}
    Result<void> apply_collection(Collection collection, bool rebuild) override;
    Result<void> switch_scene(Collection collection, std::string scene) override;
    Result<std::shared_ptr<EngineReply>> send_collection(Collection collection, bool rebuild,
                                                         std::optional<std::string> cut_to) override;
    Result<std::vector<Choice>> source_choices(SourceKind kind) override;
    Result<std::vector<Choice>> audio_devices(bool outputs) override;
    std::optional<SourceSize> source_size(std::string_view) const override { return std::nullopt; }
    JpegFrame preview_frame() const override { return nullptr; }
    void set_preview(bool) override {}
    Result<void> start_stream(std::string server, std::string key, std::uint32_t kbps) override;
    void stop_stream() override {}
    Result<void> start_recording(std::string path) override;
    void stop_recording() override {}
    Result<void> start_link(std::string url) override;
    void stop_link() override {}
    Result<void> start_replay(std::uint32_t seconds, std::string folder) override;
    void stop_replay() override {}
    Result<std::string> save_replay() override;
    EngineStatus status() const override { return EngineStatus{}; }
    bool streaming_or_recording() const override { return false; }
    void shutdown() override {}
};

// The area's engine: off until `start`, then on the system's rendering
// library; its modules keep their settings in the data folder.
std::unique_ptr<StudioEngine> create_studio_engine(EventBus events, std::filesystem::path data_folder,
                                                   std::shared_ptr<TimerSource> timers);

// The collection to start with: the stored one, repaired; the default one
// when none is stored or the stored one doesn't read. Writes nothing.
Collection stored_collection(Store& store);

// A save that is stored and shared, and what it left the engine to do.
struct SentCollection {
    Collection collection;  // as stored
    std::shared_ptr<EngineReply> engine;  // none when the engine wasn't ready
};

// The studio engine front: the engine and the one shared scene collection.
class Stage {
public:
    Stage(EventBus events, std::shared_ptr<Store> store, std::unique_ptr<StudioEngine> engine, Collection collection);

    StudioEngine& engine() const { return *m_engine; }

    // A copy of the current collection.
    Collection collection() const;

    // Makes a changed collection current: repairs it, stores it, shares it,
    // hands it to the engine when that is ready and announces it with
    // "engine.collection". Saves run one at a time, so what is stored and
    // what is shared never differ. A store failure changes nothing; an
    // engine failure comes after the collection is stored and shared.
    Result<Collection> save_collection(Collection collection);

    // The same in two halves, for a task that must not hold a thread while
    // the engine works. The first never waits for the engine: under the
    // save lock it edits a copy of the current collection, repairs, stores
    // and shares it and queues it for a ready engine, so the engine gets the
    // saves in the order they were stored. A failed edit or store changes
    // nothing.
    Result<SentCollection> store_edit(const std::function<Result<void>(Collection&)>& edit);
    Result<SentCollection> store_collection(Collection collection);
    // The second awaits the engine's answer, then announces the collection
    // with "engine.collection".
    boost::asio::awaitable<Result<Collection>> finish_save(SentCollection sent);

private:
    // What the engine must do about a stored collection.
    struct Change {
        bool rebuild = false;
        bool scene_changed = false;
    };
    // Under the save lock: stores the repaired collection and makes it the
    // shared one; a store failure changes nothing.
    Result<Change> store_and_share(const Collection& now);
    void queue_behind_start_up(const Collection& now);

    EventBus m_events;
    std::shared_ptr<Store> m_store;
    std::unique_ptr<StudioEngine> m_engine;
    std::mutex m_save_mutex;
    mutable std::mutex m_mutex;
    Collection m_collection;
};

}  // namespace vantore
