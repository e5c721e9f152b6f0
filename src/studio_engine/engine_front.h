#pragma once

// The caller's side of the engine thread: every other thread reaches the
// engine by sending it a job with a reply slot and waiting for the answer for
// a bounded time. The engine thread alone runs the jobs, one at a time in the
// order they came, on its session (everything it has built).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_bus.h"
#include "core/timers.h"
#include "studio_engine/preview.h"
#include "studio_engine/studio_engine.h"

namespace vantore {

// The engine's outputs, in the order shutdown stops them.
enum class OutputKind { Stream, Record, Link, Replay };

// "Stream", "Record", "Link", "Replay".
std::string_view output_kind_name(OutputKind kind);

// Sets the status flag of an output kind (streaming, recording, linking,
// replay); a stream that is off also has no rate and no reconnecting.
void set_output_flag(EngineStatus& status, OutputKind kind, bool on);

// What an output's counters read at one moment.
struct OutputReading {
    OutputKind kind = OutputKind::Stream;
    // Neither active nor reconnecting: the output stopped by itself.
    bool stopped = false;
    std::string last_error;  // why it stopped; often empty
    bool reconnecting = false;
    std::uint64_t total_bytes = 0;
    std::int64_t dropped_frames = 0;
    std::int64_t total_frames = 0;
    // When this run of the output began: the first rate is measured from it.
    std::chrono::steady_clock::time_point started_at{};
};

// The engine thread's half of each request: what it does with what it built.
// Called on the engine thread only.
class EngineSession {
public:
    virtual ~EngineSession() = default;

    virtual Result<void> apply_collection(const Collection& collection, bool rebuild) = 0;
    virtual Result<void> switch_scene(const Collection& collection, const std::string& scene) = 0;
    // The items of the kind's list property `property`.
    virtual Result<std::vector<Choice>> source_choices(SourceKind kind, const std::string& property) = 0;
    virtual Result<std::vector<Choice>> audio_devices(bool outputs) = 0;
    virtual Result<void> start_stream(const std::string& server, const std::string& key, std::uint32_t kbps) = 0;
    virtual Result<void> stop_stream() = 0;
    virtual Result<void> start_recording(const std::string& path) = 0;
    virtual Result<void> stop_recording() = 0;
    virtual Result<void> start_link(const std::string& url) = 0;
    virtual Result<void> stop_link() = 0;
    virtual Result<void> start_replay(std::uint32_t seconds, const std::string& folder) = 0;
    virtual Result<void> stop_replay() = 0;
    virtual Result<void> save_replay() = 0;
    // The replay buffer's last saved file; empty when there is none.
    virtual Result<std::string> last_replay_path() = 0;

    // The version text of the rendering library.
    virtual std::string version() = 0;
    // Every output that was started and not stopped since.
    virtual std::vector<OutputReading> read_outputs() = 0;
    // Stops the output and lets go of it; harmless when it doesn't run.
    virtual void stop_output(OutputKind kind) = 0;
    // The natural size of each source, (0, 0) before its first picture.
    virtual std::map<std::string, SourceSize> source_sizes() = 0;
    // Starts or stops handing frames to the preview; a session that draws
    // nothing has no frames to hand.
    virtual void show_preview(bool) {}
    // Takes down everything built; the session is done with afterwards.
    virtual void close() = 0;

    // Set by the quit request: the engine thread shuts down once it sees it.
    bool quit = false;
};

using EngineJob = std::function<void(EngineSession&)>;

namespace detail {
struct RequestChannel;
class RequestSender;
}  // namespace detail

// The engine thread's end of the request channel.
class RequestReceiver {
public:
    explicit RequestReceiver(std::shared_ptr<detail::RequestChannel> channel);
    RequestReceiver(RequestReceiver&&) noexcept = default;
    RequestReceiver& operator=(RequestReceiver&&) noexcept = default;
    // Jobs still queued are destroyed unrun; their callers learn at once.
    ~RequestReceiver();

    // The next job, waiting at most `at_most`; none when nothing came in
    // time or when every sender is gone and the queue is empty (`closed`
    // then tells which).
    std::optional<EngineJob> next(std::chrono::milliseconds at_most);
    bool closed() const;

private:
    std::shared_ptr<detail::RequestChannel> m_channel;
};

// State shared by the callers, the engine thread and the preview.
struct EngineShared {
    explicit EngineShared(EventBus bus) : events(std::move(bus)) {}

