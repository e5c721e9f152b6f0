/*
 * Turns samples into JSON in four shapes: the full sample, the event data, the support flags and
 * the per-minute averages. The functions keep no state and depend only on their arguments. A
 * missing reading becomes null instead of 0, and floating-point values pass through
 * number_or_null, so NaN and infinity end up as null as well. The percentages are computed in one
 * place, so events and minute rows agree.
 */
#include "sysmon/system_sample.h"

#include <algorithm>
#include <cmath>

namespace vantore {

// nlohmann::json writes NaN as null in text, but in memory the value would still be a number.
// Checking here makes is_null and comparisons agree with the text.
json number_or_null(double value)
{
    if (!std::isfinite(value)) {
        return nullptr;
    }
    return value;
}

// Absent and not finite both give null, so a reader can't tell them apart.
json number_or_null(const std::optional<double>& value)
{
    if (!value) {
        return nullptr;
    }
    return number_or_null(*value);
}

namespace {

json optional_float(const std::optional<float>& value)
{
    if (!value) {
        return nullptr;
    }
    return number_or_null(static_cast<double>(*value));
}

// For integers and strings, which need no finite check; float readings go through optional_float
// instead.
template <typename T>
json optional_value(const std::optional<T>& value)
{
    if (!value) {
        return nullptr;
    }
    return *value;
}

// Mean of the values present; none when no value is.
std::optional<double> mean(const std::vector<std::optional<double>>& values)
{
    // Absent values count neither in the sum nor in the divisor: 40 and none give 40, not 20. A
    // NaN that is present would turn the whole mean into NaN.
    double sum = 0.0;
    std::size_t n = 0;
    for (const auto& v : values) {
        if (v) {
            sum += *v;
            ++n;
        }
    }
    // Without this, no values would mean 0 / 0.
    if (n == 0) {
        return std::nullopt;
    }
    return sum / static_cast<double>(n);
}

}  // namespace

json to_json(const ProcessSample& row)
{
    // A name read from /proc may hold bytes that are not UTF-8; they become
    // U+FFFD when the object is written.
    return json{
        {"name", row.name}, {"pid", row.pid}, {"cpu", number_or_null(static_cast<double>(row.cpu))}, {"mem", row.mem}};
}

json to_json(const SystemSample& s)
{
    // Created as an array so that a sample without processes gives [] rather than null.
    json procs = json::array();
    for (const auto& p : s.procs) {
        procs.push_back(to_json(p));
    }
    return json{{"ts", number_or_null(s.ts)},
                {"cpu", number_or_null(static_cast<double>(s.cpu))},
                {"cpu_cores", s.cpu_cores},
                {"ram_used", optional_value(s.ram_used)},
                {"ram_total", optional_value(s.ram_total)},
                {"gpu", optional_float(s.gpu)},
                {"gpu_name", optional_value(s.gpu_name)},
                {"vram_used", optional_value(s.vram_used)},
                {"vram_total", optional_value(s.vram_total)},
                {"cpu_temp", optional_float(s.cpu_temp)},
                {"gpu_temp", optional_float(s.gpu_temp)},
                {"net_up", s.net_up},
                {"net_down", s.net_down},
                {"disk_read", optional_value(s.disk_read)},
                {"disk_write", optional_value(s.disk_write)},
                {"procs", std::move(procs)}};
}

// Looks at presence only, so a GPU at 0 percent still counts as supported. Memory used stands for
// the vram pair and disk_read for the disk pair.
json sensor_support_of(const SystemSample& s)
{
    return json{{"gpu", s.gpu.has_value()},
                {"vram", s.vram_used.has_value()},
                {"cpu_temp", s.cpu_temp.has_value()},
                {"gpu_temp", s.gpu_temp.has_value()},
                {"disk", s.disk_read.has_value()}};
}

std::optional<double> ram_percent(const SystemSample& s)
{
    if (!s.ram_used || !s.ram_total) {
        return std::nullopt;
    }
    // Converting to double before multiplying avoids both integer overflow and integer division: 4
    // of 16 gives 25.0. A total of 0 is raised to 1 so the result stays finite.
    return static_cast<double>(*s.ram_used) * 100.0 / static_cast<double>(std::max<std::uint64_t>(*s.ram_total, 1));
}

std::optional<double> vram_percent(const SystemSample& s)
{
    // Both values are needed; a used amount without a total gives no percentage.
    if (!s.vram_used || !s.vram_total) {
        return std::nullopt;
    }
    return static_cast<double>(*s.vram_used) * 100.0 / static_cast<double>(std::max<std::uint64_t>(*s.vram_total, 1));
}

// A smaller shape than to_json: memory goes out as percentages instead of bytes, and the time,
// rates and processes are left out.
json sample_event_data(const SystemSample& s)
{
    auto as_double = [](const std::optional<float>& v) -> std::optional<double> {
        if (!v) {
            return std::nullopt;
        }
        return static_cast<double>(*v);
    };
    return json{
        {"cpu", number_or_null(static_cast<double>(s.cpu))}, {"ram_pct", number_or_null(ram_percent(s))},
        {"gpu", number_or_null(as_double(s.gpu))},           {"vram_pct", number_or_null(vram_percent(s))},
        {"cpu_temp", number_or_null(as_double(s.cpu_temp))}, {"gpu_temp", number_or_null(as_double(s.gpu_temp))}};
}

// Collects one list per reading and averages each on its own, so a reading missing from some
// samples doesn't affect the others. An empty input gives null for every key.
json minute_metrics(const std::vector<SystemSample>& samples)
{
    std::vector<std::optional<double>> cpu;
    std::vector<std::optional<double>> cpu_temp;
    std::vector<std::optional<double>> down;
    std::vector<std::optional<double>> gpu;
    std::vector<std::optional<double>> gpu_temp;
    std::vector<std::optional<double>> ram;
    std::vector<std::optional<double>> up;
    std::vector<std::optional<double>> vram;
    auto opt = [](const std::optional<float>& v) -> std::optional<double> {
        if (!v) {
            return std::nullopt;
        }
        return static_cast<double>(*v);
    };
    for (const auto& s : samples) {
        // A load that could not be measured is left out, not averaged in.
        cpu.push_back(std::isfinite(s.cpu) ? std::optional<double>(s.cpu) : std::nullopt);
        cpu_temp.push_back(opt(s.cpu_temp));
        // The network rates are plain numbers, so every sample counts, and a rate of 0 lowers the
        // mean.
        down.emplace_back(static_cast<double>(s.net_down));
        gpu.push_back(opt(s.gpu));
        gpu_temp.push_back(opt(s.gpu_temp));
        // Percentages are taken per sample and then averaged, so each sample weighs the same even
        // if the total changes within the minute.
        ram.push_back(ram_percent(s));
        up.emplace_back(static_cast<double>(s.net_up));
        vram.push_back(vram_percent(s));
    }
    return json{{"cpu", number_or_null(mean(cpu))},
                {"cpu_temp", number_or_null(mean(cpu_temp))},
                {"down", number_or_null(mean(down))},
                {"gpu", number_or_null(mean(gpu))},
                {"gpu_temp", number_or_null(mean(gpu_temp))},
                {"ram", number_or_null(mean(ram))},
                {"up", number_or_null(mean(up))},
                {"vram", number_or_null(mean(vram))}};
}

}  // namespace vantore
