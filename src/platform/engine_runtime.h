#pragma once

// The studio engine's runtime: the rendering library and what it needs from
// the system, made ready before the engine starts it. The engine thread asks
// for it once per start; tests hand the thread one of their own.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantore {

// The runtime couldn't be had (a library or module missing, a failed fetch):
// the engine says "Couldn't get the OBS engine: " and the message.
inline constexpr std::string_view RUNTIME_MISSING = "runtime.missing";
// There is no X display to render on; the message says so whole.
inline constexpr std::string_view RUNTIME_NO_DISPLAY = "runtime.no_display";

// How far getting the runtime has come. Called on whichever thread the
// provider works on; fractions run from 0 to 1.
class RuntimeProgress {
public:
    virtual ~RuntimeProgress() = default;
    virtual void downloaded(float fraction) = 0;
    virtual void installed(float fraction) = 0;
};

// An opened runtime. The library stays loaded while this lives.
struct EngineRuntime {
    std::shared_ptr<void> library;  // the loaded library's handle
    std::string display;  // the X display it renders on
};

class EngineRuntimeProvider {
public:
    virtual ~EngineRuntimeProvider() = default;

    // Makes the runtime ready and opens it; may block for as long as that
    // takes. Reports progress only when it has something to fetch or unpack.
    virtual Result<EngineRuntime> open(RuntimeProgress& progress) = 0;
};

// The system's library (`library` names its file), loaded as installed;
// nothing is fetched, so it reports no progress.
std::unique_ptr<EngineRuntimeProvider> system_engine_runtime(std::string library = "libobs.so.0");

}  // namespace vantore
