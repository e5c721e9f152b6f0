// The PC monitor until its sampler is built: no reading ever arrives, so the
// sample stays empty and no sensor is offered. Replaced by the sampler.

#include "sysmon/system_monitor.h"

namespace vantore {

namespace {

using json = nlohmann::json;

json empty_sample()
{
    json s = json::object();
    for (const char* key : {"ts", "cpu", "cpu_cores", "ram_used", "ram_total", "gpu", "gpu_name", "vram_used",
                            "vram_total", "cpu_temp", "gpu_temp", "net_up", "net_down", "disk_read", "disk_write"}) {
        s[key] = nullptr;
    }
    s["procs"] = json::array();
    return s;
}

class NotBuiltSystemMonitor final : public SystemMonitor {
public:
    explicit NotBuiltSystemMonitor(std::vector<std::string> watched) : m_watched(std::move(watched)) {}

    json latest_sample() const override { return empty_sample(); }
    json sensor_support() const override
    {
        return json{{"gpu", false}, {"vram", false}, {"cpu_temp", false}, {"gpu_temp", false}, {"disk", false}};
    }
    std::vector<std::string> watched() const override { return m_watched; }
    Result<json> top_processes() override { return fail("The process report isn't built yet."); }

private:
    const std::vector<std::string> m_watched;
};

}  // namespace

std::shared_ptr<SystemMonitor> create_system_monitor(EventBus, std::vector<std::string> watched)
{
    return std::make_shared<NotBuiltSystemMonitor>(std::move(watched));
}

}  // namespace vantore
