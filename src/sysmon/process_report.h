#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "sysmon/proc_readers.h"

namespace vantore {

using json = nlohmann::json;

struct ReportOptions {
    std::filesystem::path root = "/";
    // Runs between the two process scans; sleeps half a second when unset.
    std::function<void()> wait;
    // Sizes a mounted volume; statvfs when unset.
    sysmon::SpaceReader space;
};

// What uses the PC now: {by_cpu, by_mem, disks, ram_used, ram_total}, the
// five busiest program groups by CPU and by memory (groups share a name,
// trailing ".exe" removed; cpu in percent of the whole machine), the mounted
// disks {mount, total, free} and the memory in use (null when it can't be
// read). Blocks for the wait between its two scans (500 ms): run it on the
// blocking pool. Never fails.
json list_top_processes(const ReportOptions& options = {});

// A name with every trailing ".exe" removed, letter case compared exactly.
std::string strip_exe(std::string name);

}  // namespace vantore