    EventBus events;
    // Whether the Studio page shows the preview; read on every frame.
    std::atomic<bool> preview_on{false};
    // Where the frames go while the engine runs.
    PreviewFeed preview_feed;

    EngineStatus status() const;
    // Changes the status under its lock, then publishes the whole of it as
    // "engine.status".
    void change_status(const std::function<void(EngineStatus&)>& change);

    std::optional<SourceSize> source_size(const std::string& source) const;
    void set_sizes(std::map<std::string, SourceSize> sizes);
    // Adds these sizes, overwriting the sources' earlier ones.
    void update_sizes(const std::map<std::string, SourceSize>& sizes);
    // Forgets the size of a source the engine took away.
    void remove_size(const std::string& source);

    JpegFrame preview_frame() const;
    void set_preview_frame(JpegFrame frame);

private:
    mutable std::mutex m_status_mutex;
    EngineStatus m_status;
    mutable std::mutex m_sizes_mutex;
    std::map<std::string, SourceSize> m_sizes;
    mutable std::mutex m_preview_mutex;
    JpegFrame m_preview;
};

// What runs on the thread "obs-engine" once started: it owns the receiver
// and ends when the quit flag is set or every sender is gone.
using EngineThreadBody =
    std::function<void(std::shared_ptr<EngineShared> shared, RequestReceiver requests, Collection collection)>;

struct EngineFrontOptions {
    std::shared_ptr<TimerSource> timers;
    std::chrono::milliseconds reply_limit{20000};
    // How long save_replay waits for the new file, and between two looks.
    std::chrono::milliseconds replay_save_limit{15000};
    std::chrono::milliseconds replay_poll{150};
    // How long shutdown waits for the engine thread to end: a job it is
    // running gets its reply limit, taking everything down its own 10 s.
    std::chrono::milliseconds shutdown_limit{30000};
};

// Runs the jobs of `requests` on `session` in order until the quit flag is
// set or the channel closes. The stand-in engine threads use it whole; a
// real engine thread does its own ticking between jobs.
void run_requests(RequestReceiver& requests, EngineSession& session);

// The engine as the program reaches it: requests to the engine thread, and
// the shared state read directly.
class EngineFront final : public StudioEngine {
public:
    EngineFront(std::shared_ptr<EngineShared> shared, EngineThreadBody body, EngineFrontOptions options);
    ~EngineFront() override;

    // Starts the engine thread; does nothing while one runs. After the thread
    // ended on a failed start-up, starts a new one.
    Result<void> start(Collection collection) override;
    void stop() override;
    Result<void> apply_collection(Collection collection, bool rebuild) override;
    Result<void> switch_scene(Collection collection, std::string scene) override;
    Result<std::shared_ptr<EngineReply>> send_collection(Collection collection, bool rebuild,
                                                         std::optional<std::string> cut_to) override;
    Result<std::vector<Choice>> source_choices(SourceKind kind) override;
    Result<std::vector<Choice>> audio_devices(bool outputs) override;
    std::optional<SourceSize> source_size(std::string_view source) const override;
    JpegFrame preview_frame() const override;
    void set_preview(bool on) override;
    Result<void> start_stream(std::string server, std::string key, std::uint32_t kbps) override;
    void stop_stream() override;
    Result<void> start_recording(std::string path) override;
    void stop_recording() override;
    Result<void> start_link(std::string url) override;
    void stop_link() override;
    Result<void> start_replay(std::uint32_t seconds, std::string folder) override;
    void stop_replay() override;
    Result<std::string> save_replay() override;
    EngineStatus status() const override;
    bool streaming_or_recording() const override;
    // Stops the engine and waits, at most `shutdown_limit`, until its thread
    // has ended ("off" is then published).
    void shutdown() override;

    // Requests sent and not yet taken by the engine thread.
    std::size_t queued() const;

private:
    // Sends `work` to the engine thread and waits for its answer.
    template <typename T>
    Result<T> request(std::function<Result<T>(EngineSession&)> work);
    // Sends `work` to the engine thread; its answer is awaited later.
    Result<std::shared_ptr<EngineReply>> send(std::function<Result<void>(EngineSession&)> work);

    std::shared_ptr<EngineShared> m_shared;
    EngineThreadBody m_body;
    EngineFrontOptions m_options;
    mutable std::mutex m_requests_mutex;
    std::unique_ptr<detail::RequestSender> m_sender;  // present from start until stop
};

}  // namespace vantore
