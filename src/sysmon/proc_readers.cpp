/*
 * Reads CPU, memory, network, disk, sensor and process figures from the text files under /proc,
 * /sys and /run and turns them into plain values. Most readers place a fixed path under the
 * caller's root, load the file whole, cut it into lines and fields, and parse the numbers
 * strictly. The pieces are views into the loaded text, which must outlive them. Input that is
 * missing or malformed gives an empty result or a skipped entry. CPU load takes two snapshots from
 * the caller, and process names are cached across scans in an object the caller keeps.
 */
#include "sysmon/proc_readers.h"

#include "core/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>

namespace vantore::sysmon {

namespace {

// Returns a view into the same text, without a copy. The casts matter: std::isspace is undefined
// for a negative char, which a byte above 0x7F can be.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// A run of whitespace is one separator, and none at the ends makes an empty field: "  a   b "
// gives "a" and "b".
std::vector<std::string_view> split_ws(std::string_view s)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
        std::size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
        // Trailing whitespace brings the scan to the end with nothing collected; that must not
        // become a field.
        if (i > start) {
            out.push_back(s.substr(start, i - start));
        }
    }
    return out;
}

// Blank lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A whole unsigned decimal number; a sign, a fraction or trailing text is no number.
std::optional<std::uint64_t> parse_u64(std::string_view s)
{
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit, so only a stop at the very end
    // means the whole text was a number. A value above 64 bits sets ec.
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return v;
}

// As strict as parse_u64, but a leading minus is accepted; a leading plus is not.
std::optional<std::int64_t> parse_i64(std::string_view s)
{
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b)
{
    // The comparison is turned round so that it can't overflow itself, as a + b would.
    if (a > std::numeric_limits<std::uint64_t>::max() - b) {
        return std::nullopt;
    }
    return a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b)
{
    // The division tests for overflow before multiplying; a zero `a` has to be excluded first. A
    // product too large becomes the highest value instead of wrapping to a small one.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return a * b;
}

