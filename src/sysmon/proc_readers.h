#pragma once

// Readers of the Linux kernel's figures under /proc and /sys. Every reader
// takes the root folder the paths are read under ("/" in the program, a
// fixture tree in tests) and copes with files that are missing, truncated or
// absurd: such a figure is absent, never 0.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantore::sysmon {

namespace fs = std::filesystem;

// The whole file, or none when it cannot be read. Files under /proc and /sys
// report no size, so this reads until the end.
std::optional<std::string> read_text(const fs::path& file);
// The first line of a file as a number; none when missing or not a number.
std::optional<std::int64_t> read_integer(const fs::path& file);
// The bytes as UTF-8 text, each ill-formed part replaced by U+FFFD: names
// and paths on Linux are bytes, the samples and reports are JSON text.
std::string utf8_text(std::string_view bytes);
// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// `root` joined with an absolute path such as "/proc/stat".
fs::path under(const fs::path& root, std::string_view absolute);

// A hexadecimal number such as "0x10de" or "10de" (white space around it
// allowed); none for anything else.
std::optional<std::uint32_t> parse_hex32(std::string_view text);

// The entries of a folder named a prefix, digits and a suffix ("hwmon3",
// "temp1_input"), by their number.
std::vector<std::pair<std::uint64_t, fs::path>> numbered_entries(const fs::path& dir, std::string_view prefix,
                                                                 std::string_view suffix = {});

// A millidegree file as °C, when it holds a whole number.
std::optional<float> read_millidegrees(const fs::path& file);

// /proc/stat: the machine's CPU time in ticks and the number of logical CPUs.
struct CpuStat {
    // user, nice, system, idle, iowait, irq, softirq, steal; a field the
    // kernel doesn't give is 0. Guest time is already inside user and nice.
    std::array<std::uint64_t, 8> ticks{};
    std::size_t cores = 0;  // lines cpu0, cpu1, …
};
std::optional<CpuStat> read_cpu_stat(const fs::path& root);

// The ticks that passed between two readings, busy and idle (idle + iowait),
// summed field by field with a field that went down counted as 0: iowait
// can go down, and one tick less of it must not cancel a busy tick.
struct CpuTicks {
    double busy = 0.0;
    double idle = 0.0;
    double total() const { return busy + idle; }
};
CpuTicks cpu_ticks_between(const CpuStat& before, const CpuStat& after);
// Busy share of the ticks between two readings, percent 0..100; not a
// number (unknown) when no tick passed.
float cpu_usage(const CpuStat& before, const CpuStat& after);

// /proc/meminfo, in bytes.
struct MemInfo {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
std::optional<MemInfo> read_meminfo(const fs::path& root);

// /proc/net/dev byte counters per interface, loopback left out.
struct NetCounters {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};
std::map<std::string, NetCounters> read_net_dev(const fs::path& root);

// /proc/diskstats bytes read and written (sectors × 512) of each whole disk,
// a disk being a block device with a /sys/block/<name>/device; none when the
// file cannot be read.
struct DiskCounters {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};
std::optional<std::map<std::string, DiskCounters>> read_disk_counters(const fs::path& root);

// One hwmon temperature: label "<chip name> <sensor label or tempN>".
struct Component {
    std::string label;
    std::uint64_t hwmon = 0;  // the N of hwmonN: one chip
    std::string chip;  // the chip's driver name ("coretemp", "nct6798")
    std::string sensor;  // the sensor's label, or tempN without one
    fs::path input;  // the temp*_input file
    std::optional<float> temp;  // °C, none when the last read failed
};
// Every hwmon temperature input, with its value read now.
std::vector<Component> list_components(const fs::path& root);
// Reads each component's value again.
void refresh_components(std::vector<Component>& components);
// The CPU's temperature: the highest in-range reading of the CPU's own
// drivers (coretemp's package sensors, else its cores; k10temp's and
// zenpower's Tdie, else Tctl; the sensors of k8temp, via_cputemp and of
// cpu_thermal on ARM boards). Only when none of them reads: the highest of
// the other chips' sensors whose label names the CPU ("CPUTIN", "CPU
// Temperature", "Package"): a board's sensor chip often reads nonsense there.
std::optional<float> cpu_temp_of(const std::vector<Component>& components);

// The highest in-range temperature of the thermal zones that stand for the CPU
// (types acpitz, x86_pkg_temp or containing "cpu").
std::optional<float> read_zone_temp(const fs::path& root);

// Whether 5 < t < 125 °C, the range a real CPU or GPU sensor gives.
bool temperature_in_range(double t);

// One process as /proc shows it.
struct ProcEntry {
    std::uint32_t pid = 0;
    std::uint64_t start = 0;  // start time in ticks: tells a reused pid apart
    std::uint64_t ticks = 0;  // utime + stime
    std::uint64_t rss = 0;  // bytes
    bool kernel_thread = false;  // the kernel's own work: no program, no memory of its own
    std::string name;
};

// Process names, kept per (pid, start) so that a scan does not read every
// executable link again; a process whose comm changed (it ran exec) is named
// anew.
class ProcessNames {
public:
    const std::string& name_of(const std::string& proc_dir, std::uint32_t pid, std::uint64_t start,
                               const std::string& comm);
    // Forgets processes not seen in the last scan.
    void keep_only(const std::vector<ProcEntry>& seen);

private:
    struct Named {
        std::string comm;
        std::string name;
    };
    std::map<std::pair<std::uint32_t, std::uint64_t>, Named> m_names;
};

// Every process under <root>/proc, in pid order. Processes that vanish while
// being read are left out.
std::vector<ProcEntry> read_processes(const fs::path& root, ProcessNames& names);

// A process's name from its executable link, its argv[0] and its comm, the
// first that is known: the file name only, " (deleted)" removed.
std::string process_name(const fs::path& proc_pid_dir, const std::string& comm);

// A mounted volume of the process report.
struct DiskSpace {
    std::string mount;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};
using SpaceReader = std::function<std::optional<DiskSpace>(const fs::path& path)>;
// statvfs of a path: total and free-to-users bytes.
std::optional<DiskSpace> statvfs_space(const fs::path& path);
// Mounts of <root>/proc/self/mountinfo backed by a block device, one per mount
// point, sized by `space` (read at root + mount point); size 0 and unreadable
// volumes are left out, and so are volumes no user fills: read-only images
// mounted through a loop device (a Snap package, a mounted ISO) and the EFI
// system partition (mounted at /boot/efi or /efi, or marked as one in udev's
// record of the partition under /run/udev/data).
std::vector<DiskSpace> list_disks(const fs::path& root, const SpaceReader& space);

}  // namespace vantore::sysmon
