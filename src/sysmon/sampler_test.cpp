#include "sysmon/sampler.h"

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
    double mono = 1000.0;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.0);
    std::unique_ptr<Sampler> sampler;

    Rig()
    {
        root.cpu_stat(100, 100, 800, 0, 4);
        root.meminfo(16'000'000, 8'000'000);
    }

    void start(std::string nvml = {})
    {
        SamplerOptions o;
        o.root = root.path();
        o.nvml_library = std::move(nvml);
        o.clock = clock;
        o.monotonic = [this] { return mono; };
        sampler = std::make_unique<Sampler>(std::move(o));
    }

    SystemSample next(double seconds = 5.0, bool visible = false, const std::vector<std::string>& watched = {})
    {
        mono += seconds;
        clock->advance(seconds);
        return sampler->sample(visible, watched);
    }
};

TEST(Sampler, CpuLoadFromTickDeltas)
{
    struct Case {
        const char* what;
        std::string after;  // /proc/stat at the sample
        std::optional<double> cpu;  // none: null
        std::uint64_t cores;
    } cases[] = {
        {"half busy", "cpu  150 0 150 900 0 0 0 0 0 0\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n", 50.0, 2},
        {"iowait counts as idle", "cpu  150 0 100 850 100 0 0 0 0 0\ncpu0 1\ncpu1 1\ncpu2 1\n", 25.0, 3},
        {"irq and steal count as busy", "cpu  100 0 100 850 0 20 10 20 0 0\ncpu0 1\n", 50.0, 1},
        {"no tick passed", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1\n", 0.0, 1},
        {"counter went backwards", "cpu  50 0 50 400 0 0 0 0 0 0\ncpu0 1\n", 0.0, 1},
        {"truncated", "cpu  150 0", std::nullopt, 4},
        {"empty", "", std::nullopt, 4},
        {"negative", "cpu  -150 0 100 900 0\ncpu0 1\n", std::nullopt, 4},
        {"not numbers", "cpu  nan inf 1 2 3\n", std::nullopt, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.start();
        rig.root.write("/proc/stat", c.after);
        auto s = rig.next();
        json j = to_json(s);
        if (c.cpu) {
            EXPECT_NEAR(j["cpu"].get<double>(), *c.cpu, 1e-3);
        } else {
            EXPECT_TRUE(j["cpu"].is_null());
        }
        EXPECT_EQ(s.cpu_cores, c.cores);
    }
}

TEST(Sampler, MemoryInUseIsTotalLessAvailable)
{
    struct Case {
        const char* what;
        std::string meminfo;
        std::uint64_t used;
        std::uint64_t total;
    } cases[] = {
        {"usual", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 400 kB\n", 600 * 1024, 1000 * 1024},
        {"old kernel without MemAvailable", "MemTotal: 1000 kB\nMemFree: 100 kB\n", 900 * 1024, 1000 * 1024},
        {"available above total", "MemTotal: 1000 kB\nMemAvailable: 4000 kB\n", 0, 1000 * 1024},
        {"no total", "MemFree: 100 kB\n", 0, 0},
        {"garbage", "\x01\x02 kB kB\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.start();
        rig.root.write("/proc/meminfo", c.meminfo);
        auto s = rig.next();
        EXPECT_EQ(s.ram_used, c.used);
        EXPECT_EQ(s.ram_total, c.total);
    }
}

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

TEST(Sampler, CpuTemperature)
{
    struct Zone {
        std::string type;
        std::string temp;
    };
    struct Case {
        const char* what;
        std::vector<Sensor> sensors;
        std::vector<Zone> zones;
        std::optional<float> expected;
    } cases[] = {
        {"Intel package", {{"coretemp", "Package id 0", "61000"}, {"coretemp", "Core 0", "70000"}}, {}, 61.0F},
        {"AMD Tctl", {{"k10temp", "Tctl", "55500"}}, {}, 55.5F},
        {"highest of several",
         {{"coretemp", "Package id 0", "61000"}, {"coretemp", "Package id 1", "72000"}},
         {},
         72.0F},
        {"chip name without label", {{"cpu_thermal", "", "48000"}}, {}, 48.0F},
        {"out-of-range label falls back to a zone",
         {{"coretemp", "Package id 0", "3000"}},
         {{"acpitz", "40000"}},
         40.0F},
        {"too hot to be real", {{"k10temp", "Tctl", "125000"}}, {}, std::nullopt},
        {"nvme and GPU sensors ignored",
         {{"nvme", "Composite", "45000"}, {"amdgpu", "edge", "60000"}, {"nouveau", "", "66000"}},
         {},
         std::nullopt},
        {"an unreadable sensor is skipped",
         {{"coretemp", "Package id 0", "-"}, {"k10temp", "Tctl", "50000"}},
         {},
         50.0F},
        {"garbage reading", {{"coretemp", "Package id 0", "hot"}}, {}, std::nullopt},
        {"package zone", {}, {{"x86_pkg_temp", "52000"}, {"acpitz", "30000"}}, 52.0F},
        {"zone named for the CPU", {}, {{"cpu-thermal", "47000"}}, 47.0F},
        {"Wi-Fi and battery zones don't count", {}, {{"iwlwifi_1", "45000"}, {"BAT0", "33000"}}, std::nullopt},
        {"negative zone", {}, {{"acpitz", "-273000"}}, std::nullopt},
        {"nothing at all", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        for (std::size_t i = 0; i < c.sensors.size(); ++i) {
            write_hwmon(rig.root, static_cast<int>(i), c.sensors[i]);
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
        EXPECT_EQ(sensor_support_of(s)["cpu_temp"].get<bool>(), c.expected.has_value());
    }
}

TEST(Sampler, SensorsAreReadAgainOnSamples1And7And13)
{
    Rig rig;
    write_hwmon(rig.root, 0, {"coretemp", "Package id 0", "40000"});
    rig.start();
    std::vector<int> changed;
    std::optional<float> last;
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
    int index;
    std::string vendor;  // empty: not a PCI device
    std::string device;
    std::optional<std::uint64_t> vram_total;
    std::optional<std::uint64_t> vram_used;
    std::optional<int> busy;
    std::optional<int> temp_milli;
};

void write_card(const FakeRoot& root, const Card& c)
{
    std::string dev = "/sys/class/drm/card" + std::to_string(c.index) + "/device";
    root.mkdir(dev);
    root.mkdir("/sys/class/drm/card" + std::to_string(c.index) + "-DP-1");
    if (!c.vendor.empty()) {
        root.write(dev + "/vendor", c.vendor + "\n");
        root.write(dev + "/device", c.device + "\n");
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
        root.write(dev + "/hwmon/hwmon3/temp1_input", std::to_string(*c.temp_milli) + "\n");
    }
}

const char* PCI_IDS = "# pci.ids excerpt\n"
                      "#\tcomment\n"
                      "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                      "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
                      "\t\t1002 0e3a  Radeon RX 6900 XT\n"
                      "\t7480  Navi 33 [Radeon RX 7600/7600 XT/7600M XT/7600S/7700S / PRO W7600]\n"
                      "8086  Intel Corporation\n"
                      "\t4680  AlderLake-S GT1\n"
                      "10de  NVIDIA Corporation\n"
                      "\t2684  AD102 [GeForce RTX 4090]\n"
                      "C 00  Unclassified device\n"
                      "\t00  Non-VGA unclassified device\n";

TEST(Sampler, GpuFromDrmCards)
{
    const std::uint64_t GiB = 1ULL << 30;
    struct Case {
        const char* what;
        std::vector<Card> cards;
        std::optional<std::string> name;
        std::optional<float> gpu;
        std::optional<std::uint64_t> vram_used;
        std::optional<std::uint64_t> vram_total;
        std::optional<float> gpu_temp;
    } cases[] = {
        {"an amdgpu card",
         {{0, "0x1002", "0x73bf", 16 * GiB, 3 * GiB, 37, 58000}},
         "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
         37.0F,
         3 * GiB,
         16 * GiB,
         58.0F},
        {"the larger of two",
         {{0, "0x1002", "0x7480", 8 * GiB, 1 * GiB, 5, 40000}, {1, "0x1002", "0x73bf", 16 * GiB, 2 * GiB, 90, 71000}},
         "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
         90.0F,
         2 * GiB,
         16 * GiB,
         71.0F},
        {"the first on a tie",
         {{0, "0x1002", "0x7480", 8 * GiB, 1 * GiB, 5, 40000}, {1, "0x1002", "0x73bf", 8 * GiB, 2 * GiB, 90, 71000}},
         "Advanced Micro Devices, Inc. [AMD/ATI] Navi 33 [Radeon RX 7600/7600 XT/7600M XT/7600S/7700S / PRO W7600]",
         5.0F,
         1 * GiB,
         8 * GiB,
         40.0F},
        {"an Intel-only PC",
         {{0, "0x8086", "0x4680", {}, {}, {}, {}}},
         "Intel Corporation AlderLake-S GT1",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"a frame buffer without PCI device is never chosen",
         {{0, "", "", 64 * GiB, 1, 50, 50000}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"a device not in the ID list",
         {{0, "0x1002", "0xffff", 4 * GiB, 0, 0, 200000}},
         std::nullopt,
         0.0F,
         0,
         4 * GiB,
         std::nullopt},
        {"absurd readings",
         {{0, "0x1002", "0x73bf", 4 * GiB, {}, 250, 4000}},
         "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
         100.0F,
         std::nullopt,
         4 * GiB,
         std::nullopt},
        {"no card", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.root.write("/usr/share/misc/pci.ids", PCI_IDS);
        for (const auto& card : c.cards) {
            write_card(rig.root, card);
        }
        rig.start();
        auto s = rig.next();
        EXPECT_EQ(s.gpu_name, c.name);
        EXPECT_EQ(s.gpu, c.gpu);
        EXPECT_EQ(s.vram_used, c.vram_used);
        EXPECT_EQ(s.vram_total, c.vram_total);
        EXPECT_EQ(s.gpu_temp, c.gpu_temp);
        json support = sensor_support_of(s);
        EXPECT_EQ(support["gpu"].get<bool>(), c.gpu.has_value());
        EXPECT_EQ(support["vram"].get<bool>(), c.vram_used.has_value());
        EXPECT_EQ(support["gpu_temp"].get<bool>(), c.gpu_temp.has_value());
    }
}

TEST(Sampler, GpuLoadFollowsTheCard)
{
    Rig rig;
    write_card(rig.root, {0, "0x1002", "0x73bf", 1000, 10, 20, 50000});
    rig.start();
    EXPECT_EQ(rig.next().gpu, 20.0F);
    write_card(rig.root, {0, "0x1002", "0x73bf", 1000, 500, 95, 80000});
    auto s = rig.next();
    EXPECT_EQ(s.gpu, 95.0F);
    EXPECT_EQ(s.vram_used, 500U);
    EXPECT_EQ(s.gpu_temp, 80.0F);
}

// Sets or clears the stand-in library's answers for one test.
class NvmlEnv {
public:
    NvmlEnv(const char* init, const char* temp, const char* util, const char* mem, const char* name)
        : m_init("FAKE_NVML_INIT", init), m_device("FAKE_NVML_DEVICE", nullptr), m_temp("FAKE_NVML_TEMP", temp),
          m_util("FAKE_NVML_UTIL", util), m_mem("FAKE_NVML_MEM", mem), m_name("FAKE_NVML_NAME", name)
    {}

private:
    testing::ScopedEnv m_init, m_device, m_temp, m_util, m_mem, m_name;
};

TEST(Sampler, NvidiaLibrary)
{
    struct Case {
        const char* what;
        bool amd_card;
        const char* init;
        const char* temp;
        const char* util;
        const char* mem;
        const char* name;
        std::optional<float> gpu;
        std::optional<std::uint64_t> vram_used;
        std::optional<std::uint64_t> vram_total;
        std::optional<float> gpu_temp;
        std::optional<std::string> gpu_name;
    } cases[] = {
        {"fills a PC without a DRM reading", false, nullptr, "67", "44", "8000,3000", "NVIDIA GeForce RTX 4090", 44.0F,
         3000, 8000, 67.0F, "NVIDIA GeForce RTX 4090"},
        {"its temperature wins, the rest only fills what is absent", true, nullptr, "77", "44", "8000,3000",
         "NVIDIA GeForce RTX 4090", 30.0F, 200, 1000, 77.0F,
         "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
        {"a failing temperature keeps the card's", true, nullptr, nullptr, "44", "8000,3000", nullptr, 30.0F, 200, 1000,
         50.0F, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
        {"a name that is not UTF-8 is left out", false, nullptr, "60", "1", "10,5", "GeForce \xff", 1.0F, 5, 10, 60.0F,
         std::nullopt},
        {"each failing call leaves its field null", false, nullptr, nullptr, "12", nullptr, nullptr, 12.0F,
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"initialisation failing", false, "fail", "67", "44", "8000,3000", "NVIDIA", std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NvmlEnv env(c.init, c.temp, c.util, c.mem, c.name);
        Rig rig;
        rig.root.write("/usr/share/misc/pci.ids", PCI_IDS);
        if (c.amd_card) {
            write_card(rig.root, {0, "0x1002", "0x73bf", 1000, 200, 30, 50000});
        }
        rig.start(FAKE_NVML_PATH);
        auto s = rig.next();
        EXPECT_EQ(s.gpu, c.gpu);
        EXPECT_EQ(s.vram_used, c.vram_used);
        EXPECT_EQ(s.vram_total, c.vram_total);
        EXPECT_EQ(s.gpu_temp, c.gpu_temp);
        EXPECT_EQ(s.gpu_name, c.gpu_name);
    }
}

TEST(Sampler, NvidiaLibraryMissingOrWithoutADevice)
{
    NvmlEnv env(nullptr, "67", "44", "8000,3000", "NVIDIA");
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
        testing::ScopedEnv no_device("FAKE_NVML_DEVICE", "fail");
        Rig rig;
        rig.start(FAKE_NVML_PATH);
        EXPECT_TRUE(rig.sampler->has_nvml());
        auto s = rig.next();
        EXPECT_FALSE(s.gpu_temp);
        EXPECT_FALSE(s.gpu);
        EXPECT_FALSE(s.vram_total);
    }
}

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
    EXPECT_EQ(s.procs[0].mem, 1000U * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    for (unsigned k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(s.procs[k + 1].name, "busy" + std::to_string(11 - k));
        EXPECT_FLOAT_EQ(s.procs[k + 1].cpu, static_cast<float>(12 - k));
    }
    json j = to_json(s);
    EXPECT_EQ(j["procs"][1]["pid"], 111);

    // A watched process among the busiest is listed once.
    rig.root.cpu_stat(400, 400, 1400, 0, 4);
    rig.root.process(10, "obs", 100, 1000, "/usr/bin/obs");
    s = rig.next(1.0, true, {"obs"});
    EXPECT_EQ(s.procs.size(), 8U);
    EXPECT_EQ(s.procs[0].name, "obs");
    EXPECT_FLOAT_EQ(s.procs[0].cpu, 25.0F);
}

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

TEST(Sampler, HostileFilesGiveNullsNeverACrash)
{
    const std::string garbage[] = {
        "",       "\n", "-1\n", "nan\n", "1e999\n", "99999999999999999999999999\n", std::string("\0\0\xff\xfe", 4),
        "12abc\n"};
    for (const auto& g : garbage) {
        SCOPED_TRACE(::testing::PrintToString(g));
        Rig rig;
        rig.root.write("/proc/stat", g);
        rig.root.write("/proc/meminfo", g);
        rig.root.write("/proc/net/dev", "h1\nh2\n  eth0: " + g);
        rig.root.write("/proc/diskstats", "254 0 vda " + g);
        rig.root.mkdir("/sys/block/vda/device");
        write_hwmon(rig.root, 0, {"coretemp", "Package id 0", g});
        write_zone(rig.root, 0, "acpitz", g);
        write_card(rig.root, {0, "0x1002", "0x73bf", {}, {}, {}, {}});
        for (const char* f : {"mem_info_vram_total", "mem_info_vram_used", "gpu_busy_percent"}) {
            rig.root.write(std::string("/sys/class/drm/card0/device/") + f, g);
        }
        rig.root.write("/sys/class/drm/card0/device/hwmon/hwmon1/temp1_input", g);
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
        EXPECT_EQ(s.ram_total, 0U);
        EXPECT_NO_THROW((void)j.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

TEST(Sampler, CountersNearTheTopOfTheRange)
{
    Rig rig;
    const std::uint64_t top = 18446744073709551615ULL;
    rig.root.write("/proc/net/dev", net_dev({{"eth0", top - 10, top}}));
    rig.root.mkdir("/sys/block/vda/device");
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
