// The capture studio: one ffmpeg child that grabs the X screen, desktop
// audio, a microphone and a webcam and publishes to the relay's ingest. Each
// start runs the thread "studio", tied to the start by the generation: a stop
// moves the generation on and kills the child, and the thread, seeing it,
// leaves the status alone and ends.

#include <atomic>
#include <mutex>

#include "core/clock.h"
#include "core/text.h"
#include "core/threads.h"
#include "logging/log.h"
#include "platform/ffmpeg.h"
#include "platform/line_reader.h"
#include "store/store.h"
#include "studio/capture_studio.h"

namespace vantore {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

class FfmpegStudio;

// Everything one start hands to its thread, held by value. The shared pointer keeps the studio
// alive for as long as the thread runs, and `generation` is what the thread compares to learn that
// it has been stopped.
struct StudioJob {
    StudioSettings settings;
    StudioIngest ingest;
    std::shared_ptr<FfmpegStudio> studio;
    std::shared_ptr<std::atomic<bool>> loopback_stop;
    std::uint64_t generation = 0;
};

void studio_pipeline_thread(StudioJob job);

class FfmpegStudio final : public CaptureStudio, public std::enable_shared_from_this<FfmpegStudio> {
public:
    explicit FfmpegStudio(StudioParts parts) : m_parts(std::move(parts)) {}

    const StudioParts& parts() const { return m_parts; }

    bool is_live() const override
    {
        std::lock_guard lock(m_status_mutex);
        // Any other state, "error" included, counts as not live, so a new start may go ahead from
        // it.
        return m_status.state == "starting" || m_status.state == "live";
    }

    void shutdown() override
    {
        // The generation moves before any lock is taken. A status change or a new child arriving
        // late is then either refused by its generation check or already in place for the steps
        // below to clear.
        m_generation.fetch_add(1);
        {
            std::lock_guard lock(m_stop_mutex);
            m_loopback_stop->store(true);
        }
        std::unique_ptr<ChildProcess> child;
        {
            std::lock_guard lock(m_child_mutex);
            // Taking the child out leaves `m_child` null, so `reap_child` on the stream thread
            // finds nothing to wait for.
            child = std::move(m_child);
            if (child) {
                child->terminate();
            }
        }
        {
            std::lock_guard lock(m_status_mutex);
            m_status = StudioStatus{};
        }
        publish();
    }

    json load_settings() const override { return studio_settings_json(load_studio_settings(*m_parts.db)); }

    json status() const override { return studio_status_json(status_copy()); }

    asio::awaitable<Result<void>> start(json value) override;

    StudioStatus status_copy() const
    {
        std::lock_guard lock(m_status_mutex);
        return m_status;
    }

    // Changes the status under its lock and publishes it, unless the start
    // `generation` belongs to has been stopped.
    template <typename F>
    bool update_status(std::uint64_t generation, F change)
    {
        {
            std::lock_guard lock(m_status_mutex);
            // The check must sit under the status lock. A stop moves the generation first and
            // resets the status under this same lock, so an old thread can't write over the reset.
            if (m_generation.load() != generation) {
                return false;
            }
            change(m_status);
        }
        // Published after the lock is released, because `publish` calls `status`, which locks the
        // same non-recursive mutex and would deadlock.
        publish();
        return true;
    }

    void publish() const { m_parts.events.publish(STUDIO_STATUS_EVENT, status()); }

    std::uint64_t generation() const { return m_generation.load(); }

    // Keeps the attempt's child where a stop finds it; a stop that came
    // first ends it here instead. False when it was ended.
    bool keep_child(std::unique_ptr<ChildProcess> child, std::uint64_t generation)
    {
        std::lock_guard lock(m_child_mutex);
        // Checked under the child lock that `shutdown` also takes. Either the child is stored
        // first and the stop finds it, or the stop came first and the new generation shows here.
        // No child slips between the two.
        if (m_generation.load() != generation) {
            child->terminate();
            return false;
        }
        m_child = std::move(child);
        return true;
    }

