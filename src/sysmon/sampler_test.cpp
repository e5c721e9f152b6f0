/*
 * Tests Sampler against a folder tree made to look like /proc and /sys, with clocks the test moves
 * and a fake NVML library steered by environment variables. The usual path is to write the
 * starting files, call Rig::start(), which takes the first readings, then change the files and let
 * Rig::next() measure the difference. That order matters: rates and loads are differences, and
 * GPUs and sensors are looked up at construction. Tables of cases pair file contents with expected
 * figures. A machine figure such as load, memory or temperature that can't be measured is expected
 * to be null, not 0.
 */
#include "sysmon/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "sysmon/fixture_test_support.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using sysmon_test::FakeRoot;

// A sampler over a fake root whose monotonic time the test moves.
struct Rig {
    FakeRoot root;
    // The sampler reads this through a callback that holds the Rig's address, so a Rig has to stay
    // where it is once start() has run.
    double mono = 1000.0;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.0);
    std::unique_ptr<Sampler> sampler;

    Rig()
    {
        root.cpu_stat(100, 100, 800, 0, 4);
        root.meminfo(16'000'000, 8'000'000);
    }

    // Builds the sampler, whose constructor takes the first CPU, network and disk readings and
    // picks the GPU. Files for the baseline therefore go in before this call, files for the
    // measured change after it. Without an argument NVML isn't loaded.
    void start(std::string nvml = {})
    {
        SamplerOptions o;
        o.root = root.path();
        o.nvml_library = std::move(nvml);
        o.clock = clock;
        o.monotonic = [this] { return mono; };
        sampler = std::make_unique<Sampler>(std::move(o));
    }

    // Moves both clocks by the same amount before sampling, so rates divide by `seconds` and the
    // time stamp advances equally. By default the sample is a hidden one and reads no process
    // rows.
    SystemSample next(double seconds = 5.0, bool visible = false, const std::vector<std::string>& watched = {})
    {
        mono += seconds;
        clock->advance(seconds);
        return sampler->sample(visible, watched);
    }
};