// "/usr/bin/top" gives "top" and a path without a slash is returned whole. A path ending in a
// slash gives an empty name, which process_name checks for.
std::string file_name_of(std::string_view path)
{
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    return std::string(path);
}

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescape_mount(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound makes sure that three characters follow the backslash. "\040" gives 0 << 6 | 4
        // << 3 | 0 = 32, a space; a backslash without three octal digits is copied as it is.
        if (s[i] == '\\' && i + 3 < s.size()) {
            std::string_view oct = s.substr(i + 1, 3);
            if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when there is none.
std::size_t utf8_sequence(std::string_view s)
{
    // The first byte is read without a size check, so `s` must not be empty; both callers loop
    // only while bytes are left.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(0);
    if (c < 0x80) {
        return 1;
    }
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // The lead byte fixes the length. 0x80 to 0xBF can only continue a sequence, and 0xC0 and 0xC1
    // could only start overlong forms, so these fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off at the end is refused before its second byte
    // is read. Only that byte has narrowed limits: E0 80 80 fails because 0x80 is below 0xA0.
    if (s.size() < n || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < n; ++i) {
        // A continuation byte has 10 as its two top bits.
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

}  // namespace

// Empty text counts as valid.
bool is_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        std::size_t n = utf8_sequence(bytes);
        if (n == 0) {
            return false;
        }
        bytes.remove_prefix(n);
    }
    return true;
}

// Valid sequences are copied and each byte that starts none is replaced, so the result is always
// valid UTF-8. It can be longer than the input, as one bad byte becomes three.
std::string utf8_text(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = utf8_sequence(bytes);
        if (n == 0) {
            // These bytes are U+FFFD, the replacement character. Only one byte is skipped, so a
            // valid sequence right after it is kept.
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

// All or nothing: a read error in the middle discards what was read before. An empty file gives an
// empty string, which is not the same as none.
std::optional<std::string> read_text(const fs::path& file)
{
    // Plain reads: files under /proc and /sys report no size, and a scan
    // reads hundreds of them, where a stream's set-up would cost more than
    // the read.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; it is no error of the file.
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::int64_t> read_integer(const fs::path& file)
{
    auto text = read_text(file);
    if (!text) {
        return std::nullopt;
    }
    std::string_view all(*text);
    // Only the first line counts; without a newline find gives npos and substr takes the whole
    // text.
    return parse_i64(trim(all.substr(0, all.find('\n'))));
}

fs::path under(const fs::path& root, std::string_view absolute)
{
    // Joining a path with an absolute one would drop the root, so the leading slashes go first:
    // "/tmp/t" and "/proc/stat" give "/tmp/t/proc/stat".
    while (absolute.starts_with('/')) {
        absolute.remove_prefix(1);
    }
    return root / absolute;
}

std::optional<std::uint32_t> parse_hex32(std::string_view text)
{
    std::string_view s = trim(text);
    // from_chars takes no "0x" prefix, even in base 16. "0x1f\n" gives 31, while "0x" alone leaves
    // nothing and gives none.
    if (s.starts_with("0x") || s.starts_with("0X")) {
        s.remove_prefix(2);
    }
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return v;
}

std::optional<float> read_millidegrees(const fs::path& file)
{
    auto v = read_integer(file);
    if (!v) {
        return std::nullopt;
    }
    // The kernel gives thousandths of a degree: 45500 becomes 45.5.
    return static_cast<float>(static_cast<double>(*v) / 1000.0);
}

// Finds the entries named prefix, number, suffix, sorted by the number, so "hwmon2" comes before
// "hwmon10". A directory that can't be opened gives an empty list.
std::vector<std::pair<std::uint64_t, fs::path>> numbered_entries(const fs::path& dir, std::string_view prefix,
                                                                 std::string_view suffix)
{
    std::vector<std::pair<std::uint64_t, fs::path>> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // The length test leaves at least one character between prefix and suffix and keeps the
        // subtraction below from wrapping.
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) {
            continue;
        }
        auto n = parse_u64(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        if (n) {
            out.emplace_back(*n, it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Both limits are excluded, and NaN fails too. The readings stay in the component list either way;
// this test only decides whether one may stand for the CPU's temperature.
bool temperature_in_range(double t)
{
    return t > 5.0 && t < 125.0;
}

// Takes the tick counters from the "cpu" line, which sums all CPUs, and counts the "cpuN" lines as
// cores. Without a usable sum line there is no result, whatever the core lines say.
std::optional<CpuStat> read_cpu_stat(const fs::path& root)
{
    auto text = read_text(under(root, "/proc/stat"));
    if (!text) {
        return std::nullopt;
    }
    CpuStat stat;
    bool have_total = false;
    for (auto line : lines_of(*text)) {
        auto fields = split_ws(line);
        if (fields.empty() || !fields[0].starts_with("cpu")) {
            continue;
        }
        if (fields[0] == "cpu") {
            // At least user, nice, system and idle; later kernels add the rest.
            if (fields.size() < 5) {
                return std::nullopt;
            }
            // Column i goes to ticks[i - 1], as column 0 is the name. Columns beyond the array are
            // ignored.
            for (std::size_t i = 1; i < fields.size() && i <= stat.ticks.size(); ++i) {
                auto v = parse_u64(fields[i]);
                if (!v) {
                    return std::nullopt;
                }
                stat.ticks[i - 1] = *v;
            }
            have_total = true;
        } else if (parse_u64(fields[0].substr(3))) {
            // What follows "cpu" must be a whole number, so "cpu12" counts as a core.
            ++stat.cores;
        }
    }
    if (!have_total) {
        return std::nullopt;
    }
    return stat;
}

// Splits the ticks between two snapshots into idle and busy; waiting for I/O counts as idle. A
// counter that went backwards adds 0, where an unsigned subtraction would wrap to a huge value.
CpuTicks cpu_ticks_between(const CpuStat& before, const CpuStat& after)
{
    // Positions in the kernel's column order: user, nice, system, idle, iowait.
    constexpr std::size_t IDLE = 3;
    constexpr std::size_t IOWAIT = 4;
    CpuTicks ticks;
    for (std::size_t i = 0; i < after.ticks.size(); ++i) {
        double passed = after.ticks[i] > before.ticks[i] ? static_cast<double>(after.ticks[i] - before.ticks[i]) : 0.0;
        (i == IDLE || i == IOWAIT ? ticks.idle : ticks.busy) += passed;
    }
    return ticks;
}

float cpu_usage(const CpuStat& before, const CpuStat& after)
{
    CpuTicks ticks = cpu_ticks_between(before, after);
    // Two snapshots without a tick between them have no load to show, so the result is NaN rather
    // than a division by zero. With 30 busy ticks of 120 in total it is 25.
    if (!(ticks.total() > 0.0)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return static_cast<float>(ticks.busy * 100.0 / ticks.total());
}

std::optional<MemInfo> read_meminfo(const fs::path& root)
{
    auto text = read_text(under(root, "/proc/meminfo"));
    if (!text) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    std::optional<std::uint64_t> free;
    for (auto line : lines_of(*text)) {
        auto fields = split_ws(line);
        if (fields.size() < 2) {
            continue;
        }
        auto kib = parse_u64(fields[1]);
        if (!kib) {
            continue;
        }
        // The file counts in units of 1024 bytes.
        std::uint64_t bytes = saturating_mul(*kib, 1024);
        if (fields[0] == "MemTotal:") {
            total = bytes;
        } else if (fields[0] == "MemAvailable:") {
            available = bytes;
        } else if (fields[0] == "MemFree:") {
            free = bytes;
        }
    }
    if (!total || *total == 0) {
        return std::nullopt;  // no PC runs without memory: the file is broken
    }
    MemInfo info;
    // Available memory is held to the total at most. With neither MemAvailable nor MemFree in the
    // file, all of the memory is taken as available.
    info.total = *total;
    // Kernels before 3.14 have no MemAvailable: free memory is the nearest.
    info.available = std::min(*total, available.value_or(free.value_or(*total)));
    return info;
}

std::map<std::string, NetCounters> read_net_dev(const fs::path& root)
{
    std::map<std::string, NetCounters> out;
    auto text = read_text(under(root, "/proc/net/dev"));
    if (!text) {
        return out;
    }
    for (auto line : lines_of(*text)) {
        // The line is cut at the colon and not at whitespace, because the first counter may follow
        // the colon directly, as in "eth0:1234".
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;  // the two header lines
        }
        std::string name(trim(line.substr(0, colon)));
        // Loopback carries the program's own stream into the relay: not traffic of the PC.
        if (name.empty() || name == "lo") {
            continue;
        }
        auto fields = split_ws(line.substr(colon + 1));
        if (fields.size() < 9) {
            continue;
        }
        // After the colon come eight receive columns and then the transmit columns; bytes lead
        // each group, hence 0 and 8. One unreadable counter drops the whole interface.
        auto rx = parse_u64(fields[0]);
        auto tx = parse_u64(fields[8]);
        if (!rx || !tx) {
            continue;
        }
        out[name] = NetCounters{*rx, *tx};
    }
    return out;
}

// None means that the file couldn't be read; an empty map means that it was read and listed no
// disk to count.
std::optional<std::map<std::string, DiskCounters>> read_disk_counters(const fs::path& root)
{
    auto text = read_text(under(root, "/proc/diskstats"));
    if (!text) {
        return std::nullopt;
    }
    std::map<std::string, DiskCounters> out;
    fs::path block = under(root, "/sys/block");
    for (auto line : lines_of(*text)) {
        auto fields = split_ws(line);
        if (fields.size() < 10) {
            continue;
        }
        std::string name(fields[2]);
        // The name becomes a part of the path below, so one that would lead out of its own
        // directory is skipped.
        if (name.find('/') != std::string::npos || name == "." || name == "..") {
            continue;
        }
        // Partitions, loop, zram, device-mapper and md devices have no device
        // link of their own: only the disks underneath are counted.
        std::error_code ec;
        if (!fs::exists(block / name / "device", ec)) {
            continue;
        }
        // Columns 5 and 9 are the sectors read and written. The kernel counts them in units of 512
        // bytes whatever the disk's own sector size: 2048 sectors are 1048576 bytes.
        auto read = parse_u64(fields[5]);
        auto written = parse_u64(fields[9]);
        if (!read || !written) {
            continue;
        }
        out[name] = DiskCounters{saturating_mul(*read, 512), saturating_mul(*written, 512)};
    }
    return out;
}

// Walks the hwmon chips and their tempN_input files in number order. The label joins chip and
// sensor, such as "coretemp Core 0"; a sensor without label text goes by its file's number, as
// "temp1".
std::vector<Component> list_components(const fs::path& root)
{
    std::vector<Component> out;
    for (const auto& [n, dir] : numbered_entries(under(root, "/sys/class/hwmon"), "hwmon")) {
        auto chip = read_text(dir / "name");
        std::string chip_name = chip ? std::string(trim(*chip)) : std::string();
        for (const auto& [index, input] : numbered_entries(dir, "temp", "_input")) {
            std::string sensor = "temp" + std::to_string(index);
            auto label = read_text(dir / (sensor + "_label"));
            std::string label_text = label ? std::string(trim(*label)) : std::string();
            if (label_text.empty()) {
                label_text = sensor;
            }
            Component c;
            c.label = chip_name.empty() ? label_text : chip_name + " " + label_text;
            c.hwmon = n;
            c.chip = chip_name;
            c.sensor = label_text;
            c.input = input;
            // A sensor that can't be read now is still listed, without a temperature, so
            // refresh_components can fill it later.
            c.temp = read_millidegrees(input);
            out.push_back(std::move(c));
        }
    }
    return out;
}

// Reads only the temperatures again, through the paths that list_components found. A sensor that
// has gone loses its value but keeps its entry; new sensors are not looked for.
void refresh_components(std::vector<Component>& components)
{
    for (auto& c : components) {
        c.temp = read_millidegrees(c.input);
    }
}

namespace {

// How much a sensor of a CPU driver says about the whole CPU: 0 not at all,
// higher wins within one chip.
int cpu_sensor_rank(std::string_view chip, const std::string& sensor)
{
    std::string label = ascii_lower(sensor);
    if (chip == "coretemp") {
        return label.starts_with("package id") ? 2 : label.starts_with("core ") ? 1 : 0;
    }
    // Tctl may be offset from the real die temperature on some models, so Tdie ranks above it.
    if (chip == "k10temp" || chip == "zenpower") {
        return label == "tdie" ? 2 : label == "tctl" ? 1 : 0;
    }
    if (chip == "k8temp" || chip == "via_cputemp" || chip == "cpu_thermal") {
        return 1;
    }
    return 0;
}

// Kept apart from the rank because a CPU driver's sensor of rank 0 must also stay out of the name
// search in cpu_temp_of. A driver with a rank has to be listed here as well, or its sensors are
// skipped before they are ranked.
bool is_cpu_driver(std::string_view chip)
{
    return chip == "coretemp" || chip == "k10temp" || chip == "zenpower" || chip == "k8temp" || chip == "via_cputemp" ||
           chip == "cpu_thermal";
}

}  // namespace

// Sensors of known CPU drivers come first, and names are searched only when those gave nothing. On
// one chip "Package id 0" at 60 wins over "Core 0" at 65 by rank; a second chip whose package
// shows 70 then makes the result 70.
std::optional<float> cpu_temp_of(const std::vector<Component>& components)
{
    // Per chip, its best-ranked sensors; over all chips, the hottest.
    std::map<std::uint64_t, std::pair<int, float>> chips;
    for (const auto& c : components) {
        if (!c.temp || !temperature_in_range(*c.temp) || !is_cpu_driver(c.chip)) {
            continue;
        }
        int rank = cpu_sensor_rank(c.chip, c.sensor);
        if (rank == 0) {
            continue;
        }
        // The key is the hwmon number and not the chip's name, so two processors with the same
        // driver stay apart. The first sensor is inserted; a later one replaces it with a higher
        // rank, or with the same rank and a higher temperature.
        auto [it, added] = chips.try_emplace(c.hwmon, rank, *c.temp);
        auto& [best_rank, best_temp] = it->second;
        if (!added && (rank > best_rank || (rank == best_rank && *c.temp > best_temp))) {
            best_rank = rank;
            best_temp = *c.temp;
        }
    }
    std::optional<float> best;
    for (const auto& [hwmon, chosen] : chips) {
        if (!best || chosen.second > *best) {
            best = chosen.second;
        }
    }
    if (best) {
        return best;
    }
    // Reached only without a ranked reading. CPU drivers are left out, or a sensor that was ranked
    // 0 could return through its label.
    for (const auto& c : components) {
        if (!c.temp || !temperature_in_range(*c.temp) || is_cpu_driver(c.chip)) {
            continue;
        }
        std::string label = ascii_lower(c.label);
        // The full label is searched, so the chip's name can match as well as the sensor's.
        bool names_cpu = label.find("cpu") != std::string::npos || label.find("package") != std::string::npos ||
                         label.find("tctl") != std::string::npos || label.find("thermal") != std::string::npos;
        if (names_cpu && (!best || *c.temp > *best)) {
            best = *c.temp;
        }
    }
    return best;
}

// Gives the hottest plausible reading of the thermal zones whose type points to the CPU, or none.
// Zones of other types, such as a wireless card's, are passed over.
std::optional<float> read_zone_temp(const fs::path& root)
{
    std::optional<float> best;
    for (const auto& [n, dir] : numbered_entries(under(root, "/sys/class/thermal"), "thermal_zone")) {
        auto type = read_text(dir / "type");
        if (!type) {
            continue;
        }
        std::string t = ascii_lower(trim(*type));
        if (t != "acpitz" && t != "x86_pkg_temp" && t.find("cpu") == std::string::npos) {
            continue;
        }
        auto temp = read_millidegrees(dir / "temp");
        if (temp && temperature_in_range(*temp) && (!best || *temp > *best)) {
            best = *temp;
        }
    }
    return best;
}

// Tries the executable's link, then argv[0], then comm. The link can't be read for many processes
// of other users, and comm comes last because the kernel cuts it to 15 characters.
std::string process_name(const fs::path& proc_pid_dir, const std::string& comm)
{
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc_pid_dir / "exe", ec);
    if (!ec && !exe.empty()) {
        std::string target = exe.string();
        // The kernel adds this to the link's target when the file was removed or replaced while
        // the program runs.
        constexpr std::string_view deleted = " (deleted)";
        if (target.ends_with(deleted)) {
            target.resize(target.size() - deleted.size());
        }
        std::string name = file_name_of(target);
        if (!name.empty()) {
            return utf8_text(name);
        }
    }
    if (auto cmdline = read_text(proc_pid_dir / "cmdline"); cmdline && !cmdline->empty()) {
        // The arguments are separated by NUL bytes, so the first one ends at the first NUL.
        std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
        // A program that rewrote its argv[0] into a status line ("sshd: user@pts/0")
        // names no file: its comm says more.
        if (!argv0.empty() && argv0.find(' ') == std::string::npos) {
            std::string name = file_name_of(argv0);
            if (!name.empty()) {
                return utf8_text(name);
            }
        }
    }
    return utf8_text(comm);
}

// Caches names, as finding one costs a link read and perhaps a file read. The key holds the start
// time beside the pid because the kernel reuses pids.
const std::string& ProcessNames::name_of(const std::string& proc_dir, std::uint32_t pid, std::uint64_t start,
                                         const std::string& comm)
{
    auto& named = m_names[std::make_pair(pid, start)];
    // A changed comm under the same pid and start time means that the process ran another program
    // or renamed itself, so the name is looked up again. A new entry has an empty name and takes
    // the same way.
    if (named.name.empty() || named.comm != comm) {
        named.comm = comm;
        named.name = process_name(fs::path(proc_dir), comm);
    }
    return named.name;
}

// Drops the names of processes that the latest scan didn't see, so the cache doesn't grow with
// each process ever started.
void ProcessNames::keep_only(const std::vector<ProcEntry>& seen)
{
    // `seen` is in pid order: look each cached process up there.
    for (auto it = m_names.begin(); it != m_names.end();) {
        auto found = std::lower_bound(seen.begin(), seen.end(), it->first.first,
                                      [](const ProcEntry& p, std::uint32_t pid) { return p.pid < pid; });
        bool alive = false;
        for (; found != seen.end() && found->pid == it->first.first; ++found) {
            // The pid alone is not enough: when it now belongs to a process with another start
            // time, the old name goes.
            alive = alive || found->start == it->first.second;
        }
        // erase returns the entry after the removed one; stepping on from an erased iterator would
        // be undefined.
        it = alive ? std::next(it) : m_names.erase(it);
    }
}

namespace {

// Reads a process's stat file into `out` (cleared first); false when it
// can't be read. The kernel hands the whole text to the first read, so a read
// that leaves room in the buffer ends it without asking again.
bool read_stat_file(int dir_fd, const char* relative, std::string& out)
{
    out.clear();
    int fd = ::openat(dir_fd, relative, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            // End of file is a success, even with no text at all; parse_stat refuses empty text
            // later.
            return n == 0;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buffer) {
            ::close(fd);
            return true;
        }
    }
}

// Parses one /proc/<pid>/stat text.
bool parse_stat(std::string_view stat, std::uint64_t page_size, ProcEntry& entry, std::string& comm)
{
    // "pid (comm) state …": comm may itself hold ") ", so the last ')' ends it.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return false;
    }
    // "7 (a) b) S 1" gives the comm "a) b"; cutting at the first ')' would shift all the fields
    // after it.
    comm.assign(stat.substr(open + 1, close - open - 1));
    // fields[0] is the state (field 3); flags, utime, stime, starttime and
    // rss are fields 9, 14, 15, 22 and 24 (resident pages, the figure statm gives as its
    // second, read here without opening a second file).
    std::array<std::string_view, 22> fields{};
    std::size_t count = 0;
    std::string_view rest = stat.substr(close + 1);
    std::size_t i = 0;
    // Splits as split_ws does, but into a fixed array and no further than needed, which saves an
    // allocation for each process of the scan.
    while (count < fields.size() && i < rest.size()) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) {
            ++i;
        }
        std::size_t begin = i;
        while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) {
            ++i;
        }
        if (i > begin) {
            fields[count++] = rest.substr(begin, i - begin);
        }
    }
    // The start time at index 19 is the last field that must be there; the resident pages at index
    // 21 may be missing.
    if (count < 20) {
        return false;
    }
    // Field n of the file sits at index n - 3, because pid and comm are cut off and counting
    // starts at 0: utime, field 14, is at 11.
    auto flags = parse_u64(fields[6]);
    auto utime = parse_u64(fields[11]);
    auto stime = parse_u64(fields[12]);
    auto start = parse_u64(fields[19]);
    if (!flags || !utime || !stime || !start) {
        return false;
    }
    constexpr std::uint64_t PF_KTHREAD = 0x00200000;
    entry.kernel_thread = (*flags & PF_KTHREAD) != 0;
    entry.start = *start;
    entry.ticks = checked_add(*utime, *stime).value_or(std::numeric_limits<std::uint64_t>::max());
    // The caller gets 0 when the page count is missing or no unsigned number.
    entry.rss = 0;
    if (count > 21) {
        if (auto pages = parse_u64(fields[21])) {
            entry.rss = saturating_mul(*pages, page_size);
        }
    }
    return true;
}

}  // namespace

// Scans the numeric directories of /proc into a list in pid order, taking names from the cache and
// pruning it at the end. A process may exit at any point of the scan; it is then left out and the
// rest goes on.
std::vector<ProcEntry> read_processes(const fs::path& root, ProcessNames& names)
{
    // Asked once and kept, as the page size can't change while the program runs.
    static const std::uint64_t page_size = [] {
        long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::uint64_t>(size) : 4096U;
    }();
    std::vector<ProcEntry> out;
    const std::string proc = under(root, "/proc").string();
    DIR* dir = ::opendir(proc.c_str());
    if (dir == nullptr) {
        return out;
    }
    // The descriptor belongs to `dir`: closedir closes it, so it must not be closed on its own.
    const int dir_fd = ::dirfd(dir);
    // These strings live outside the loop so that their memory is reused from one process to the
    // next.
    std::string relative;
    std::string path;
    std::string text;
    std::string comm;
    while (dirent* e = ::readdir(dir)) {
        auto pid = parse_u64(e->d_name);
        // Skips what is no process, such as "self" or "meminfo", and makes the cast to 32 bits
        // below lossless.
        if (!pid || *pid == 0 || *pid > std::numeric_limits<std::uint32_t>::max()) {
            continue;
        }
        relative.assign(e->d_name).append("/stat");
        ProcEntry entry;
        if (!read_stat_file(dir_fd, relative.c_str(), text) || !parse_stat(text, page_size, entry, comm)) {
            continue;  // gone meanwhile, or not a process's stat
        }
        entry.pid = static_cast<std::uint32_t>(*pid);
        path.assign(proc).append("/").append(e->d_name);
        entry.name = names.name_of(path, entry.pid, entry.start, comm);
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    // readdir promises no order, and keep_only finds its entries by binary search, so the sort has
    // to come before it.
    std::sort(out.begin(), out.end(), [](const ProcEntry& a, const ProcEntry& b) { return a.pid < b.pid; });
    names.keep_only(out);
    return out;
}

std::optional<DiskSpace> statvfs_space(const fs::path& path)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // The block counts are in units of f_frsize; f_bsize steps in only when that is 0. f_bavail is
    // the space open to ordinary users, without the blocks reserved for root.
    std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return DiskSpace{path.string(), saturating_mul(st.f_blocks, unit), saturating_mul(st.f_bavail, unit)};
}

namespace {

// Compares whole items of a comma-separated list: "ro" is found in "ro,relatime" but not in
// "errors=remount-ro".
bool has_option(std::string_view options, std::string_view option)
{
    while (!options.empty()) {
        auto comma = options.find(',');
        // For the last item `comma` is npos, and substr then takes all that is left.
        if (options.substr(0, comma) == option) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        options.remove_prefix(comma + 1);
    }
    return false;
}

// Whether udev's record of the block device "major:minor" marks it as an
// EFI system partition (by its GPT type or its MBR type 0xef).
bool udev_says_efi_partition(const fs::path& root, std::string_view major_minor)
{
    // The number becomes part of a file name, so an empty one or one with a slash is refused.
    if (major_minor.empty() || major_minor.find('/') != std::string_view::npos) {
        return false;
    }
    auto text = read_text(under(root, "/run/udev/data/b" + std::string(major_minor)));
    if (!text) {
        return false;
    }
    for (auto line : lines_of(*text)) {
        constexpr std::string_view KEY = "E:ID_PART_ENTRY_TYPE=";
        if (line.starts_with(KEY)) {
            std::string type = ascii_lower(trim(line.substr(KEY.size())));
            // The first type line decides; later ones are not looked at.
            return type == "c12a7328-f81f-11d2-ba4b-00a0c93ec93b" || type == "0xef";
        }
    }
    return false;
}

}  // namespace

// Lists mounted volumes in the order of mountinfo. The cheap tests on the line's text come first,
// and `space` is asked only for a volume that passed them and whose mount point isn't listed yet.
std::vector<DiskSpace> list_disks(const fs::path& root, const SpaceReader& space)
{
    std::vector<DiskSpace> out;
    auto text = read_text(under(root, "/proc/self/mountinfo"));
    if (!text) {
        return out;
    }
    for (auto line : lines_of(*text)) {
        auto fields = split_ws(line);
        // id parent major:minor root mount-point options [optional…] - type source super-options
        auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // The number of optional fields varies, so type and source are found from the "-". Three
        // fields from it on and six before it make the fixed positions used below valid.
        if (fields.size() < 6 || dash == fields.end() || std::distance(dash, fields.end()) < 3 ||
            std::distance(fields.begin(), dash) < 6) {
            continue;
        }
        std::string_view source = *(dash + 2);
        if (!source.starts_with("/dev/")) {
            continue;  // proc, tmpfs, overlay and other volumes without a block device
        }
        std::string_view super_options = std::distance(dash, fields.end()) > 3 ? *(dash + 3) : std::string_view();
        // The mount and the file system each have their own read-only flag; either one is enough.
        bool read_only = has_option(fields[5], "ro") || has_option(super_options, "ro");
        if (read_only && source.starts_with("/dev/loop")) {
            continue;  // an image: a Snap package shows free 0 for good
        }
        std::string raw_mount = unescape_mount(fields[4]);
        if (raw_mount == "/boot/efi" || raw_mount == "/efi" || udev_says_efi_partition(root, fields[2])) {
            continue;  // the firmware's partition
        }
        // This text is for the result only. The space is asked with the raw bytes, since a path
        // with replaced bytes would name another file.
        std::string mount = utf8_text(raw_mount);
        // Only equal mount points are duplicates, and the first one stays; a device mounted in two
        // places is listed twice.
        if (std::any_of(out.begin(), out.end(), [&](const DiskSpace& d) { return d.mount == mount; })) {
            continue;
        }
        auto size = space(under(root, raw_mount));
        if (!size || size->total == 0) {
            continue;
        }
        // The mount point is the one from mountinfo, not the path given to `space`, which has the
        // root in front. Free space is capped at the total.
        out.push_back(DiskSpace{mount, size->total, std::min(size->free, size->total)});
    }
    return out;
}

}  // namespace vantore::sysmon