    // Takes the child back once its output ended and reaps it; none when a
    // stop already did.
    std::optional<int> reap_child()
    {
        std::lock_guard lock(m_child_mutex);
        if (!m_child) {
            return std::nullopt;
        }
        auto child = std::move(m_child);
        return child->wait();
    }

private:
    StudioParts m_parts;
    mutable std::mutex m_status_mutex;
    StudioStatus m_status;
    std::mutex m_child_mutex;
    std::unique_ptr<ChildProcess> m_child;
    std::atomic<std::uint64_t> m_generation{0};
    std::mutex m_stop_mutex;
    // Made at construction so that `shutdown`, which dereferences it, works before the first
    // start.
    std::shared_ptr<std::atomic<bool>> m_loopback_stop = std::make_shared<std::atomic<bool>>(false);

public:
    std::shared_ptr<std::atomic<bool>> fresh_loopback_stop()
    {
        // Each start gets its own flag rather than a reset of the old one, so a loopback left from
        // an earlier start still sees its flag at true.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(m_stop_mutex);
        m_loopback_stop = flag;
        return flag;
    }
};

asio::awaitable<Result<void>> FfmpegStudio::start(json value)
{
    // Holds the studio across the suspensions below, since the coroutine itself keeps only a bare
    // `this`.
    auto self = shared_from_this();
    Result<void> step;
    StudioSettings settings;
    {
        auto decoded = decode_studio_settings(value);
        if (!decoded) {
            co_return fail(std::move(decoded.error()));
        }
        settings = normalize_studio_settings(std::move(*decoded));
    }
    // Saved before the platform and relay steps, so the choices are kept even when one of those
    // fails.
    step = m_parts.db->put_setting(STUDIO_SETTING, studio_settings_json(settings));
    if (!step) {
        co_return fail(std::move(step.error()));
    }
    step = co_await m_parts.need_platform();
    if (!step) {
        co_return fail(std::move(step.error()));
    }
    // A running stream is left as it is. The settings just saved take effect at the next start.
    if (is_live()) {
        co_return ok();
    }
    step = co_await m_parts.prepare_relay();
    if (!step) {
        co_return fail(std::move(step.error()));
    }
    StudioIngest ingest = m_parts.ingest();

    // Clears what an earlier attempt left, such as an "error" status, and moves the generation on.
    // The generation must be read after this call, or the new job would count as stopped from the
    // outset.
    shutdown();
    const std::uint64_t generation = m_generation.load();
    auto stop = fresh_loopback_stop();
    update_status(generation, [](StudioStatus& status) {
        status.state = "starting";
        status.detail = "Starting\u2026";
    });
    StudioJob job{std::move(settings), std::move(ingest), self, stop, generation};
    if (!start_named_thread("studio", [job = std::move(job)]() mutable { studio_pipeline_thread(std::move(job)); })) {
        update_status(generation, [](StudioStatus& status) {
            // Leaving "starting" matters here: with no thread to change it, `is_live` would stay
            // true and later starts would return without doing anything.
            status = StudioStatus{};
            status.state = "error";
            status.detail = "Couldn't start the stream engine.";
        });
        co_return fail("Couldn't start the stream engine.");
    }
    co_return ok();
}

// One attempt's desktop audio: the format when it is in.
std::optional<LoopbackFormat> start_desktop_audio(const StudioJob& job, const std::shared_ptr<LoopbackLink>& link)
{
    const auto& parts = job.studio->parts();
    if (!job.settings.desktop_audio || !parts.start_loopback) {
        return std::nullopt;
    }
    if (!parts.start_loopback(link, job.loopback_stop)) {
        return std::nullopt;
    }
    auto deadline = parts.timers->now() + parts.loopback_limit;
    auto report = link->wait_report(*parts.timers, deadline);
    // Two ways to have no audio: no report by the deadline, or a report that came in empty.
    if (!report || !*report) {
        // The loopback has already logged why; the stream goes on without it.
        link->drop_writer();
        return std::nullopt;
    }
    return **report;
}

// The display with the chosen index, or none when displays can't be listed or that index is no
// longer among them.
std::optional<Display> chosen_monitor(const StudioParts& parts, std::uint32_t index)
{
    if (!parts.list_displays) {
        return std::nullopt;
    }
    for (auto& display : parts.list_displays()) {
        if (display.index == index) {
            return display;
        }
    }
    return std::nullopt;
}

// `Stopped` and `Done` both end the thread; only `TryNext` moves on to the next kind of capture.
enum class AttemptEnd { Stopped, TryNext, Done };

// The stream ends in "error" with the sentence, its figures at zero.
AttemptEnd end_in_error(const StudioJob& job, const std::string& text)
{
    job.studio->update_status(job.generation, [&](StudioStatus& status) {
        status.state = "error";
        status.detail = text;
        status.fps = 0;
        status.kbps = 0;
    });
    return AttemptEnd::Done;
}

// Runs one ffmpeg from spawn to exit, blocking the stream thread throughout. `last` rules out
// `TryNext`, so a failure of the final kind is shown to the user.
AttemptEnd run_attempt(const StudioJob& job, CaptureKind kind, const std::string& encoder, bool last)
{
    auto& studio = *job.studio;
    const auto& parts = studio.parts();
    if (studio.generation() != job.generation) {
        return AttemptEnd::Stopped;
    }
    auto link = std::make_shared<LoopbackLink>();
    CaptureInputs inputs;
    inputs.kind = kind;
    inputs.x_display = parts.x_display;
    inputs.desktop = start_desktop_audio(job, link);
    inputs.monitor = chosen_monitor(parts, job.settings.display);
    if (!job.settings.mic.empty()) {
        inputs.mic_source = parts.mic_source ? parts.mic_source(job.settings.mic) : std::string();
        if (inputs.mic_source.empty()) {
            inputs.mic_source = job.settings.mic;  // ffmpeg names what it couldn't open
        }
    }
    std::string camera;
    if (!job.settings.webcam.empty()) {
        camera = parts.camera_device ? parts.camera_device(job.settings.webcam) : std::string();
        if (camera.empty()) {
            camera = job.settings.webcam;
        }
        inputs.camera_input = parts.camera_input(camera);
    }
    inputs.encoder = encoder;
    inputs.ingest_url = job.ingest.url;

    SpawnOptions options;
    options.program = parts.ffmpeg_path();
    options.args = studio_ffmpeg_args(job.settings, inputs);
    // Desktop audio reaches ffmpeg through its standard input, so the pipe exists only when a
    // format came in.
    options.in = inputs.desktop ? Stdio::Pipe : Stdio::Null;
    options.err = Stdio::Pipe;
    options.die_with_program = true;
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) {
        link->drop_writer();
        std::string text = "Couldn't start the stream engine: " + spawned.error().message;
        return end_in_error(job, text);
    }
    auto child = std::move(*spawned);
    // The pipe ends are taken before `keep_child` gives the child away, because from then on a
    // stop may take and destroy it at any moment.
    UniqueFd err = child->take_stderr();
    if (inputs.desktop) {
        link->hand_writer(child->take_stdin());
    } else {
        link->drop_writer();
    }
    if (!studio.keep_child(std::move(child), job.generation)) {
        link->drop_writer();
        return AttemptEnd::Stopped;
    }
    const bool desktop_in = inputs.desktop.has_value();
    studio.update_status(job.generation, [&](StudioStatus& status) {
        status.capture = std::string(capture_label(kind));
        status.encoder = encoder;
        status.desktop_audio = desktop_in;
        status.detail = "Connecting\u2026";
    });
    // Timed from here, so the wait for desktop audio doesn't count towards the quick failure
    // limit.
    const auto began = parts.timers->now();

