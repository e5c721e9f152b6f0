/*
 * Builds a JSON snapshot of what loads the machine by scanning the processes twice around a wait
 * and charging each process the CPU ticks it gained in between. Processes seen in the second scan
 * are summed into groups by name, and those groups are ranked once by CPU and once by memory. A
 * figure that can't be read doesn't stop the report: CPU shares stay 0 and memory becomes null.
 */
#include "sysmon/process_report.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace vantore {

namespace {

struct Group {
    std::string name;
    double cpu = 0.0;
    std::uint64_t mem = 0;
    std::uint32_t count = 0;
};

json group_json(const Group& g)
{
    return json{{"name", g.name}, {"cpu", static_cast<float>(g.cpu)}, {"mem", g.mem}, {"count", g.count}};
}

}  // namespace

std::string strip_exe(std::string name)
{
    // Loops because a name can end in the suffix more than once: "a.exe.exe" becomes "a", and
    // ".exe" alone becomes empty.
    while (name.ends_with(".exe")) {
        name.resize(name.size() - 4);
    }
    return name;
}

json list_top_processes(const ReportOptions& options)
{
    const auto& root = options.root;
    auto mem = sysmon::read_meminfo(root);

    sysmon::ProcessNames names;
    // The machine's ticks are read right before each scan, so both pairs of readings span nearly
    // the same time and can be divided by one another.
    auto cpu_before = sysmon::read_cpu_stat(root);
    auto before = sysmon::read_processes(root, names);
    if (options.wait) {
        options.wait();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    auto cpu_after = sysmon::read_cpu_stat(root);
    auto after = sysmon::read_processes(root, names);

    // The ticks of all CPUs over the wait: a process's share of them is its
    // load of one core divided by the number of cores.
    std::optional<double> machine_ticks;
    if (cpu_before && cpu_after) {
        if (double passed = sysmon::cpu_ticks_between(*cpu_before, *cpu_after).total(); passed > 0.0) {
            machine_ticks = passed;
        }
    }
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> ticks_before;
    for (const auto& p : before) {
        ticks_before.emplace(std::make_pair(p.pid, p.start), p.ticks);
    }

    std::map<std::string, Group> groups;
    for (const auto& p : after) {
        std::string name = strip_exe(p.name);
        auto& g = groups[name];
        g.name = name;
        // The start time in the key keeps a reused pid from being charged against its
        // predecessor's ticks. A process without a match still adds its memory and count.
        auto it = ticks_before.find({p.pid, p.start});
        if (machine_ticks && it != ticks_before.end() && p.ticks >= it->second) {
            // With 400 machine ticks passed, a process that gained 2 adds 2 * 100 / 400 = 0.5
            // percent.
            g.cpu += std::clamp(static_cast<double>(p.ticks - it->second) * 100.0 / *machine_ticks, 0.0, 100.0);
        }
        g.mem += p.rss;
        g.count += 1;
    }
    std::vector<Group> list;
    list.reserve(groups.size());
    for (auto& [name, g] : groups) {
        list.push_back(std::move(g));
    }

    std::vector<Group> by_cpu = list;
    std::stable_sort(by_cpu.begin(), by_cpu.end(), [](const Group& a, const Group& b) { return a.cpu > b.cpu; });
    // Starting from the CPU order makes the stable sort rank groups of equal memory by CPU, then
    // by name from the map.
    std::vector<Group> by_mem = by_cpu;
    std::stable_sort(by_mem.begin(), by_mem.end(), [](const Group& a, const Group& b) { return a.mem > b.mem; });

    json cpu_rows = json::array();
    for (std::size_t i = 0; i < by_cpu.size() && i < 5; ++i) {
        cpu_rows.push_back(group_json(by_cpu[i]));
    }
    json mem_rows = json::array();
    for (std::size_t i = 0; i < by_mem.size() && i < 5; ++i) {
        mem_rows.push_back(group_json(by_mem[i]));
    }

    json disks = json::array();
    const sysmon::SpaceReader& space = options.space ? options.space : sysmon::SpaceReader(sysmon::statvfs_space);
    for (const auto& d : sysmon::list_disks(root, space)) {
        disks.push_back(json{{"mount", d.mount}, {"total", d.total}, {"free", d.free}});
    }

    // Memory that can't be read is unknown: null, never 0 of 0.
    json total = mem ? json(mem->total) : json(nullptr);
    json used = mem ? json(mem->total - mem->available) : json(nullptr);
    return json{{"by_cpu", std::move(cpu_rows)},
                {"by_mem", std::move(mem_rows)},
                {"disks", std::move(disks)},
                {"ram_used", std::move(used)},
                {"ram_total", std::move(total)}};
}

}  // namespace vantore
