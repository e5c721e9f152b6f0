#include "sysmon/sampler.h"

#include "platform/unicode_case.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

namespace vantore {

namespace {

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// bytes / secs as whole bytes per second: negative or not-a-number gives 0,
// too large the largest value.
std::uint64_t per_second(double bytes, double secs)
{
    double rate = bytes / secs;
    if (!(rate > 0.0)) {
        return 0;
    }
    if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rate);
}

}  // namespace

Sampler::Sampler(SamplerOptions options) : m_options(std::move(options))
{
    if (!m_options.clock) {
        m_options.clock = SystemClock::shared();
    }
    if (!m_options.monotonic) {
        m_options.monotonic = steady_seconds;
    }
    const auto& root = m_options.root;
    if (!m_options.nvml_library.empty()) {
        m_nvml = sysmon::Nvml::load(m_options.nvml_library);
    }
    m_gpu = sysmon::choose_gpu(root, m_nvml.get());
    m_cpu = sysmon::read_cpu_stat(root);
    if (m_cpu) {
        m_cores = m_cpu->cores;
    }
    m_networks = sysmon::read_net_dev(root);
    m_disks = sysmon::read_disk_counters(root);
    m_components = sysmon::list_components(root);
    m_last_instant = m_options.monotonic();
}

Sampler::~Sampler() = default;

SystemSample Sampler::sample(bool visible, const std::vector<std::string>& watched)
{
    const auto& root = m_options.root;
    double now = m_options.monotonic();
    double elapsed = now - m_last_instant;
    m_last_instant = now;

    SystemSample s;

    // CPU and memory. A load that can't be measured (unreadable figures, no
    // earlier reading, no tick passed) is not a number, which goes out as null.
    auto cpu = sysmon::read_cpu_stat(root);
    s.cpu = std::numeric_limits<float>::quiet_NaN();
    if (cpu) {
        if (m_cpu) {
            s.cpu = sysmon::cpu_usage(*m_cpu, *cpu);
        }
        m_cores = cpu->cores;
    }
    s.cpu_cores = m_cores;
    if (auto mem = sysmon::read_meminfo(root)) {
        s.ram_total = mem->total;
        s.ram_used = mem->total - mem->available;
    }

    // Network: bytes since the previous reading; an interface seen for the
    // first time starts from its current counters, one that went is dropped.
    auto networks = sysmon::read_net_dev(root);
    double up = 0.0;
    double down = 0.0;
    for (const auto& [name, now_counters] : networks) {
        auto before = m_networks.find(name);
        if (before == m_networks.end()) {
            continue;
        }
        if (now_counters.sent >= before->second.sent) {
            up += static_cast<double>(now_counters.sent - before->second.sent);
        }
        if (now_counters.received >= before->second.received) {
            down += static_cast<double>(now_counters.received - before->second.received);
        }
    }
    m_networks = std::move(networks);

    double secs = elapsed > 0.2 ? elapsed : 0.2;

    // The chosen GPU: its name and every figure from that one device.
    if (m_gpu) {
        auto gpu = sysmon::read_gpu(*m_gpu, m_nvml.get());
        s.gpu_name = m_gpu->name;
        s.gpu = gpu.busy;
        s.vram_used = gpu.vram_used;
        s.vram_total = gpu.vram_total;
        s.gpu_temp = gpu.temp;
    }

    // Disks: present when the kernel's statistics name at least one disk.
    auto disks = sysmon::read_disk_counters(root);
    if (disks && !disks->empty()) {
        double read = 0.0;
        double written = 0.0;
        if (m_disks) {
            for (const auto& [name, now_counters] : *disks) {
                auto before = m_disks->find(name);
                if (before == m_disks->end()) {
                    continue;
                }
                if (now_counters.read >= before->second.read) {
                    read += static_cast<double>(now_counters.read - before->second.read);
                }
                if (now_counters.written >= before->second.written) {
                    written += static_cast<double>(now_counters.written - before->second.written);
                }
            }
        }
        s.disk_read = per_second(read, secs);
        s.disk_write = per_second(written, secs);
    }
    m_disks = std::move(disks);

    auto zone_temp = sysmon::read_zone_temp(root);

    // Temperatures are read again on samples 1, 7, 13, …
    if (m_sample_count % 6 == 0) {
        sysmon::refresh_components(m_components);
    }
    ++m_sample_count;
    s.cpu_temp = sysmon::cpu_temp_of(m_components);
    if (!s.cpu_temp) {
        s.cpu_temp = zone_temp;
    }

    if (visible) {
        s.procs = process_rows(cpu, watched);
    } else {
        // The next visible scan starts afresh rather than averaging over the
        // whole time no page showed the rows.
        m_proc_ticks.clear();
        m_proc_cpu.reset();
    }

    if (cpu) {
        m_cpu = cpu;
    }
    s.ts = m_options.clock->now();
    s.net_up = per_second(up, secs);
    s.net_down = per_second(down, secs);
    return s;
}

