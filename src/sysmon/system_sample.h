#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantore {

using json = nlohmann::json;

// One process row of a sample: a watched program or one of the busiest.
struct ProcessSample {
    std::string name;
    std::uint32_t pid = 0;
    float cpu = 0.0F;  // percent of the whole machine
    std::uint64_t mem = 0;  // bytes in use
};

// One measurement of the PC. An optional value is one this PC does not
// report: it goes out as null, never as 0.
struct SystemSample {
    double ts = 0.0;  // Unix seconds with fraction
    float cpu = 0.0F;  // percent 0..100
    std::uint64_t cpu_cores = 0;
    std::optional<std::uint64_t> ram_used;  // bytes; none when memory can't be read
    std::optional<std::uint64_t> ram_total;  // bytes
    std::optional<float> gpu;  // percent 0..100
    std::optional<std::string> gpu_name;
    std::optional<std::uint64_t> vram_used;
    std::optional<std::uint64_t> vram_total;
    std::optional<float> cpu_temp;  // °C
    std::optional<float> gpu_temp;  // °C
    std::uint64_t net_up = 0;  // bytes per second sent
    std::uint64_t net_down = 0;  // bytes per second received
    std::optional<std::uint64_t> disk_read;  // bytes per second
    std::optional<std::uint64_t> disk_write;  // bytes per second
    std::vector<ProcessSample> procs;  // only while a System page is visible
};

// The sample as the front end, the Link API and the assistant read it; keys
// in byte order, a value that is not finite is null.
json to_json(const SystemSample& sample);
json to_json(const ProcessSample& row);

// {gpu, vram, cpu_temp, gpu_temp, disk}: which optional readings the sample had.
json sensor_support_of(const SystemSample& sample);

// The data of the `system.sample` event:
// {cpu, ram_pct, gpu, vram_pct, cpu_temp, gpu_temp}.
json sample_event_data(const SystemSample& sample);

// The per-minute averages stored in `metrics_minute`:
// {cpu, cpu_temp, down, gpu, gpu_temp, ram, up, vram}, each a number or null.
json minute_metrics(const std::vector<SystemSample>& samples);

// ram_used × 100 / max(ram_total, 1) when both are known.
std::optional<double> ram_percent(const SystemSample& sample);
// vram_used × 100 / max(vram_total, 1) when both are known.
std::optional<double> vram_percent(const SystemSample& sample);

// A finite number, or null.
json number_or_null(double value);
json number_or_null(const std::optional<double>& value);

}  // namespace vantore