// The load is busy ticks over all ticks between two readings, times 100. For "half busy", user and
// system grow by 50 each and idle by 100, so 100 of 200 ticks give 50. In the iowait case user
// grows by 50, idle by 50 and iowait by 100, so 50 of 200 give 25.
TEST(Sampler, CpuLoadFromTickDeltas)
{
    // The rig starts on "cpu  100 0 100 800 0 …" with 4 CPUs unless `before` says otherwise.
    const char* BUSY_WITH_IOWAIT = "cpu  100 0 100 800 10 0 0 0 0 0\ncpu0 1\n";
    // Counters may fall one by one. Where iowait drops from 10 to 9, that field adds 0 and the 100
    // user ticks are the whole total, giving 100. Near the top of the range user grows by 600 and
    // idle by 100, giving 600 / 7; turning the counters into doubles before subtracting would lose
    // such small steps.
    struct Case {
        const char* what;
        std::string after;  // /proc/stat at the sample
        std::optional<double> cpu;  // none: null
        // A reading that fails leaves the core count of the previous one, hence 4 in the truncated
        // and unreadable cases, while a good reading without a usable load still updates it.
        std::uint64_t cores;
        const char* before = nullptr;  // /proc/stat at the start; nullptr: the rig's, "-": none
    } cases[] = {
        {"half busy", "cpu  150 0 150 900 0 0 0 0 0 0\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n", 50.0, 2},
        {"iowait counts as idle", "cpu  150 0 100 850 100 0 0 0 0 0\ncpu0 1\ncpu1 1\ncpu2 1\n", 25.0, 3},
        {"irq and steal count as busy", "cpu  100 0 100 850 0 20 10 20 0 0\ncpu0 1\n", 50.0, 1},
        {"an old kernel's four fields", "cpu  150 0 150 900\ncpu0 1\n", 50.0, 1},
        {"iowait one tick down doesn't cancel a fully busy sample", "cpu  200 0 100 800 9 0 0 0 0 0\ncpu0 1\n", 100.0,
         1, BUSY_WITH_IOWAIT},
        {"a field that went down counts as 0, the others still count", "cpu  150 0 100 850 5 0 0 0 0 0\ncpu0 1\n", 50.0,
         1, BUSY_WITH_IOWAIT},
        {"counters near the top of their range", "cpu  18446744073709551600 0 0 100 0\ncpu0 1\n", 600.0 / 7.0, 1,
         "cpu  18446744073709551000 0 0 0 0\ncpu0 1\n"},
        {"no tick passed: unknown", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1\n", std::nullopt, 1},
        {"every counter went backwards: unknown", "cpu  50 0 50 400 0 0 0 0 0 0\ncpu0 1\n", std::nullopt, 1},
        {"no earlier reading: unknown", "cpu  150 0 150 900 0 0 0 0 0 0\ncpu0 1\n", std::nullopt, 1, "-"},
        {"truncated", "cpu  150 0", std::nullopt, 4},
        {"empty", "", std::nullopt, 4},
        {"negative", "cpu  -150 0 100 900 0\ncpu0 1\n", std::nullopt, 4},
        {"not numbers", "cpu  nan inf 1 2 3\n", std::nullopt, 4},
        {"beyond 64 bits", "cpu  18446744073709551616 0 100 900 0\ncpu0 1\n", std::nullopt, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Removing the file before start() leaves the constructor without a reading, so the first
        // sample has nothing to subtract from.
        if (c.before != nullptr && std::string(c.before) == "-") {
            rig.root.remove("/proc/stat");
        } else if (c.before != nullptr) {
            rig.root.write("/proc/stat", c.before);
        }
        rig.start();
        rig.root.write("/proc/stat", c.after);
        auto s = rig.next();
        json j = to_json(s);
        if (c.cpu) {
            ASSERT_TRUE(j["cpu"].is_number());
            EXPECT_NEAR(j["cpu"].get<double>(), *c.cpu, 1e-3);
        } else {
            EXPECT_TRUE(j["cpu"].is_null());
        }
        EXPECT_EQ(s.cpu_cores, c.cores);
    }
}

// An unknown load has to be left out of the average: with not-a-number and 50 the minute is 50,
// neither 25 nor not-a-number. A minute made of unknown loads alone is null.
TEST(Sampler, AMinuteAveragesTheLoadsThatWereMeasured)
{
    Rig rig;
    rig.root.remove("/proc/stat");
    rig.start();
    rig.root.cpu_stat(100, 100, 800, 0, 4);
    auto unknown = rig.next();  // no earlier reading
    rig.root.cpu_stat(150, 150, 900, 0, 4);
    auto half = rig.next();
    EXPECT_TRUE(to_json(unknown)["cpu"].is_null());
    EXPECT_DOUBLE_EQ(minute_metrics({unknown, half})["cpu"].get<double>(), 50.0);
    EXPECT_TRUE(minute_metrics({unknown})["cpu"].is_null());
}

// The file gives kB and the sample bytes: 1000 kB less 400 kB is 600 × 1024. Where MemAvailable is
// absent, MemFree takes its place, so 1000 - 100 = 900 kB. The sampler subtracts unsigned numbers,
// so the reader has to limit available to total; otherwise 1000 - 4000 would wrap to a huge value
// instead of giving 0.
TEST(Sampler, MemoryInUseIsTotalLessAvailable)
{
    struct Case {
        const char* what;
        std::optional<std::string> meminfo;  // none: the file can't be read
        std::optional<std::uint64_t> used;  // none: null
        std::optional<std::uint64_t> total;
    } cases[] = {
        {"usual", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 400 kB\n", 600 * 1024, 1000 * 1024},
        {"old kernel without MemAvailable", "MemTotal: 1000 kB\nMemFree: 100 kB\n", 900 * 1024, 1000 * 1024},
        {"available above total", "MemTotal: 1000 kB\nMemAvailable: 4000 kB\n", 0, 1000 * 1024},
        {"no total", "MemFree: 100 kB\n", std::nullopt, std::nullopt},
        {"garbage", "\x01\x02 kB kB\n", std::nullopt, std::nullopt},
        {"negative total", "MemTotal: -1000 kB\nMemAvailable: 400 kB\n", std::nullopt, std::nullopt},
        {"a total of 0", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt, std::nullopt},
        {"unreadable", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.start();
        if (c.meminfo) {
            rig.root.write("/proc/meminfo", *c.meminfo);
        } else {
            rig.root.remove("/proc/meminfo");
        }
        auto s = rig.next();
        EXPECT_EQ(s.ram_used, c.used);
        EXPECT_EQ(s.ram_total, c.total);
        json j = to_json(s);
        json event = sample_event_data(s);
        json minute = minute_metrics({s});
        if (c.total) {
            EXPECT_EQ(j["ram_total"], *c.total);
            EXPECT_TRUE(event["ram_pct"].is_number());
            EXPECT_TRUE(minute["ram"].is_number());
        } else {
            // Unknown, not "0 B of 0 B": null in the sample, its event and its minute.
            EXPECT_TRUE(j["ram_used"].is_null());
            EXPECT_TRUE(j["ram_total"].is_null());
            EXPECT_TRUE(event["ram_pct"].is_null());
            EXPECT_TRUE(minute["ram"].is_null());
        }
    }
}

// Each tuple is name, bytes received, bytes sent. After the name, received bytes are the first
// column and sent bytes the ninth, with seven filler columns behind each, below the kernel's two
// heading lines.
std::string net_dev(const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& ifaces)
{
    std::string text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n";
    for (const auto& [name, rx, tx] : ifaces) {
        text += "  " + name + ": " + std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) + " 10 0 0 0 0 0 0\n";
    }
    return text;
}

// Rates are the summed growth divided by the elapsed time: in the first case eth0 and wlan0 each
// receive 5000 bytes in 5 s, so 10000 / 5 = 2000, and send 500 + 400, so 180. The divisor is at
// least 0.2 s: 1000 bytes after 0.05 s give 5000, not 20000. When received bytes fall from 5000 to
// 1000 that direction adds 0, while the 1000 bytes sent still count.
TEST(Sampler, NetworkRates)
{
    using Ifaces = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>;
    struct Case {
        const char* what;
        Ifaces before;
        Ifaces after;
        double seconds;
        std::uint64_t down;
        std::uint64_t up;
    } cases[] = {
        {"summed over interfaces",
         {{"eth0", 1000, 100}, {"wlan0", 0, 0}},
         {{"eth0", 6000, 600}, {"wlan0", 5000, 400}},
         5.0,
         2000,
         180},
        {"loopback left out",
         {{"lo", 0, 0}, {"eth0", 0, 0}},
         {{"lo", 9000000, 9000000}, {"eth0", 500, 1000}},
         5.0,
         100,
         200},
        {"a short pause counts as 0.2 s", {{"eth0", 0, 0}}, {{"eth0", 1000, 100}}, 0.05, 5000, 500},
        {"a counter going backwards gives 0", {{"eth0", 5000, 5000}}, {{"eth0", 1000, 6000}}, 1.0, 0, 1000},
        {"an interface gone", {{"eth0", 0, 0}, {"usb0", 0, 0}}, {{"eth0", 100, 100}}, 1.0, 100, 100},
        {"a new interface starts from its counters",
         {{"eth0", 0, 0}},
         {{"eth0", 100, 100}, {"tun0", 9000, 9000}},
         1.0,
         100,
         100},
        {"unreadable", {{"eth0", 0, 0}}, {}, 1.0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.root.write("/proc/net/dev", net_dev(c.before));
        rig.start();
        // An empty list means an unreadable file, so the file goes away instead of being left with
        // headings only. Network speeds are then 0, not null.
        if (c.after.empty()) {
            rig.root.remove("/proc/net/dev");
        } else {
            rig.root.write("/proc/net/dev", net_dev(c.after));
        }
        auto s = rig.next(c.seconds);
        EXPECT_EQ(s.net_down, c.down);
        EXPECT_EQ(s.net_up, c.up);
    }
}

// Each sample replaces the whole set of earlier counters, so usb0 is forgotten as soon as one
// reading lacks it. Were its old reading of 0 kept, its return at 90000 would add 90000 bytes to
// the 500 of eth0. From the following sample on it counts normally: 90300 - 90000 = 300.
TEST(Sampler, NetworkRatesFollowOnFromTheLastReading)
{
    Rig rig;
    rig.root.write("/proc/net/dev", net_dev({{"eth0", 0, 0}, {"usb0", 0, 0}}));
    rig.start();
    rig.root.write("/proc/net/dev", net_dev({{"eth0", 1000, 0}}));
    EXPECT_EQ(rig.next(1.0).net_down, 1000U);
    // usb0 is back with large counters: counted from now on, not from its old reading.
    rig.root.write("/proc/net/dev", net_dev({{"eth0", 1500, 0}, {"usb0", 90000, 0}}));
    EXPECT_EQ(rig.next(1.0).net_down, 500U);
    rig.root.write("/proc/net/dev", net_dev({{"eth0", 1500, 0}, {"usb0", 90300, 0}}));
    EXPECT_EQ(rig.next(1.0).net_down, 300U);
}

// Builds a table in which the partition vda1 and the mapped device dm-0 repeat the numbers of vda,
// as they would for the same traffic. Adding them up would count each sector three times. The
// other devices have fixed numbers, so they add nothing between two readings.
std::string diskstats(std::uint64_t vda_read, std::uint64_t vda_written)
{
    // Sectors read are the 6th field and written the 10th.
    auto line = [](int major, int minor, const std::string& name, std::uint64_t r, std::uint64_t w) {
        return std::to_string(major) + " " + std::to_string(minor) + " " + name + " 10 0 " + std::to_string(r) +
               " 5 20 0 " + std::to_string(w) + " 9 0 10 20 0 0 0 0\n";
    };
    return line(7, 0, "loop0", 999, 999) + line(254, 0, "vda", vda_read, vda_written) +
           line(254, 1, "vda1", vda_read, vda_written) + line(253, 0, "dm-0", vda_read, vda_written) +
           line(9, 0, "md0", 777, 777) + line(252, 0, "zram0", 555, 555) + line(259, 0, "nvme0n1", 100, 200);
}

TEST(Sampler, DiskRatesCountEachDiskOnce)
{
    Rig rig;
    // Only vda and nvme0n1 get a `device` entry, the mark of real hardware; the other folders are
    // bare, like those of virtual devices, and vda1 has none.
    rig.root.mkdir("/sys/block/vda/device");
    rig.root.mkdir("/sys/block/nvme0n1/device");
    for (const char* other : {"loop0", "dm-0", "md0", "zram0"}) {
        rig.root.mkdir(std::string("/sys/block/") + other);
    }
    rig.root.write("/proc/diskstats", diskstats(1000, 2000));
    rig.start();
    rig.root.write("/proc/diskstats", diskstats(1000 + 20, 2000 + 40));
    auto s = rig.next(2.0);
    ASSERT_TRUE(s.disk_read && s.disk_write);
    // 20 sectors of 512 bytes in 2 seconds are 5120 bytes per second; with vda1 and dm-0 counted
    // too it would be 15360.
    EXPECT_EQ(*s.disk_read, 20U * 512 / 2);
    EXPECT_EQ(*s.disk_write, 40U * 512 / 2);
    EXPECT_TRUE(sensor_support_of(s)["disk"].get<bool>());

    // A disk whose counters went backwards (a reset) adds nothing.
    rig.root.write("/proc/diskstats", diskstats(10, 10));
    s = rig.next(2.0);
    EXPECT_EQ(s.disk_read, 0U);

    // Statistics that can't be read are null, not 0.
    rig.root.remove("/proc/diskstats");
    s = rig.next(2.0);
    EXPECT_FALSE(s.disk_read);
    EXPECT_FALSE(s.disk_write);
    EXPECT_FALSE(sensor_support_of(s)["disk"].get<bool>());
}

TEST(Sampler, NoWholeDiskMeansNoDiskFigures)
{
    Rig rig;
    // Statistics alone aren't enough: without a folder under /sys/block no line can be recognised
    // as a whole disk, and the figures stay null although the table is readable.
    rig.root.write("/proc/diskstats", diskstats(1, 1));  // and no /sys/block at all
    rig.start();
    auto s = rig.next();
    EXPECT_FALSE(s.disk_read);
    EXPECT_TRUE(to_json(s)["disk_write"].is_null());
}

struct Sensor {
    std::string chip;
    std::string label;  // empty: no label file
    std::string input;  // millidegrees text; "-" no input file readable
};

// Calling this again with the same index overwrites the reading, which lets a test change a
// temperature between samples. An earlier label file would stay if the new label were empty.
void write_hwmon(const FakeRoot& root, int index, const Sensor& s)
{
    std::string dir = "/sys/class/hwmon/hwmon" + std::to_string(index);
    root.write(dir + "/name", s.chip + "\n");
    if (!s.label.empty()) {
        root.write(dir + "/temp1_label", s.label + "\n");
    }
    if (s.input == "-") {
        root.mkdir(dir + "/temp1_input");  // a folder in its place cannot be read as a number
    } else {
        root.write(dir + "/temp1_input", s.input + "\n");
    }
}

void write_zone(const FakeRoot& root, int index, const std::string& type, const std::string& temp)
{
    std::string dir = "/sys/class/thermal/thermal_zone" + std::to_string(index);
    root.write(dir + "/type", type + "\n");
    root.write(dir + "/temp", temp + "\n");
}

// One hwmon chip with several temperature sensors.
struct Chip {
    std::string name;
    std::vector<std::pair<std::string, std::string>> sensors;  // label (empty: none), input as in Sensor
};

void write_chip(const FakeRoot& root, int index, const Chip& chip)
{
    std::string dir = "/sys/class/hwmon/hwmon" + std::to_string(index);
    root.write(dir + "/name", chip.name + "\n");
    for (std::size_t i = 0; i < chip.sensors.size(); ++i) {
        std::string sensor = dir + "/temp" + std::to_string(i + 1);
        const auto& [label, input] = chip.sensors[i];
        if (!label.empty()) {
            root.write(sensor + "_label", label + "\n");
        }
        if (input == "-") {
            root.mkdir(sensor + "_input");
        } else {
            root.write(sensor + "_input", input + "\n");
        }
    }
}

// The cases fix an order of preference: a CPU driver's package sensor, then its hottest core, then
// the CPU label of a board or firmware chip, then a thermal zone. Readings are millidegrees, so
// 55500 is 55.5. One of 3 or 125 degrees is refused and the search goes on: with the package at
// 3000 and CPUTIN at 44000 the answer is 44.
TEST(Sampler, CpuTemperature)
{
    struct Zone {
        std::string type;
        std::string temp;
    };
    struct Case {
        const char* what;
        std::vector<Chip> chips;
        std::vector<Zone> zones;
        std::optional<float> expected;
    } cases[] = {
        {"Intel: the package, not the hottest core",
         {{"coretemp", {{"Package id 0", "61000"}, {"Core 0", "70000"}, {"Core 1", "58000"}}}},
         {},
         61.0F},
        {"Intel without a package sensor: the hottest core",
         {{"coretemp", {{"Core 0", "50000"}, {"Core 1", "58000"}}}},
         {},
         58.0F},
        {"two sockets: the hotter package",
         {{"coretemp", {{"Package id 0", "61000"}}}, {"coretemp", {{"Package id 1", "72000"}}}},
         {},
         72.0F},
        {"AMD Tctl", {{"k10temp", {{"Tctl", "55500"}, {"Tccd1", "60000"}}}}, {}, 55.5F},
        {"AMD Tdie over a Tctl with an offset", {{"k10temp", {{"Tctl", "75000"}, {"Tdie", "55000"}}}}, {}, 55.0F},
        {"zenpower", {{"zenpower", {{"Tdie", "49000"}, {"Tctl", "49000"}, {"Tccd1", "52000"}}}}, {}, 49.0F},
        {"a board chip's bogus CPUTIN doesn't beat the package",
         {{"nct6798", {{"CPUTIN", "115000"}, {"PCH_CHIP_CPU_MAX_TEMP", "100000"}, {"SYSTIN", "30000"}}},
          {"coretemp", {{"Package id 0", "55000"}, {"Core 0", "54000"}}}},
         {},
         55.0F},
        {"nor Tctl", {{"k10temp", {{"Tctl", "48000"}}}, {"it8686", {{"CPU", "110000"}}}}, {}, 48.0F},
        {"without a CPU driver: the board's CPU sensor",
         {{"nct6798", {{"CPUTIN", "45000"}, {"SYSTIN", "30000"}}}},
         {},
         45.0F},
        {"a laptop's firmware sensor", {{"asus_wmi_sensors", {{"CPU Temperature", "50000"}}}}, {}, 50.0F},
        {"the CPU driver reading nothing usable: the board's",
         {{"coretemp", {{"Package id 0", "3000"}}}, {"nct6798", {{"CPUTIN", "44000"}}}},
         {},
         44.0F},
        {"out-of-range label falls back to a zone",
         {{"coretemp", {{"Package id 0", "3000"}}}},
         {{"acpitz", "40000"}},
         40.0F},
        {"chip name without label", {{"cpu_thermal", {{"", "48000"}}}}, {}, 48.0F},
        {"too hot to be real", {{"k10temp", {{"Tctl", "125000"}}}}, {}, std::nullopt},
        {"nvme and GPU sensors ignored",
         {{"nvme", {{"Composite", "45000"}}}, {"amdgpu", {{"edge", "60000"}}}, {"nouveau", {{"", "66000"}}}},
         {},
         std::nullopt},
        {"an unreadable sensor is skipped",
         {{"coretemp", {{"Package id 0", "-"}}}, {"k10temp", {{"Tctl", "50000"}}}},
         {},
         50.0F},
        {"garbage reading", {{"coretemp", {{"Package id 0", "hot"}}}}, {}, std::nullopt},
        {"negative and huge readings",
         {{"coretemp", {{"Package id 0", "-40000"}, {"Core 0", "99999999999999999999"}}}},
         {},
         std::nullopt},
        {"package zone", {}, {{"x86_pkg_temp", "52000"}, {"acpitz", "30000"}}, 52.0F},
        {"zone named for the CPU", {}, {{"cpu-thermal", "47000"}}, 47.0F},
        {"Wi-Fi and battery zones don't count", {}, {{"iwlwifi_1", "45000"}, {"BAT0", "33000"}}, std::nullopt},
        {"negative zone", {}, {{"acpitz", "-273000"}}, std::nullopt},
        {"nothing at all", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Chips have to exist before start(), because the constructor lists them and later samples
        // refresh that list.
        for (std::size_t i = 0; i < c.chips.size(); ++i) {
            write_chip(rig.root, static_cast<int>(i), c.chips[i]);
        }
        for (std::size_t i = 0; i < c.zones.size(); ++i) {
            write_zone(rig.root, static_cast<int>(i), c.zones[i].type, c.zones[i].temp);
        }
        rig.start();
        auto s = rig.next();
        if (c.expected) {
            ASSERT_TRUE(s.cpu_temp);
            EXPECT_FLOAT_EQ(*s.cpu_temp, *c.expected);
        } else {
            EXPECT_FALSE(s.cpu_temp);
            EXPECT_TRUE(to_json(s)["cpu_temp"].is_null());
        }
        // The support flag has to agree with the reading: a sensor that exists but gives nothing
        // usable counts as not supported.
        EXPECT_EQ(sensor_support_of(s)["cpu_temp"].get<bool>(), c.expected.has_value());
    }
}

// The sampler refreshes its chips when its count of earlier samples divides by 6, so at 0, 6 and
// 12. The file shows 41 degrees at sample 1 and rises by one each time; samples 2 to 6 keep 41 and
// sample 7 jumps to 47.
TEST(Sampler, SensorsAreReadAgainOnSamples1And7And13)
{
    Rig rig;
    write_hwmon(rig.root, 0, {"coretemp", "Package id 0", "40000"});
    rig.start();
    std::vector<int> changed;
    std::optional<float> last;
    // Runs one past 13 so that a refresh right after it, at 14, would show up in the list.
    for (int n = 1; n <= 14; ++n) {
        write_hwmon(rig.root, 0, {"coretemp", "Package id 0", std::to_string(40000 + n * 1000)});
        auto s = rig.next(1.0);
        ASSERT_TRUE(s.cpu_temp);
        if (!last || *s.cpu_temp != *last) {
            changed.push_back(n);
            EXPECT_FLOAT_EQ(*s.cpu_temp, 40.0F + static_cast<float>(n));
        }
        last = s.cpu_temp;
    }
    EXPECT_EQ(changed, (std::vector<int>{1, 7, 13}));
}

// Zones are the fallback for a missing chip temperature and aren't tied to the six-sample rhythm.
// No chip exists here, so the second sample must show 41, not a kept 40.
TEST(Sampler, ThermalZonesAreReadEverySample)
{
    Rig rig;
    write_zone(rig.root, 0, "acpitz", "40000");
    rig.start();
    EXPECT_EQ(rig.next().cpu_temp, 40.0F);
    write_zone(rig.root, 0, "acpitz", "41000");
    EXPECT_EQ(rig.next().cpu_temp, 41.0F);
}

struct Card {
    int index = 0;
    std::string vendor;  // empty: not a PCI device
    std::string device;
    std::string slot;  // the PCI address the kernel gives; empty: none
    std::optional<std::uint64_t> vram_total;
    std::optional<std::uint64_t> vram_used;
    std::optional<int> busy;
    std::optional<int> temp_milli;
    bool vram_chips = false;  // the driver names the memory chips (a card of its own)
};

// Writes the card's device folder plus a connector folder such as card0-DP-1, which lies beside it
// and must not be taken for a second card. Fields left empty write no file, as with a driver that
// doesn't report the figure. A repeated call overwrites the figures that are set but leaves older
// files for fields that are now empty.
void write_card(const FakeRoot& root, const Card& c)
{
    std::string dev = "/sys/class/drm/card" + std::to_string(c.index) + "/device";
    root.mkdir(dev);
    root.mkdir("/sys/class/drm/card" + std::to_string(c.index) + "-DP-1");
    if (!c.vendor.empty()) {
        root.write(dev + "/vendor", c.vendor + "\n");
        root.write(dev + "/device", c.device + "\n");
    }
    if (!c.slot.empty()) {
        root.write(dev + "/uevent", "DRIVER=x\nPCI_CLASS=30000\nPCI_SLOT_NAME=" + c.slot + "\nMODALIAS=pci:v\n");
    }
    if (c.vram_total) {
        root.write(dev + "/mem_info_vram_total", std::to_string(*c.vram_total) + "\n");
    }
    if (c.vram_used) {
        root.write(dev + "/mem_info_vram_used", std::to_string(*c.vram_used) + "\n");
    }
    if (c.busy) {
        root.write(dev + "/gpu_busy_percent", std::to_string(*c.busy) + "\n");
    }
    if (c.temp_milli) {
        // hwmon numbers are given out system-wide, so the 3 has nothing to do with the card's
        // index and the reader has to search for the folder.
        root.write(dev + "/hwmon/hwmon3/temp1_input", std::to_string(*c.temp_milli) + "\n");
    }
    if (c.vram_chips) {
        root.write(dev + "/mem_info_vram_vendor", "samsung\n");
    }
}

// Device lines have one tab and belong to the vendor line above; subsystem lines have two tabs and
// have to be passed over. The class section at the end repeats 73bf below C 00, so a lookup that
// ignored where a vendor's block ends could find a wrong name.
const char* PCI_IDS = "# pci.ids excerpt\n"
                      "#\tcomment\n"
                      "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                      "\t1681  Rembrandt [Radeon 680M]\n"
                      "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
                      "\t\t1002 0e3a  Radeon RX 6900 XT\n"
                      "\t7480  Navi 33 [Radeon RX 7600/7600 XT/7600M XT/7600S/7700S / PRO W7600]\n"
                      "8086  Intel Corporation\n"
                      "\t46a6  Alder Lake-P Integrated Graphics Controller\n"
                      "\t56a0  DG2 [Arc A770]\n"
                      "\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
                      "10de  NVIDIA Corporation\n"
                      "\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n"
                      "\t2684  AD102 [GeForce RTX 4090]\n"
                      "1b36  Red Hat, Inc.\n"
                      "C 00  Unclassified device\n"
                      "\t00  Non-VGA unclassified device\n"
                      "\t73bf  a class line that looks like a device\n";

// One GPU of the NVIDIA library stand-in; nullptr leaves a call failing.
struct NvmlGpu {
    // The domain may have four digits, as the kernel writes it, or eight; both spellings occur in
    // the tests and mean the same device.
    const char* bus = nullptr;  // "0000:01:00.0"
    const char* pci_id = nullptr;  // "10de:2504"
    const char* temp = nullptr;
    const char* util = nullptr;
    const char* mem = nullptr;  // "total,used"
    const char* name = nullptr;
};

// Sets or clears the stand-in library's answers for one test.
class NvmlEnv {
public:
    // Answers for exactly two devices are set or cleared, whatever the length of the list, so
    // nothing set for the second device earlier stays behind. A list longer than two would report
    // a count for which the extra devices have no answers. The object has to exist before the
    // sampler is started.
    explicit NvmlEnv(const std::vector<NvmlGpu>& gpus, const char* init = nullptr)
    {
        m_count = std::to_string(gpus.size());
        set("FAKE_NVML_INIT", init);
        set("FAKE_NVML_DEVICE", nullptr);
        set("FAKE_NVML_COUNT", m_count.c_str());
        for (std::size_t i = 0; i < 2; ++i) {
            std::string prefix = i == 0 ? "FAKE_NVML_" : "FAKE_NVML1_";
            NvmlGpu g = i < gpus.size() ? gpus[i] : NvmlGpu{};
            set(prefix + "BUS", g.bus);
            set(prefix + "PCI_ID", g.pci_id);
            set(prefix + "TEMP", g.temp);
            set(prefix + "UTIL", g.util);
            set(prefix + "MEM", g.mem);
            set(prefix + "NAME", g.name);
        }
    }

private:
    void set(const std::string& name, const char* value)
    {
        m_vars.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    }
    std::string m_count;
    std::vector<std::unique_ptr<testing::ScopedEnv>> m_vars;
};

const std::uint64_t MiB = 1ULL << 20;
// The library's answers are plain bytes: 12884901888 is 12 GiB, 3221225472 is 3 GiB and
// 25769803776 is 24 GiB.
const std::uint64_t GiB = 1ULL << 30;

// A laptop's NVIDIA GPU as the library reports it.
const NvmlGpu RTX_3060{"00000000:01:00.0",       "10de:2504", "67", "44", "12884901888,3221225472",
                       "NVIDIA GeForce RTX 3060"};

// One device is chosen, and name, load, memory and temperature come from it alone; mixing would
// show the name of one GPU with the load of another. By the cases, a card with its own memory
// beats an integrated GPU even when its size is unknown, more memory wins after that, and the
// first wins a tie.
TEST(Sampler, TheGpuIsOneDeviceNamedAndMeasuredAsOne)
{
    const Card intel_igpu{.index = 0, .vendor = "0x8086", .device = "0x9a49", .slot = "0000:00:02.0"};
    const Card nvidia{.index = 1, .vendor = "0x10de", .device = "0x2504", .slot = "0000:01:00.0"};
    const Card amd_igpu{.index = 0,
                        .vendor = "0x1002",
                        .device = "0x1681",
                        .slot = "0000:04:00.0",
                        .vram_total = 512 * MiB,
                        .vram_used = 200 * MiB,
                        .busy = 30,
                        .temp_milli = 48000};
    const Card amd_dgpu{.index = 1,
                        .vendor = "0x1002",
                        .device = "0x73bf",
                        .slot = "0000:03:00.0",
                        .vram_total = 16 * GiB,
                        .vram_used = 2 * GiB,
                        .busy = 90,
                        .temp_milli = 71000,
                        .vram_chips = true};
    Card amd_dgpu_first = amd_dgpu;
    // Comes first and has 16 GiB against 12, so it is chosen while the library describes the other
    // card. Its 90 % load must not be replaced by the library's 44 %.
    amd_dgpu_first.index = 0;
    struct Case {
        const char* what;
        std::vector<Card> cards;
        std::optional<std::vector<NvmlGpu>> nvml;  // none: no library
        std::optional<std::string> name;
        std::optional<float> gpu;
        std::optional<std::uint64_t> vram_used;
        std::optional<std::uint64_t> vram_total;
        std::optional<float> gpu_temp;
    } cases[] = {
        {"Intel and NVIDIA: the NVIDIA GPU, all its figures from the library",
         {intel_igpu, nvidia},
         std::vector<NvmlGpu>{RTX_3060},
         "GeForce RTX 3060 Lite Hash Rate",
         44.0F,
         3 * GiB,
         12 * GiB,
         67.0F},
        {"Intel and NVIDIA without the library: the GPU with its own memory, what its driver shows",
         {intel_igpu,
          {.index = 1, .vendor = "0x10de", .device = "0x2504", .slot = "0000:01:00.0", .temp_milli = 51000}},
         std::nullopt,
         "GeForce RTX 3060 Lite Hash Rate",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         51.0F},
        {"AMD integrated and NVIDIA: more memory wins, and nothing of the integrated GPU shows",
         {amd_igpu, nvidia},
         std::vector<NvmlGpu>{RTX_3060},
         "GeForce RTX 3060 Lite Hash Rate",
         44.0F,
         3 * GiB,
         12 * GiB,
         67.0F},
        {"AMD integrated and NVIDIA without the library: the card with its own memory",
         {amd_igpu, {.index = 1, .vendor = "0x10de", .device = "0x2504", .slot = "0000:01:00.0"}},
         std::nullopt,
         "GeForce RTX 3060 Lite Hash Rate",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"AMD integrated and AMD card: the card",
         {amd_igpu, amd_dgpu},
         std::nullopt,
         "Radeon RX 6800/6800 XT / 6900 XT",
         90.0F,
         2 * GiB,
         16 * GiB,
         71.0F},
        {"an AMD card with more memory than the NVIDIA one: the library's figures stay with the NVIDIA card",
         {amd_dgpu_first, nvidia},
         std::vector<NvmlGpu>{RTX_3060},
         "Radeon RX 6800/6800 XT / 6900 XT",
         90.0F,
         2 * GiB,
         16 * GiB,
         71.0F},
        {"Intel built-in and Intel Arc: the Arc",
         {intel_igpu, {.index = 1, .vendor = "0x8086", .device = "0x56a0", .slot = "0000:03:00.0"}},
         std::nullopt,
         "Arc A770",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"AMD integrated alone", {amd_igpu}, std::nullopt, "Radeon 680M", 30.0F, 200 * MiB, 512 * MiB, 48.0F},
        {"Intel alone",
         {{.index = 0, .vendor = "0x8086", .device = "0x46a6", .slot = "0000:00:02.0"}},
         std::nullopt,
         "Alder Lake-P Integrated Graphics Controller",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"NVIDIA alone",
         {nvidia},
         std::vector<NvmlGpu>{RTX_3060},
         "GeForce RTX 3060 Lite Hash Rate",
         44.0F,
         3 * GiB,
         12 * GiB,
         67.0F},
        {"NVIDIA known to the library only",
         {},
         std::vector<NvmlGpu>{{"00000000:02:00.0", "10de:2684", "58", "12", "25769803776,1073741824", "NVIDIA RTX"}},
         "GeForce RTX 4090",
         12.0F,
         1 * GiB,
         24 * GiB,
         58.0F},
        {"two NVIDIA GPUs listed by the library in another order than the cards",
         {{.index = 0, .vendor = "0x10de", .device = "0x2504", .slot = "0000:01:00.0"},
          {.index = 1, .vendor = "0x10de", .device = "0x2684", .slot = "0000:02:00.0"}},
         std::vector<NvmlGpu>{{"00000000:02:00.0", "10de:2684", "58", "12", "25769803776,1073741824", nullptr},
                              RTX_3060},
         "GeForce RTX 4090",
         12.0F,
         1 * GiB,
         24 * GiB,
         58.0F},
        {"the first of two equal cards",
         {{.index = 0, .vendor = "0x1002", .device = "0x7480", .vram_total = 8 * GiB, .busy = 5, .vram_chips = true},
          {.index = 1, .vendor = "0x1002", .device = "0x73bf", .vram_total = 8 * GiB, .busy = 90, .vram_chips = true}},
         std::nullopt,
         "Radeon RX 7600/7600 XT/7600M XT/7600S/7700S / PRO W7600",
         5.0F,
         std::nullopt,
         8 * GiB,
         std::nullopt},
        {"a device not in the ID list: the vendor's short name",
         {{.index = 0, .vendor = "0x1002", .device = "0xffff", .vram_total = 4 * GiB, .vram_used = 0, .busy = 0}},
         std::nullopt,
         "AMD/ATI GPU",
         0.0F,
         0,
         4 * GiB,
         std::nullopt},
        {"a vendor not in the ID list: the ids",
         {{.index = 0, .vendor = "0x1234", .device = "0x5678"}},
         std::nullopt,
         "GPU 1234:5678",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"absurd readings",
         {{.index = 0, .vendor = "0x1002", .device = "0x73bf", .vram_total = 4 * GiB, .busy = 250, .temp_milli = 4000}},
         std::nullopt,
         "Radeon RX 6800/6800 XT / 6900 XT",
         100.0F,
         std::nullopt,
         4 * GiB,
         std::nullopt},
        {"a frame buffer without PCI device is no GPU",
         {{.index = 0, .vram_total = 64 * GiB, .vram_used = 1, .busy = 50, .temp_milli = 50000}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"no GPU", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"no GPU, and a library without any",
         {},
         std::vector<NvmlGpu>{},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Created before the sampler, which asks the library during start(); declared ahead of
        // Rig, it is also destroyed after it.
        NvmlEnv env(c.nvml.value_or(std::vector<NvmlGpu>{}));
        Rig rig;
        rig.root.write("/usr/share/misc/pci.ids", PCI_IDS);
        for (const auto& card : c.cards) {
            write_card(rig.root, card);
        }
        rig.start(c.nvml ? FAKE_NVML_PATH : "");
        auto s = rig.next();
        EXPECT_EQ(s.gpu_name, c.name);
        EXPECT_EQ(s.gpu, c.gpu);
        EXPECT_EQ(s.vram_used, c.vram_used);
        EXPECT_EQ(s.vram_total, c.vram_total);
        EXPECT_EQ(s.gpu_temp, c.gpu_temp);
        json support = sensor_support_of(s);
        EXPECT_EQ(support["gpu"].get<bool>(), c.gpu.has_value());
        // Memory support follows the used figure: the two equal cards know their 8 GiB total but
        // not the use, so the flag is false there.
        EXPECT_EQ(support["vram"].get<bool>(), c.vram_used.has_value());
        EXPECT_EQ(support["gpu_temp"].get<bool>(), c.gpu_temp.has_value());
    }
}

// The cases rank the sources of the name: the bracketed model in the ID list, then the library's
// name, then the bare ids. A library name that isn't valid UTF-8 is passed over; nlohmann's
// default dump would throw on such text. PCI ids are 16 bits wide, so 0x1ffff is no id and the
// card isn't taken as a GPU.
TEST(Sampler, GpuNames)
{
    struct Case {
        const char* what;
        const char* pci_ids_at;  // where the database is; nullptr: nowhere
        Card card;
        const char* nvml_name;  // the library's name for an NVIDIA card; nullptr: no library
        std::optional<std::string> name;
    } cases[] = {
        {"the bracketed model",
         "/usr/share/misc/pci.ids",
         {.index = 0, .vendor = "0x1002", .device = "0x1681", .slot = "0000:04:00.0"},
         nullptr,
         "Radeon 680M"},
        {"hwdata's place",
         "/usr/share/hwdata/pci.ids",
         {.index = 0, .vendor = "0x10de", .device = "0x2684", .slot = "0000:01:00.0"},
         nullptr,
         "GeForce RTX 4090"},
        {"no database: the library's name",
         nullptr,
         {.index = 0, .vendor = "0x10de", .device = "0x2684", .slot = "0000:01:00.0"},
         "NVIDIA GeForce RTX 4090",
         "NVIDIA GeForce RTX 4090"},
        {"no database and a name that is not UTF-8: the ids",
         nullptr,
         {.index = 0, .vendor = "0x10de", .device = "0x2684", .slot = "0000:01:00.0"},
         "GeForce \xff",
         "GPU 10de:2684"},
        {"no database, no library",
         nullptr,
         {.index = 0, .vendor = "0x8086", .device = "0x9a49"},
         nullptr,
         "GPU 8086:9a49"},
        {"ids in capitals without 0x",
         "/usr/share/misc/pci.ids",
         {.index = 0, .vendor = "1002", .device = "73BF"},
         nullptr,
         "Radeon RX 6800/6800 XT / 6900 XT"},
        {"unreadable ids: no GPU",
         "/usr/share/misc/pci.ids",
         {.index = 0, .vendor = "0x1002", .device = "0x1ffff"},
         nullptr,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Carries the card's own slot, so the library's device is matched to the card by address
        // and adds only its name. The pointer borrows the string in `cases`, which outlives the
        // environment object.
        NvmlGpu gpu{c.card.slot.c_str(), nullptr, nullptr, nullptr, nullptr, c.nvml_name};
        NvmlEnv env(c.nvml_name != nullptr ? std::vector<NvmlGpu>{gpu} : std::vector<NvmlGpu>{});
        Rig rig;
        if (c.pci_ids_at != nullptr) {
            rig.root.write(c.pci_ids_at, PCI_IDS);
        }
        write_card(rig.root, c.card);
        rig.start(c.nvml_name != nullptr ? FAKE_NVML_PATH : "");
        EXPECT_EQ(rig.next().gpu_name, c.name);
    }
}

// The GPU is picked once, at construction, but its figures are read anew in each sample. The
// second write_card() replaces the same files, and all three have to follow: load from 20 to 95 %,
// used memory from 10 to 500 bytes, temperature from 50 to 80 degrees.
TEST(Sampler, GpuLoadFollowsTheCard)
{
    Rig rig;
    Card card{.index = 0,
              .vendor = "0x1002",
              .device = "0x73bf",
              .vram_total = 1000,
              .vram_used = 10,
              .busy = 20,
              .temp_milli = 50000};
    write_card(rig.root, card);
    rig.start();
    EXPECT_EQ(rig.next().gpu, 20.0F);
    card.vram_used = 500;
    card.busy = 95;
    card.temp_milli = 80000;
    write_card(rig.root, card);
    auto s = rig.next();
    EXPECT_EQ(s.gpu, 95.0F);
    EXPECT_EQ(s.vram_used, 500U);
    EXPECT_EQ(s.gpu_temp, 80.0F);
}

// One card is known both to the kernel, with a sensor at 50 degrees, and to the library. The
// library's figures are used where they are plausible; a result of 50.0 shows that its temperature
// was missing or refused and the card's sensor stepped in. A load of 4000000000 still fits 32
// unsigned bits and is cut to 100.
TEST(Sampler, NvidiaLibrary)
{
    const Card nvidia_card{
        .index = 0, .vendor = "0x10de", .device = "0x2504", .slot = "0000:01:00.0", .temp_milli = 50000};
    struct Case {
        const char* what;
        NvmlGpu gpu;
        const char* init;
        std::optional<float> gpu_load;
        std::optional<std::uint64_t> vram_used;
        std::optional<std::uint64_t> vram_total;
        std::optional<float> gpu_temp;
    } cases[] = {
        {"its temperature wins over the card's sensor",
         {"0000:01:00.0", nullptr, "77", "44", "8000,3000", nullptr},
         nullptr,
         44.0F,
         3000,
         8000,
         77.0F},
        {"a failing temperature keeps the card's",
         {"0000:01:00.0", nullptr, nullptr, "44", "8000,3000", nullptr},
         nullptr,
         44.0F,
         3000,
         8000,
         50.0F},
        {"an absurd temperature keeps the card's",
         {"0000:01:00.0", nullptr, "4000", "44", "8000,3000", nullptr},
         nullptr,
         44.0F,
         3000,
         8000,
         50.0F},
        {"a load above 100 is 100",
         {"0000:01:00.0", nullptr, "77", "4000000000", "8000,3000", nullptr},
         nullptr,
         100.0F,
         3000,
         8000,
         77.0F},
        {"each failing call leaves its field null",
         {"0000:01:00.0", nullptr, nullptr, "12", nullptr, nullptr},
         nullptr,
         12.0F,
         std::nullopt,
         std::nullopt,
         50.0F},
        {"a GPU at another address is another GPU",
         {"0000:09:00.0", "10de:2504", "77", "44", "8000,3000", nullptr},
         nullptr,
         44.0F,
         3000,
         8000,
         77.0F},
        {"initialisation failing: the card alone",
         {"0000:01:00.0", nullptr, "77", "44", "8000,3000", nullptr},
         "fail",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         50.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NvmlEnv env({c.gpu}, c.init);
        Rig rig;
        rig.root.write("/usr/share/misc/pci.ids", PCI_IDS);
        write_card(rig.root, nvidia_card);
        rig.start(FAKE_NVML_PATH);
        auto s = rig.next();
        EXPECT_EQ(s.gpu, c.gpu_load);
        EXPECT_EQ(s.vram_used, c.vram_used);
        EXPECT_EQ(s.vram_total, c.vram_total);
        EXPECT_EQ(s.gpu_temp, c.gpu_temp);
        // The name is the same in each case, even for the device at another address, because its
        // pci_id names the same model.
        EXPECT_EQ(s.gpu_name, "GeForce RTX 3060 Lite Hash Rate");
    }
}

TEST(Sampler, NvidiaLibraryMissingOrWithoutADevice)
{
    NvmlEnv env({RTX_3060});
    {
        Rig rig;
        rig.start("/nonexistent/libnvidia-ml.so.1");
        EXPECT_FALSE(rig.sampler->has_nvml());
        EXPECT_FALSE(rig.next().gpu_temp);
    }
    {
        // Another library in its place: the calls are missing, so it is not used.
        Rig rig;
        rig.start("libm.so.6");
        EXPECT_FALSE(rig.sampler->has_nvml());
        EXPECT_FALSE(rig.next().gpu);
    }
    {
        // Set after NvmlEnv, whose constructor clears this variable. The library starts but fails
        // on its device, so has_nvml() is true and still no GPU appears.
        testing::ScopedEnv no_device("FAKE_NVML_DEVICE", "fail");
        Rig rig;
        rig.start(FAKE_NVML_PATH);
        EXPECT_TRUE(rig.sampler->has_nvml());
        auto s = rig.next();
        EXPECT_FALSE(s.gpu_name);
        EXPECT_FALSE(s.gpu_temp);
        EXPECT_FALSE(s.gpu);
        EXPECT_FALSE(s.vram_total);
    }
}

// Follows one sampler through four samples: hidden, first visible, one with loads, and one where
// the watched program is itself busy. State carries over, so the tick totals written for each step
// only make sense as differences from the step before.
TEST(Sampler, ProcessRows)
{
    Rig rig;
    // 4 cores; between the two samples 400 machine ticks pass (100 per core).
    rig.root.cpu_stat(100, 100, 800, 0, 4);
    rig.root.process(10, "obs", 0, 1000, "/usr/bin/obs");
    for (unsigned i = 0; i < 12; ++i) {
        rig.root.process(100 + i, "busy" + std::to_string(i), 0, 10, "/usr/bin/busy" + std::to_string(i));
    }
    rig.start();

    // Hidden: no rows.
    rig.root.cpu_stat(150, 150, 900, 0, 4);
    EXPECT_TRUE(rig.next(5.0, false, {"obs"}).procs.empty());

    // The first visible sample has no earlier scan: every process at 0 %.
    rig.root.cpu_stat(200, 200, 1000, 0, 4);
    auto first = rig.next(1.0, true, {"obs"});
    ASSERT_GE(first.procs.size(), 8U);
    // With all loads equal the eight busiest are the first eight in scan order. If obs is among
    // them there are 8 rows, else its extra row makes 9.
    EXPECT_LE(first.procs.size(), 9U);
    EXPECT_EQ(first.procs[0].name, "obs");
    for (const auto& row : first.procs) {
        EXPECT_EQ(row.cpu, 0.0F);
    }

    // busyN used (N + 1) × 4 ticks: (N + 1) % of one core… of 400 machine ticks
    // that is (N + 1) % of the whole machine, its per-core load / 4.
    rig.root.cpu_stat(300, 300, 1200, 0, 4);
    for (unsigned i = 0; i < 12; ++i) {
        rig.root.process(100 + i, "busy" + std::to_string(i), (i + 1) * 4, 10 + i, "/usr/bin/busy" + std::to_string(i));
    }
    auto s = rig.next(1.0, true, {"obs"});
    ASSERT_EQ(s.procs.size(), 9U);
    EXPECT_EQ(s.procs[0].name, "obs");
    EXPECT_EQ(s.procs[0].pid, 10U);
    EXPECT_FLOAT_EQ(s.procs[0].cpu, 0.0F);
    // The kernel counts resident memory in pages, so 1000 has to be multiplied by the page size of
    // the machine running the test.
    EXPECT_EQ(s.procs[0].mem, 1000U * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    for (unsigned k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        // Row 1 is busy11 with 48 of 400 ticks, 12 %, and row 8 is busy4 with 5 %; busy0 to busy3
        // are cut off.
        EXPECT_EQ(s.procs[k + 1].name, "busy" + std::to_string(11 - k));
        EXPECT_FLOAT_EQ(s.procs[k + 1].cpu, static_cast<float>(12 - k));
    }
    json j = to_json(s);
    EXPECT_EQ(j["procs"][1]["pid"], 111);

    // A watched process among the busiest is listed once.
    rig.root.cpu_stat(400, 400, 1400, 0, 4);
    // 100 of the 400 ticks give 25 %. obs now takes one of the eight busiest places but is already
    // listed as watched, so seven others follow and the total falls to 8.
    rig.root.process(10, "obs", 100, 1000, "/usr/bin/obs");
    s = rig.next(1.0, true, {"obs"});
    EXPECT_EQ(s.procs.size(), 8U);
    EXPECT_EQ(s.procs[0].name, "obs");
    EXPECT_FLOAT_EQ(s.procs[0].cpu, 25.0F);
}

// Kernel threads must neither get a row nor use up one of the eight places. Each worker uses 200
// of the 800 ticks passed, 25 %, and the apps 1 to 10 ticks, so the workers would take the top
// four rows if they counted.
TEST(Sampler, KernelThreadsAreNoApps)
{
    Rig rig;
    rig.root.cpu_stat(100, 100, 800, 0, 4);
    // Busy kernel workers, and ten programs using less than them.
    for (unsigned i = 0; i < 4; ++i) {
        rig.root.process(2 + i, "kworker/u32:" + std::to_string(i) + "-events_unbound", 0, 0, {}, 5,
                         FakeRoot::KERNEL_THREAD);
    }
    for (unsigned i = 0; i < 10; ++i) {
        rig.root.process(100 + i, "app" + std::to_string(i), 0, 10, "/usr/bin/app" + std::to_string(i));
    }
    rig.start();
    // Only sets the baseline; without a first visible scan the loads would all be 0 and the rows
    // would come in scan order.
    rig.next(1.0, true, {});
    rig.root.cpu_stat(300, 300, 1200, 0, 4);
    for (unsigned i = 0; i < 4; ++i) {
        rig.root.process(2 + i, "kworker/u32:" + std::to_string(i) + "-events_unbound", 200, 0, {}, 5,
                         FakeRoot::KERNEL_THREAD);
    }
    for (unsigned i = 0; i < 10; ++i) {
        rig.root.process(100 + i, "app" + std::to_string(i), i + 1, 10, "/usr/bin/app" + std::to_string(i));
    }
    // A kernel thread named like a watched program is not that program either.
    auto s = rig.next(1.0, true, {"kworker/u32:0-events_unbound"});
    ASSERT_EQ(s.procs.size(), 8U);
    for (unsigned k = 0; k < 8; ++k) {
        EXPECT_EQ(s.procs[k].name, "app" + std::to_string(9 - k));
    }
}

// The watched list is already lower case, so the sampler lowers the program's name before
// comparing. That has to work beyond ASCII: a capital sigma at the end of a word has its own small
// form, which lowering letter by letter would miss. The whole name must match; one that merely
// begins with the watched name isn't listed.
TEST(Sampler, WatchedNamesMatchInAnyLetterCase)
{
    struct Case {
        const char* what;
        std::string exe;
        std::string watched;  // as the launcher keeps it, lower case
        bool listed;
    } cases[] = {
        {"ASCII", "/usr/bin/OBS", "obs", true},
        {"German", "/opt/\xC3\x84rger/\xC3\x84rger", "\xC3\xA4rger", true},
        {"Greek with a final sigma", "/opt/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},
        {"Cyrillic", "/opt/\xD0\xA1\xD0\xA2\xD0\xA0\xD0\x98\xD0\x9C", "\xD1\x81\xD1\x82\xD1\x80\xD0\xB8\xD0\xBC", true},
        {"another name", "/opt/\xC3\x84rgernis", "\xC3\xA4rger", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // The name to match has to come from the program's path: the short name "comm" is the same
        // in each case and matches none of them.
        rig.root.process(10, "comm", 0, 10, c.exe);
        // Nine busier programs fill the busiest rows, so only the name lists the idle one.
        for (unsigned i = 0; i < 9; ++i) {
            rig.root.process(100 + i, "busy", 0, 10, "/usr/bin/busy" + std::to_string(i));
        }
        rig.start();
        rig.next(1.0, true, {c.watched});
        rig.root.cpu_stat(300, 300, 1200, 0, 4);
        for (unsigned i = 0; i < 9; ++i) {
            // 10 to 18 of 800 ticks each, all above the idle process, which so stays out of the
            // eight busiest rows and appears only if its name matches.
            rig.root.process(100 + i, "busy", 10 + i, 10, "/usr/bin/busy" + std::to_string(i));
        }
        auto s = rig.next(1.0, true, {c.watched});
        bool listed = std::any_of(s.procs.begin(), s.procs.end(), [](const ProcessSample& p) { return p.pid == 10; });
        EXPECT_EQ(listed, c.listed);
        if (c.listed) {
            EXPECT_EQ(s.procs.front().pid, 10U);
        }
    }
}

// ts is wall-clock time from the clock passed in, apart from the monotonic time used for rates.
// Only the former moves here; the elapsed time is 0 and the rates use their lower limit of 0.2 s.
TEST(Sampler, TimestampsComeFromTheClock)
{
    Rig rig;
    rig.start();
    rig.clock->set(1'800'000'123.5);
    EXPECT_DOUBLE_EQ(rig.sampler->sample(false, {}).ts, 1'800'000'123.5);
}

}  // namespace
}  // namespace vantore

namespace vantore {
namespace {

// Puts the same broken text into each source before the constructor and the sample read it. Partly
// valid text counts as broken too: "12abc" must not pass as a load of 12.
TEST(Sampler, HostileFilesGiveNullsNeverACrash)
{
    // The length argument keeps the zero bytes: without it the string would end at the first one
    // and be the same as the empty text.
    const std::string garbage[] = {
        "",       "\n", "-1\n", "nan\n", "1e999\n", "99999999999999999999999999\n", std::string("\0\0\xff\xfe", 4),
        "12abc\n"};
    for (const auto& g : garbage) {
        SCOPED_TRACE(::testing::PrintToString(g));
        Rig rig;
        rig.root.write("/proc/stat", g);
        rig.root.write("/proc/meminfo", g);
        // The lines before the bad part are well formed, so the reader gets past the headings and
        // has to deal with the numbers themselves.
        rig.root.write("/proc/net/dev", "h1\nh2\n  eth0: " + g);
        rig.root.write("/proc/diskstats", "254 0 vda " + g);
        rig.root.mkdir("/sys/block/vda/device");
        write_hwmon(rig.root, 0, {"coretemp", "Package id 0", g});
        write_zone(rig.root, 0, "acpitz", g);
        // The ids are valid, so the card can be chosen and its broken figure files are really
        // read; with bad ids the nulls would prove little.
        write_card(rig.root, {.index = 0, .vendor = "0x1002", .device = "0x73bf"});
        for (const char* f : {"mem_info_vram_total", "mem_info_vram_used", "gpu_busy_percent"}) {
            rig.root.write(std::string("/sys/class/drm/card0/device/") + f, g);
        }
        rig.root.write("/sys/class/drm/card0/device/hwmon/hwmon1/temp1_input", g);
        rig.root.write("/sys/class/drm/card0/device/uevent", "PCI_SLOT_NAME=" + g);
        rig.root.write("/usr/share/misc/pci.ids", "1002  x\n\t" + g);
        rig.root.write("/proc/55/stat", g);
        rig.root.write("/proc/55/statm", g);
        rig.root.write("/proc/55/cmdline", g);
        rig.start();
        auto s = rig.next(1.0, true, {"obs"});
        json j = to_json(s);
        EXPECT_TRUE(j["cpu"].is_null());
        for (const char* key : {"gpu", "vram_used", "vram_total", "cpu_temp", "gpu_temp", "disk_read", "disk_write"}) {
            EXPECT_TRUE(j[key].is_null()) << key;
        }
        EXPECT_EQ(s.net_up, 0U);
        EXPECT_TRUE(j["ram_total"].is_null());
        EXPECT_TRUE(j["ram_used"].is_null());
        // Names taken from the files may hold bytes that aren't UTF-8; the replace handler swaps
        // them, where the default would throw.
        EXPECT_NO_THROW((void)j.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

TEST(Sampler, CountersNearTheTopOfTheRange)
{
    Rig rig;
    const std::uint64_t top = 18446744073709551615ULL;
    rig.root.write("/proc/net/dev", net_dev({{"eth0", top - 10, top}}));
    rig.root.mkdir("/sys/block/vda/device");
    // Sectors turn into bytes by × 512, which no longer fits 64 bits from top / 512 + 1 on.
    // Wrapped products would be 2048 and 3072 and show 1024 bytes per second; held at the largest
    // value, the two readings are equal.
    rig.root.write("/proc/diskstats", diskstats(top / 512 + 5, 0));
    rig.start();
    // The receive counter wrapped: no traffic counted rather than an absurd rate.
    rig.root.write("/proc/net/dev", net_dev({{"eth0", 5, top}}));
    rig.root.write("/proc/diskstats", diskstats(top / 512 + 7, 0));
    auto s = rig.next(1.0);
    EXPECT_EQ(s.net_down, 0U);
    EXPECT_EQ(s.net_up, 0U);
    ASSERT_TRUE(s.disk_read);
    EXPECT_EQ(*s.disk_read, 0U);  // both readings saturate: the same value
}

}  // namespace
}  // namespace vantore
