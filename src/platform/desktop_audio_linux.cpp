/*
 * Records what the desktop plays through PulseAudio and copies it into a pipe, filling quiet
 * spells with silence so that the stream keeps pace with the clock. LoopbackLink is where two
 * threads meet: the loopback reports its format or failure, and the other side answers with the
 * pipe's write end. Its state sits behind one mutex, with a condition variable for the waits. The
 * order is report, wait_report, hand_writer, wait_writer, then the copy loop until the stop flag
 * is set or a write fails.
 */
#include "platform/desktop_audio.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "core/threads.h"
#include "logging/log.h"

namespace vantore {

namespace {

constexpr std::string_view LOG_TARGET = "vantore_lib::studio";

using Clock = std::chrono::steady_clock;

// The longest one wait in the sound server's loop, so that a broken source
// still sees its deadline.
constexpr std::chrono::milliseconds LONGEST_WAIT{250};
// The most that opening the monitor waits for the server.
constexpr std::chrono::seconds OPEN_LIMIT{5};

constexpr std::size_t CHUNK_BYTES = std::size_t{LOOPBACK_CHUNK_FRAMES} * LOOPBACK_FRAME_BYTES;

// Drives PulseAudio's plain main loop by hand, so nothing arrives and no state moves on except
// inside iterate(). It takes no lock, so calls must not overlap, and read() expects that open()
// has succeeded.
class PulseMonitor final : public MonitorSource {
public:
    ~PulseMonitor() override
    {
        // open() can fail at any step, so each handle may still be null. The stream goes before
        // its context and the loop last, since the context works through the loop's API.
        if (m_stream != nullptr) {
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        if (m_context != nullptr) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop != nullptr) {
            pa_mainloop_free(m_loop);
        }
    }

    Result<void> open(const std::string& address)
    {
        m_loop = pa_mainloop_new();
        if (m_loop == nullptr) {
            return fail("the sound server's client could not start");
        }
        m_context = pa_context_new(pa_mainloop_get_api(m_loop), "VANTORE desktop audio");
        if (m_context == nullptr) {
            return fail("the sound server's client could not start");
        }
        auto deadline = Clock::now() + OPEN_LIMIT;
        // A null server name lets the client library choose, PULSE_SERVER included. NOAUTOSPAWN
        // keeps it from starting a server of its own when none runs.
        if (pa_context_connect(m_context, address.empty() ? nullptr : address.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
            return fail(pa_strerror(pa_context_errno(m_context)));
        }
        while (pa_context_get_state(m_context) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
                return fail(pa_strerror(pa_context_errno(m_context)));
            }
            if (Clock::now() >= deadline) {
                return fail("the sound server did not answer");
            }
            iterate(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
        }
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, DESKTOP_AUDIO_FORMAT.sample_rate,
                            static_cast<std::uint8_t>(DESKTOP_AUDIO_FORMAT.channels)};
        m_stream = pa_stream_new(m_context, "Desktop audio", &spec, nullptr);
        if (m_stream == nullptr) {
            return fail(pa_strerror(pa_context_errno(m_context)));
        }
        // Fragments of one chunk: the server hands over what it has every
        // 20 ms, and the thread sleeps in between.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(CHUNK_BYTES);
        if (pa_stream_connect_record(m_stream, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            return fail(pa_strerror(pa_context_errno(m_context)));
        }
        while (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)) ||
                !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
                return fail(pa_strerror(pa_context_errno(m_context)));
            }
            if (Clock::now() >= deadline) {
                return fail("the sound server did not answer");
            }
            iterate(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
        }
        return ok();
    }

