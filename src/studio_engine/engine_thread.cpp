/*
 * Brings an engine session up, serves requests on it and takes it down again, all on the calling
 * thread, writing its progress into the shared status. Start-up opens the runtime, starts the
 * session, builds the collection and cuts to its current scene; a failure in one of these
 * publishes an error and returns before the loop. The loop then runs one request at a time, or a
 * tick when a second has passed without one. Requests and ticks use the same session in turn, so
 * neither sees the other's work half done.
 */
#include "studio_engine/engine_thread.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace vantore {

namespace {

constexpr std::chrono::seconds TICK{1};

using time_point = TimerSource::time_point;

// Fractions from the provider, kept within 0..1.
float fraction(float x)
{
    // Written as a negated comparison so that NaN also ends up as 0; std::min would let it
    // through.
    if (!(x > 0)) {
        return 0;
    }
    return std::min(x, 1.0F);
}

// Shows the runtime's fetch as the status: the download fills the first
// four fifths of the bar, unpacking the rest.
class ProgressToStatus final : public RuntimeProgress {
public:
    explicit ProgressToStatus(EngineShared& shared) : m_shared(shared) {}

    void downloaded(float x) override
    {
        x = fraction(x);
        // A fraction of 0.504 shows as 50% in the text and as 0.8 * 0.504 = 0.4032 on the bar.
        m_shared.change_status([x](EngineStatus& s) {
            s.state = "downloading";
            s.progress = 0.8F * x;
            s.detail = "Downloading the OBS engine (" + std::to_string(std::lround(100.0 * x)) + "%)";
        });
    }

    void installed(float x) override
    {
        x = fraction(x);
        m_shared.change_status([x](EngineStatus& s) {
            s.state = "downloading";
            // Goes on from the 0.8 where the download ends, so half unpacked gives 0.9.
            s.progress = 0.8F + 0.2F * x;
            s.detail = "Installing the OBS engine";
        });
    }

private:
    EngineShared& m_shared;
};

// The Stream output's send rate between two looks.
class StreamMeter {
public:
    double kbps(const OutputReading& reading, time_point now)
    {
        // A new run of the output is measured from its start.
        if (m_run != reading.started_at) {
            // The first reading comes here too, since m_run is still empty. 750000 bytes one
            // second after the start then give 6000 kbps.
            m_run = reading.started_at;
            m_bytes = 0;
            m_at = reading.started_at;
        }
        // At least 1 ms, so a run that started at this very moment can't divide by zero.
        double seconds = std::max(std::chrono::duration<double>(now - m_at).count(), 0.001);
        // The counter is unsigned, so a drop would wrap to a huge number. It counts as nothing
        // sent, and the lower count is the base for the next look.
        std::uint64_t delta = reading.total_bytes >= m_bytes ? reading.total_bytes - m_bytes : 0;
        m_bytes = reading.total_bytes;
        m_at = now;
        return static_cast<double>(delta) * 8 / 1000 / seconds;
    }

private:
    std::optional<time_point> m_run;
    std::uint64_t m_bytes = 0;
    time_point m_at{};
};

void stop_output(EngineSession& session, EngineShared& shared, OutputKind kind)
{
    session.stop_output(kind);
    // Clears only the flag; the detail text stays until someone else writes it.
    shared.change_status([kind](EngineStatus& s) { set_output_flag(s, kind, false); });
}

void tick(EngineSession& session, EngineShared& shared, StreamMeter& meter, time_point now)
{
    std::optional<OutputReading> stream;
    double kbps = 0;
    std::vector<OutputReading> stopped;
    for (auto& reading : session.read_outputs()) {
        if (reading.stopped) {
            // Set aside until the stream's numbers are out. A stopped stream never reaches the
            // meter.
            stopped.push_back(std::move(reading));
        } else if (reading.kind == OutputKind::Stream) {
            kbps = meter.kbps(reading, now);
            stream = std::move(reading);
        }
    }
    if (stream) {
        shared.change_status([&](EngineStatus& s) {
            s.stream_kbps = kbps;
            s.dropped_frames = stream->dropped_frames;
            s.total_frames = stream->total_frames;
            s.reconnecting = stream->reconnecting;
        });
    }
    for (const auto& output : stopped) {
        std::string name(output_kind_name(output.kind));
        // Clears the flag before the detail changes, so watchers get two statuses for each stopped
        // output. With several stopped, the last one's text stays.
        stop_output(session, shared, output.kind);
        shared.change_status([&](EngineStatus& s) {
            s.detail = name + " stopped";
            if (!output.last_error.empty()) {
                s.detail += ": " + output.last_error;
            }
        });
        publish_event(shared.events, "engine.output.stopped", {{"output", name}, {"error", output.last_error}});
    }
    shared.update_sizes(session.source_sizes());
}

void fail_start(EngineShared& shared, std::string text)
{
    log_warn("studio_engine", "the engine didn't start: " + text);
    // The progress is left alone, so the bar stays where the start-up failed.
    shared.change_status([&](EngineStatus& s) {
        s.state = "error";
        s.detail = std::move(text);
    });
}

}  // namespace