    // Read to the end whatever comes, so ffmpeg never writes into a pipe
    // that nobody reads; a stop kills ffmpeg, which ends the output.
    ProgressReader reader;
    LineReader lines(err.get());
    std::string line;
    while (lines.next(line)) {
        auto figures = reader.feed(line);
        if (!figures) {
            continue;
        }
        studio.update_status(job.generation, [&](StudioStatus& status) {
            // The first figures turn "starting" into "live" and set `since` once; later ones only
            // refresh the numbers.
            if (status.state != "live") {
                status.state = "live";
                status.since = unix_now();
            }
            status.fps = figures->fps;
            status.kbps = figures->kbps;
            status.dropped = figures->dropped;
            status.detail = "You're live";
        });
    }
    // Output has ended, so the loopback is told to stop as well, even when ffmpeg quit by itself
    // and no stop was asked for.
    job.loopback_stop->store(true);
    link->drop_writer();
    auto exit = studio.reap_child();
    // After a stop the exit is expected, so it is neither logged as a failure nor retried.
    if (studio.generation() != job.generation) {
        return AttemptEnd::Stopped;
    }
    // The cast drops the fraction: with a limit of 5 s, a run of 5.9 s becomes 5 and still counts
    // as quick.
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(parts.timers->now() - began);
    const bool went_live = studio.status_copy().state == "live";
    // The stream key is masked before the line goes into a log message.
    const std::string last_line = mask_key(reader.last_error(), job.ingest.key);
    if (lasted <= parts.quick_failure && !went_live && !last) {
        log_warn("vantore_lib::studio",
                 format("studio: {} capture failed ({}), trying the next one", capture_label(kind), last_line));
        // Both attempts share this flag, so it is lowered again; left at true, it would tell the
        // next attempt's loopback to stop.
        job.loopback_stop->store(false);
        return AttemptEnd::TryNext;
    }
    // Reached by any end that wasn't asked for, even exit code 0 after a long live stream, and the
    // status then becomes "error".
    log_warn("vantore_lib::studio",
             format("studio: stream ended ({}): {}",
                    exit ? "exit " + std::to_string(*exit) : std::string("no exit status"), last_line));
    FailureContext context{job.ingest.host_port, job.ingest.key, inputs.mic_source, camera};
    std::string text = studio_failure_text(reader.error_lines(), context);
    return end_in_error(job, text);
}

void studio_pipeline_thread(StudioJob job)
{
    // Asked for once, so both kinds of capture use the same encoder.
    const std::string encoder = job.studio->parts().encoder();
    // Screen capture goes first. Compatibility runs only if that failed quickly without going
    // live, and it is passed as the last, so the loop can't run out without a final status.
    for (CaptureKind kind : {CaptureKind::Screen, CaptureKind::Compatibility}) {
        auto end = run_attempt(job, kind, encoder, kind == CaptureKind::Compatibility);
        if (end != AttemptEnd::TryNext) {
            return;
        }
    }
}

}  // namespace

std::shared_ptr<CaptureStudio> create_capture_studio(StudioParts parts)
{
    return std::make_shared<FfmpegStudio>(std::move(parts));
}

}  // namespace vantore
