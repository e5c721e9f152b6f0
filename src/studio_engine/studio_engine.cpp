// The area's engine: the request front, its thread on the system's
// rendering library, and the library session.

#include <utility>

#include "studio_engine/engine_thread.h"
#include "studio_engine/obs_session.h"
#include "studio_engine/studio_engine.h"

namespace vantore {

std::unique_ptr<StudioEngine> create_studio_engine(EventBus events, std::filesystem::path data_folder,
                                                   std::shared_ptr<TimerSource> timers)
{
    auto shared = std::make_shared<EngineShared>(std::move(events));
    EngineThreadParts parts;
    parts.runtime = system_engine_runtime();
    ObsSessionParts session;
    session.data_folder = std::move(data_folder);
    session.shared = shared;
    session.timers = timers;
    parts.start_session = obs_session_starter(std::move(session));
    parts.timers = timers;
    EngineFrontOptions options;
    options.timers = std::move(timers);
    return std::make_unique<EngineFront>(std::move(shared), engine_thread_body(std::move(parts)), std::move(options));
}

}  // namespace vantore
