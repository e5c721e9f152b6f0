#pragma once

// The engine thread's own work around the requests: getting the runtime and
// starting the engine on it, the once-a-second look at the outputs and
// sources while no request comes, and taking everything down at the end.

#include <chrono>
#include <functional>
#include <memory>

#include "core/timers.h"
#include "platform/engine_runtime.h"
#include "studio_engine/engine_front.h"

namespace vantore {

// Starts the rendering library on an opened runtime and makes the session
// at the collection's canvas, with nothing built yet.
using SessionStarter =
    std::function<Result<std::unique_ptr<EngineSession>>(const EngineRuntime& runtime, const Collection& collection)>;

struct EngineThreadParts {
    std::shared_ptr<EngineRuntimeProvider> runtime;
    SessionStarter start_session;
    std::shared_ptr<TimerSource> timers;
    // Encodes the preview's pictures; none: the JPEG encoder (a benchmark
    // wraps it to time each picture).
    PreviewEncoder preview_encoder;
    // The longest real wait for a request before the time is read again:
    // a time source moved by hand wakes nobody.
    std::chrono::milliseconds look_again{1000};
};

// The body of the thread "obs-engine": starts the engine, publishing each
// step as the status, then runs the requests in order and, after each
// second without one, measures the outputs and refreshes the sources'
// sizes; ends on the quit flag or when every sender is gone, publishing
// "off" last. A failed start-up publishes "error" with its text and ends.
void run_engine_thread(const EngineThreadParts& parts, std::shared_ptr<EngineShared> shared, RequestReceiver requests,
                       Collection collection);

EngineThreadBody engine_thread_body(EngineThreadParts parts);

}  // namespace vantore
