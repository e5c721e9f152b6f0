#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "sysmon/gpu.h"
#include "sysmon/nvml.h"
#include "sysmon/proc_readers.h"
#include "sysmon/system_sample.h"

namespace vantore {

struct SamplerOptions {
    std::filesystem::path root = "/";  // where /proc and /sys are read
    std::string nvml_library = sysmon::Nvml::DEFAULT_LIBRARY;  // empty: never load it
    std::shared_ptr<Clock> clock;  // the samples' time stamps; the system clock when unset
    std::function<double()> monotonic;  // seconds, for rates; the steady clock when unset
};

// Measures the PC: each call of sample() gives one SystemSample covering the
// time since the previous call (or since construction). The sources are
// opened once, at construction: a GPU or driver that appears later is seen
// after a restart.
class Sampler {
public:
    explicit Sampler(SamplerOptions options = {});
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // `visible`: whether a System page is on screen; only then are process
    // rows read. `watched`: lower-case executable names always listed.
    SystemSample sample(bool visible, const std::vector<std::string>& watched);

    // Whether the NVIDIA library was loaded and started.
    bool has_nvml() const { return m_nvml != nullptr; }

private:
    struct ProcKey {
        std::uint32_t pid;
        std::uint64_t start;
        bool operator<(const ProcKey& o) const { return pid != o.pid ? pid < o.pid : start < o.start; }
    };

    std::vector<ProcessSample> process_rows(const std::optional<sysmon::CpuStat>& cpu,
                                            const std::vector<std::string>& watched);

    SamplerOptions m_options;
    std::unique_ptr<sysmon::Nvml> m_nvml;
    std::optional<sysmon::ChosenGpu> m_gpu;
    std::optional<sysmon::CpuStat> m_cpu;
    std::map<std::string, sysmon::NetCounters> m_networks;
    std::optional<std::map<std::string, sysmon::DiskCounters>> m_disks;
    std::vector<sysmon::Component> m_components;
    double m_last_instant = 0.0;
    std::uint32_t m_sample_count = 0;
    std::size_t m_cores = 0;

    // Process CPU is the share of the machine's ticks between two scans.
    sysmon::ProcessNames m_names;
    std::vector<std::pair<ProcKey, std::uint64_t>> m_proc_ticks;  // in key order
    std::optional<sysmon::CpuStat> m_proc_cpu;  // the machine's ticks at that scan
};

}  // namespace vantore