    std::size_t read(std::byte* buffer, std::size_t capacity, TimerSource& timers,
                     TimerSource::time_point deadline) override
    {
        // Cut to whole frames, so a full buffer can't end in the middle of one and the caller's
        // division into frames loses nothing.
        capacity -= capacity % LOOPBACK_FRAME_BYTES;
        for (;;) {
            // A dead source is treated as a quiet one: the sleep keeps the caller's loop from
            // spinning, and the 0 lets it fill in silence by the clock.
            if (!working()) {
                timers.sleep_until(deadline, LONGEST_WAIT);
                return 0;
            }
            const void* data = nullptr;
            std::size_t size = 0;
            // Peeking returns the same fragment until it is dropped, so m_offset remembers how far
            // it was copied. With room for 30720 bytes, a fragment of 40000 goes out as 30720,
            // then 9280, and only then is dropped.
            if (pa_stream_peek(m_stream, &data, &size) < 0) {
                m_broken = true;
                continue;
            }
            if (size > 0) {
                std::size_t take = std::min(capacity, size - m_offset);
                if (data == nullptr) {
                    // A hole in the recording: as long in silence.
                    std::memset(buffer, 0, take);
                } else {
                    std::memcpy(buffer, static_cast<const char*>(data) + m_offset, take);
                }
                m_offset += take;
                if (m_offset >= size) {
                    pa_stream_drop(m_stream);
                    m_offset = 0;
                }
                return take;
            }
            auto now = timers.now();
            if (now >= deadline) {
                return 0;
            }
            auto left = std::min<TimerSource::duration>(deadline - now, LONGEST_WAIT);
            iterate(std::chrono::duration_cast<std::chrono::microseconds>(left));
        }
    }

private:
    bool working() const
    {
        return !m_broken && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) &&
               pa_stream_get_state(m_stream) == PA_STREAM_READY;
    }

    // Sleeps in poll until the server sends something or `left` has passed.
    void iterate(std::chrono::microseconds left)
    {
        // The deadline can pass between the caller's check and its subtraction, and a timeout of
        // -1 would make the poll block without limit.
        if (left.count() < 0) {
            left = std::chrono::microseconds(0);
        }
        if (pa_mainloop_prepare(m_loop, static_cast<int>(left.count())) < 0) {
            m_broken = true;
            return;
        }
        if (pa_mainloop_poll(m_loop) < 0) {
            m_broken = true;
            return;
        }
        pa_mainloop_dispatch(m_loop);
    }

    pa_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    std::size_t m_offset = 0;  // bytes of the peeked fragment already handed out
    bool m_broken = false;
};

}  // namespace

Result<std::unique_ptr<MonitorSource>> open_desktop_monitor(const std::string& address)
{
    auto monitor = std::make_unique<PulseMonitor>();
    TRY(monitor->open(address));
    return std::unique_ptr<MonitorSource>(std::move(monitor));
}

bool LoopbackLink::report(Result<LoopbackFormat> format)
{
    std::lock_guard lock(m_mutex);
    // The first report counts. One that comes after wait_report has stopped waiting is refused, so
    // the answer it gave stays true.
    if (m_report_closed || m_report) {
        return false;
    }
    m_report = std::move(format);
    m_changed.notify_all();
    return true;
}

std::optional<UniqueFd> LoopbackLink::wait_writer()
{
    std::unique_lock lock(m_mutex);
    // The stop flag isn't watched here: only a pipe, drop_writer, loopback_ended or a wait_report
    // without a good format ends the wait.
    m_changed.wait(lock, [&] { return m_writer.has_value() || m_writer_closed; });
    if (!m_writer) {
        return std::nullopt;
    }
    auto writer = std::move(*m_writer);
    m_writer.reset();
    m_writer_closed = true;
    return writer;
}

void LoopbackLink::loopback_ended()
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_writer_closed = true;
    m_writer.reset();
    m_changed.notify_all();
}

std::optional<Result<LoopbackFormat>> LoopbackLink::wait_report(TimerSource& timers, TimerSource::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    // The loopback's report or end wakes this at once; the deadline is looked
    // at every 25 ms, as the timer source can't wake a condition variable.
    while (!m_report && !m_ended && timers.now() < deadline) {
        m_changed.wait_for(lock, std::chrono::milliseconds(25));
    }
    m_report_closed = true;
    if (!m_report || !*m_report) {
        // The attempt goes on without desktop audio: no pipe will come.
        m_writer_closed = true;
        m_writer.reset();
        m_changed.notify_all();
    }
    return m_report;
}

bool LoopbackLink::hand_writer(UniqueFd writer)
{
    std::lock_guard lock(m_mutex);
    if (m_writer_closed) {
        return false;  // `writer` closes here
    }
    m_writer = std::move(writer);
    m_changed.notify_all();
    return true;
}

// Calls off the handover: a pipe not yet taken is closed and wait_writer returns empty. One that
// the loopback already took is not affected.
void LoopbackLink::drop_writer()
{
    std::lock_guard lock(m_mutex);
    m_writer_closed = true;
    m_writer.reset();
    m_changed.notify_all();
}

