#pragma once

// The two hand-overs between an attempt of the capture pipeline and the
// desktop audio it starts for it: the loopback reports its format once (or
// that it failed), then the pipeline hands it ffmpeg's standard input once
// (or gives up, and none comes).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/timers.h"
#include "platform/child_process.h"
#include "studio/studio_pipeline.h"

namespace vantore {

class LoopbackLink {
public:
    // The loopback's side. A report after the pipeline stopped waiting is
    // dropped.
    void report(std::optional<LoopbackFormat> format);
    // Waits for ffmpeg's standard input; none when the pipeline gave up.
    std::optional<UniqueFd> wait_stdin();
    // The loopback ended: a standard input handed later is closed at once.
    void loopback_ended();

    // The pipeline's side. The format, or none after a failure report or
    // when no report came by `deadline` on `timers`.
    std::optional<LoopbackFormat> wait_format(TimerSource& timers, TimerSource::time_point deadline);
    // Hands the descriptor over, or closes it when the loopback has ended.
    void hand_stdin(UniqueFd fd);
    // No standard input will come.
    void give_up();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reported = false;
    bool m_waiting = true;
    std::optional<LoopbackFormat> m_format;
    std::optional<UniqueFd> m_stdin;
    bool m_given_up = false;
    bool m_ended = false;
};

// Starts the desktop audio of one attempt on a thread of its own, which
// reports on the link and writes until `stop` is set or a write fails; false
// when it could not start.
using LoopbackStarter =
    std::function<bool(std::shared_ptr<LoopbackLink> link, std::shared_ptr<std::atomic<bool>> stop)>;

}  // namespace vantore
