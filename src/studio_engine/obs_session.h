#pragma once

// The engine's session on the rendering library: starting the library once
// per process, and turning each collection into its sources, scenes and
// items with as few calls as the change needs. Runs on the thread
// "obs-engine" only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/timers.h"
#include "platform/obs_api.h"
#include "studio_engine/engine_thread.h"

namespace vantore {

// Lists the items of a list property of a source type: (name, value) in
// the library's order.
using PropertyLister = std::function<std::vector<Choice>(std::string_view type, std::string_view property)>;

struct ObsSessionParts {
    // The program's data folder: the modules keep their settings in
    // "obs-modules" inside it.
    std::filesystem::path data_folder;
    // Where a removed source's size is dropped.
    std::shared_ptr<EngineShared> shared;
    // Lists devices, screens and windows; none: the library's own lists.
    PropertyLister lister;
    // Changes the function table after it is loaded (tests stand in for a
    // function of the library).
    std::function<void(ObsApi&)> adjust_api;
    // Times an output's start and stop; none: the machine's clock.
    std::shared_ptr<TimerSource> timers;
    // The encoder ids the library offers; none: the library's own list
    // (tests offer others to drive the fallback).
    std::function<std::vector<std::string>()> offered_encoders;
    // How long a started output has to say it runs (or that it stopped).
    std::chrono::milliseconds start_limit{10000};
    // How often, and how many seconds apart, a dropped stream connects
    // again before it ends; none: the library's own.
    struct Retries {
        int count = 0;
        int seconds = 0;
    };
    std::optional<Retries> stream_retries;
};

// The type of the engine's own service: an output's server address and
// key, given as the settings "server" and "key". Registered with the
// library when it starts.
inline constexpr const char* ENGINE_SERVICE_TYPE = "vantore_service";

// The name pattern of replay files, in the library's codes: "VANTORE Replay
// 2026-03-01 20-15-07".
inline constexpr const char* REPLAY_NAME_FORMAT = "VANTORE Replay %CCYY-%MM-%DD %hh-%mm-%ss";

// Starts the library on the runtime (once per process; a later start reuses
// it) and makes a session at the collection's canvas.
SessionStarter obs_session_starter(ObsSessionParts parts);

// The modules the engine loads, in order.
const std::vector<std::string>& obs_engine_modules();

// What the library makes for a source: its type and its settings, from the
// collection's settings of the kind (the kind's defaults added, the
// collection's keys turned into the library's).
struct ObsSourcePlan {
    std::string type;
    nlohmann::json settings;
};
ObsSourcePlan obs_source_plan(SourceKind kind, const nlohmann::json& settings);

// The kind's defaults added to a copy of its settings (not an object: {}).
nlohmann::json settings_with_defaults(SourceKind kind, const nlohmann::json& settings);

// The kind's name, capitalised, then the settings as compact JSON: equal
// for equal settings in any key order.
std::string source_config_key(SourceKind kind, const nlohmann::json& filled);

}  // namespace vantore