void run_engine_thread(const EngineThreadParts& parts, std::shared_ptr<EngineShared> shared, RequestReceiver requests,
                       Collection collection)
{
    auto& timers = *parts.timers;
    ProgressToStatus progress(*shared);
    auto runtime = parts.runtime->open(progress);
    if (!runtime) {
        // Only a missing runtime gets the prefix; other errors carry their whole text.
        bool missing = runtime.error().code == RUNTIME_MISSING;
        fail_start(*shared, (missing ? "Couldn't get the OBS engine: " : "") + runtime.error().message);
        return;
    }
    shared->change_status([](EngineStatus& s) {
        s.state = "starting";
        s.progress = 1.0F;
        s.detail = "Starting the engine";
    });
    auto started = parts.start_session(*runtime, collection);
    if (!started) {
        fail_start(*shared, started.error().message);
        return;
    }
    std::unique_ptr<EngineSession> session = std::move(*started);
    if (auto built = session->apply_collection(collection, true); !built) {
        fail_start(*shared, built.error().message);
        return;
    }
    // A copy, so that the first scene appears without a transition while the collection keeps its
    // own time.
    Collection at_once = collection;
    at_once.transition_ms = 0;
    if (auto shown = session->switch_scene(at_once, collection.current); !shown) {
        fail_start(*shared, shown.error().message);
        return;
    }
    start_preview_thread(shared, parts.preview_encoder ? parts.preview_encoder : encode_preview_jpeg);
    // Hands over a choice made before there was a session to tell.
    session->show_preview(shared->preview_on.load());
    // Taken before "ready" goes out, so a second counts from the moment the
    // engine is seen ready.
    auto deadline = timers.now() + TICK;
    std::string version = session->version();
    shared->change_status([&](EngineStatus& s) {
        s.state = "ready";
        s.detail = "Ready";
        s.version = version;
    });

    StreamMeter meter;
    while (true) {
        auto now = timers.now();
        if (now >= deadline) {
            // Counted from now and not from the old deadline, so a tick that comes three seconds
            // late isn't followed by a burst of others.
            deadline = now + TICK;
            tick(*session, *shared, meter, now);
            continue;
        }
        // Rounded up: 0.4 ms left would otherwise become a wait of 0 ms, and the loop would spin
        // until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        auto job = requests.next(std::min(left, parts.look_again));
        if (job) {
            // The next second counts from when this request came.
            deadline = timers.now() + TICK;
            (*job)(*session);
            if (session->quit) {
                break;
            }
        } else if (requests.closed()) {
            break;
        }
    }

    // Goes through all four kinds, running or not, while the session is still open.
    for (auto kind : {OutputKind::Stream, OutputKind::Record, OutputKind::Link, OutputKind::Replay}) {
        stop_output(*session, *shared, kind);
    }
    session->close();
    stop_preview_thread(*shared);
    shared->change_status([](EngineStatus& s) {
        // Starts from a fresh status so that no version, rate or flag of this run is left in the
        // last one.
        s = EngineStatus{};
        s.detail = "Stopped";
    });
}

EngineThreadBody engine_thread_body(EngineThreadParts parts)
{
    // The body keeps the parts and only lends them to each run, so it can be called again for a
    // later start.
    return [parts = std::move(parts)](std::shared_ptr<EngineShared> shared, RequestReceiver requests,
                                      Collection collection) {
        run_engine_thread(parts, std::move(shared), std::move(requests), std::move(collection));
    };
}

}  // namespace vantore