std::vector<ProcessSample> Sampler::process_rows(const std::optional<sysmon::CpuStat>& cpu,
                                                 const std::vector<std::string>& watched)
{
    auto processes = sysmon::read_processes(m_options.root, m_names);

    // Ticks of all CPUs together since the previous scan: a process's share
    // of them is its share of the whole machine, which is its load of one
    // core divided by the number of cores.
    std::optional<double> machine_ticks;
    if (cpu && m_proc_cpu) {
        if (double passed = sysmon::cpu_ticks_between(*m_proc_cpu, *cpu).total(); passed > 0.0) {
            machine_ticks = passed;
        }
    }
    m_proc_cpu = cpu;

    // Processes come in pid order, so the ticks of the previous scan are
    // found by binary search and the new list is in key order again.
    std::vector<std::pair<ProcKey, std::uint64_t>> ticks;
    ticks.reserve(processes.size());
    std::vector<float> cpu_of(processes.size(), 0.0F);
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto& p = processes[i];
        ProcKey key{p.pid, p.start};
        auto before = std::lower_bound(m_proc_ticks.begin(), m_proc_ticks.end(), key,
                                       [](const auto& entry, const ProcKey& k) { return entry.first < k; });
        if (machine_ticks && before != m_proc_ticks.end() && before->first.pid == key.pid &&
            before->first.start == key.start && p.ticks >= before->second) {
            double share = static_cast<double>(p.ticks - before->second) * 100.0 / *machine_ticks;
            cpu_of[i] = static_cast<float>(std::clamp(share, 0.0, 100.0));
        }
        ticks.emplace_back(key, p.ticks);
    }
    m_proc_ticks = std::move(ticks);

    // Busiest first, equal loads in scan order.
    std::vector<std::size_t> order(processes.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cpu_of[a] > cpu_of[b]; });

    auto row = [&](std::size_t i) {
        const auto& p = processes[i];
        return ProcessSample{p.name, p.pid, cpu_of[i], p.rss};
    };
    // Watched programs first, then the eight busiest; kernel threads are
    // the kernel's own work, never an app.
    std::vector<ProcessSample> out;
    std::set<std::uint32_t> listed;
    for (std::size_t i : order) {
        if (!watched.empty() && !processes[i].kernel_thread &&
            std::find(watched.begin(), watched.end(), unicode_lower(processes[i].name)) != watched.end()) {
            out.push_back(row(i));
            listed.insert(processes[i].pid);
        }
    }
    std::size_t busiest = 0;
    for (std::size_t i : order) {
        if (busiest == 8) {
            break;
        }
        if (processes[i].kernel_thread) {
            continue;
        }
        ++busiest;
        if (listed.insert(processes[i].pid).second) {
            out.push_back(row(i));
        }
    }
    return out;
}

}  // namespace vantore
