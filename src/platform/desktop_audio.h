#pragma once

// Desktop audio for the capture studio: what the PC plays, recorded from the
// monitor of the sound server's default output and written as raw samples
// into a pipe (ffmpeg's standard input). The thread "studio-loopback" reports
// the sample format first, waits for the pipe, then writes until its stop
// flag is set or the reader goes. A monitor that delivers nothing is filled
// with silence by the clock, so the reader's audio never starves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/timers.h"
#include "platform/child_process.h"

namespace vantore {

// The samples' format: interleaved, little-endian; 32 bits are floats.
struct LoopbackFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;
    bool operator==(const LoopbackFormat&) const = default;
};

// What the loopback always writes: f32le, 48 kHz, stereo.
inline constexpr LoopbackFormat DESKTOP_AUDIO_FORMAT{48000, 2, 32};
// Silence goes out in chunks of 20 ms.
inline constexpr std::uint32_t LOOPBACK_CHUNK_FRAMES = DESKTOP_AUDIO_FORMAT.sample_rate / 50;
inline constexpr std::size_t LOOPBACK_FRAME_BYTES =
    std::size_t{DESKTOP_AUDIO_FORMAT.channels} * DESKTOP_AUDIO_FORMAT.bits_per_sample / 8;
// The longest a capture attempt waits for the format report.
inline constexpr std::chrono::seconds LOOPBACK_REPORT_LIMIT{5};

// Where the samples come from.
class MonitorSource {
public:
    virtual ~MonitorSource() = default;
    // Fills `buffer` with what has come, in whole frames of
    // DESKTOP_AUDIO_FORMAT, waiting for it until `deadline` on `timers`;
    // 0 when nothing came by then. A source that has broken down waits
    // until the deadline and gives 0 from then on.
    virtual std::size_t read(std::byte* buffer, std::size_t capacity, TimerSource& timers,
                             TimerSource::time_point deadline) = 0;
};

// The monitor of the default output of the sound server at `address`
// (empty: the usual look-up, PULSE_SERVER first); fails with the server's
// own words when there is no server or it refuses the recording.
Result<std::unique_ptr<MonitorSource>> open_desktop_monitor(const std::string& address = {});

// What one capture attempt and its loopback hand each other, once each: the
// format report (loopback to attempt) and the pipe to write into (attempt to
// loopback).
class LoopbackLink {
public:
    // The loopback's side. A report that comes after the attempt stopped
    // waiting is dropped (false).
    bool report(Result<LoopbackFormat> format);
    // Blocks until the attempt hands over the pipe or drops it (none).
    std::optional<UniqueFd> wait_writer();
    // The loopback has ended; a pipe handed over from now on is closed.
    void loopback_ended();

    // The attempt's side. The report, or none when the loopback ended
    // without one or `deadline` passed on `timers` first; from then on a
    // report is dropped. Without a format no pipe will be handed over, and
    // the loopback is told so.
    std::optional<Result<LoopbackFormat>> wait_report(TimerSource& timers, TimerSource::time_point deadline);
    // Hands over the pipe (made non-blocking, as ChildProcess::take_stdin
    // gives it); false, and the pipe closed, when the loopback has ended.
    bool hand_writer(UniqueFd writer);
    // No pipe will come.
    void drop_writer();

    bool ended() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Result<LoopbackFormat>> m_report;
    bool m_report_closed = false;
    std::optional<UniqueFd> m_writer;
    bool m_writer_closed = false;
    bool m_ended = false;
};

struct LoopbackOptions {
    std::shared_ptr<TimerSource> timers = TimerSource::steady();
    // Opens the source; empty: open_desktop_monitor() on the usual server.
    std::function<Result<std::unique_ptr<MonitorSource>>()> open_monitor;
};

// The body of the thread "studio-loopback".
void studio_loopback_thread(std::shared_ptr<LoopbackLink> link, std::shared_ptr<std::atomic<bool>> stop,
                            LoopbackOptions options = {});

// Starts that thread; false when the system refused (the link then reads as
// ended).
bool start_studio_loopback(std::shared_ptr<LoopbackLink> link, std::shared_ptr<std::atomic<bool>> stop,
                           LoopbackOptions options = {});

}  // namespace vantore