bool LoopbackLink::ended() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

void studio_loopback_thread(std::shared_ptr<LoopbackLink> link, std::shared_ptr<std::atomic<bool>> stop,
                            LoopbackOptions options)
{
    auto opened = options.open_monitor ? options.open_monitor() : open_desktop_monitor();
    if (!opened) {
        log_warn(LOG_TARGET, format("studio: desktop audio unavailable: {}", opened.error().message));
        // Reported before the end is marked: the other way round, wait_report could wake to an
        // ended link with no reason in it.
        link->report(fail(opened.error()));
        link->loopback_ended();
        return;
    }
    auto source = std::move(*opened);
    // A refused report needs no check: wait_report has then closed the writer side too, so
    // wait_writer returns empty.
    link->report(DESKTOP_AUDIO_FORMAT);
    auto writer = link->wait_writer();
    if (!writer) {
        link->loopback_ended();
        return;
    }
    auto& timers = *options.timers;
    const auto rate = DESKTOP_AUDIO_FORMAT.sample_rate;
    const std::vector<std::byte> silence(CHUNK_BYTES);
    std::vector<std::byte> buffer(CHUNK_BYTES * 4);
    auto give_up = [&stop] { return stop->load(); };

    // The clock counts from the last samples the source delivered (or the
    // start): `anchor_frames` had been written then.
    std::uint64_t frames = 0;
    auto anchor = timers.now();
    std::uint64_t anchor_frames = 0;
    // Frames that should have been written by `at`. With 9600 at the anchor and 45 ms gone, 48000
    // Hz gives 9600 + 2160 = 11760.
    auto due_frames = [&](TimerSource::time_point at) {
        auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at - anchor).count();
        return anchor_frames + static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0)) * rate / 1000000000ULL;
    };
    while (!stop->load()) {
        // Silence is due only once the source has let a gap longer than a
        // chunk open beyond what the clock says it owes.
        auto behind = frames + 2 * LOOPBACK_CHUNK_FRAMES - anchor_frames;
        // Right after sound, `behind` is two chunks, 1920 frames, so the deadline is 40 ms past
        // the anchor. Two chunks of silence written then move it to 80 ms.
        auto deadline = anchor + std::chrono::nanoseconds(behind * 1000000000ULL / rate);
        auto got = source->read(buffer.data(), buffer.size(), timers, deadline);
        if (got > 0) {
            if (!write_all(writer->get(), buffer.data(), got, give_up)) {
                break;
            }
            frames += got / LOOPBACK_FRAME_BYTES;
            // Restarting the clock at each delivery keeps a packet that comes 30 ms after the last
            // from being taken for a gap, and keeps drift between the sound card's clock and this
            // one from adding up.
            anchor = timers.now();
            anchor_frames = frames;
            continue;
        }
        bool failed = false;
        auto expected = due_frames(timers.now());
        // Whole chunks only: with 2160 frames owed, two chunks make 1920 and the other 240 wait
        // for a later round.
        while (frames + LOOPBACK_CHUNK_FRAMES <= expected && !stop->load()) {
            if (!write_all(writer->get(), silence.data(), silence.size(), give_up)) {
                failed = true;
                break;
            }
            frames += LOOPBACK_CHUNK_FRAMES;
        }
        if (failed) {
            break;
        }
    }
    // The arrow reaches the descriptor inside the optional, so this closes the pipe. The link is
    // marked ended last, so whoever sees that finds pipe and source gone.
    writer->reset();
    source.reset();
    link->loopback_ended();
}

bool start_studio_loopback(std::shared_ptr<LoopbackLink> link, std::shared_ptr<std::atomic<bool>> stop,
                           LoopbackOptions options)
{
    // The link is copied because it is needed again if the thread doesn't start; marking it ended
    // then frees a waiting wait_report at once. The body moves its captures out, so it can run
    // just once.
    auto body = [link, stop = std::move(stop), options = std::move(options)]() mutable {
        studio_loopback_thread(link, std::move(stop), std::move(options));
    };
    if (!start_named_thread("studio-loopback", std::move(body))) {
        link->loopback_ended();
        return false;
    }
    return true;
}

}  // namespace vantore
