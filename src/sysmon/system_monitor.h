#pragma once

// The PC monitor as the rest of the program sees it: the newest sample, which
// sensors the PC offers and which programs it watches.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_bus.h"
#include "core/result.h"

namespace vantore {

class SystemMonitor {
public:
    virtual ~SystemMonitor() = default;

    // SystemSample; every value null until the first reading.
    virtual nlohmann::json latest_sample() const = 0;
    // {gpu, vram, cpu_temp, gpu_temp, disk}: which readings this PC offers.
    virtual nlohmann::json sensor_support() const = 0;
    // The programs whose processes the monitor reports.
    virtual std::vector<std::string> watched() const = 0;
    // The report of the busiest processes; blocks (two scans apart), so
    // callers on the runtime run it on the blocking pool.
    virtual Result<nlohmann::json> top_processes() = 0;

    // Front-end views that show live system data; 0 means slow sampling.
    std::atomic<std::int64_t> visible_views{0};
};

// The area's monitor, watching the given programs (system_monitor_*.cpp).
std::shared_ptr<SystemMonitor> create_system_monitor(EventBus events, std::vector<std::string> watched);

}  // namespace vantore
