// The sampler's temperatures reach the notification rules: a fixture PC whose
// CPU package and GPU heat up raises the two warnings after the hold time.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notify/notifier.h"
#include "notify/rules.h"
#include "store/store.h"
#include "sysmon/fixture_test_support.h"
#include "sysmon/sampled_monitor.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using sysmon_test::FakeRoot;

// Time is moved by hand, so the hold time passes without real waiting. A reading goes from the
// fixture's files through the sampler and the monitor onto the bus and from there to the rules; a
// warning comes back over the same bus.
TEST(TemperatureWarnings, HotCpuAndGpuRaiseWarningsAfterTheHoldTime)
{
    FakeRoot root;
    root.cpu_stat(100, 100, 800, 0, 4);
    root.meminfo(16'000'000, 8'000'000);
    auto set_temps = [&](int cpu, int gpu) {
        root.write("/sys/class/hwmon/hwmon0/name", "coretemp\n");
        root.write("/sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
        // The kernel's hwmon files hold thousandths of a degree, so 97 is written as 97000.
        root.write("/sys/class/hwmon/hwmon0/temp1_input", std::to_string(cpu * 1000) + "\n");
        root.write("/sys/class/drm/card0/device/vendor", "0x1002\n");
        root.write("/sys/class/drm/card0/device/device", "0x73bf\n");
        root.write("/sys/class/drm/card0/device/mem_info_vram_total", "1000\n");
        root.write("/sys/class/drm/card0/device/hwmon/hwmon1/temp1_input", std::to_string(gpu * 1000) + "\n");
    };
    set_temps(60, 55);

    testing::TempDir dir;
    auto store = *Store::open_in(dir.path());
    auto clock = std::make_shared<ManualClock>(1'700'000'000.0);
    EventBus bus = EventBus::create();
    // Two subscriptions, because `step` and `raised` each drain their own. With a shared one,
    // `step` would swallow the notifications before `raised` could see them.
    EventReceiver samples = bus.subscribe();
    EventReceiver notifications = bus.subscribe();
    auto notifier = std::make_shared<Notifier>(store, bus, clock);
    NotificationRules rules(notifier, clock);
    SampledSystemMonitor monitor(SampledSystemMonitor::default_watched(), clock);
    // The sampler reads this through a reference, so it must be declared before `sampler` and
    // outlive it.
    double mono = 0.0;
    SamplerOptions options;
    options.root = root.path();
    options.nvml_library = "";
    options.clock = clock;
    options.monotonic = [&] { return mono; };
    Sampler sampler(options);
    MinuteState minute{minute_of(clock->now()), {}};

    // Five-second samples; the rules take each `system.sample` as the task would.
    auto step = [&] {
        // Both clocks move together and before the sampling, so sample n is taken n * 5 s after
        // the start.
        mono += 5.0;
        clock->advance(5.0);
        monitor.record(sampler.sample(false, {}), bus, store.get(), minute);
        while (true) {
            auto got = samples.try_recv();
            auto* e = std::get_if<EventPtr>(&got);
            if (e == nullptr) {
                break;
            }
            if ((*e)->kind == "system.sample") {
                rules.handle(**e);
            }
        }
    };
    auto raised = [&] {
        std::vector<std::string> titles;
        while (true) {
            auto got = notifications.try_recv();
            auto* e = std::get_if<EventPtr>(&got);
            if (e == nullptr) {
                return titles;
            }
            if ((*e)->kind == "notification") {
                EXPECT_EQ((*e)->data["category"], "system");
                EXPECT_EQ((*e)->data["priority"], "high");
                titles.push_back((*e)->data["title"].get<std::string>());
            }
        }
    };

    step();  // sample 1 reads the sensors: 60 °C and 55 °C
    EXPECT_TRUE(raised().empty());
    set_temps(97, 92);
    // The GPU is read every sample, the CPU sensors again on sample 7; the
    // default hold time is 20 s.
    std::vector<std::string> seen;
    for (int n = 2; n <= 12; ++n) {
        step();
        for (auto& t : raised()) {
            // The sample number goes into the text, so that one comparison checks when, in what
            // order and how often the warnings came.
            seen.push_back(std::to_string(n) + ": " + t);
        }
    }
    // The GPU is first read hot on sample 2, at 10 s, and 20 s later is sample 6. The CPU is still
    // known as 60 °C until sample 7, at 35 s, so its hold time ends on sample 11, at 55 s.
    EXPECT_EQ(seen, (std::vector<std::string>{"6: GPU temperature at 92°C", "11: CPU temperature at 97°C"}));
    EXPECT_EQ(monitor.latest().cpu_temp, 97.0F);

    // Cooled down: nothing more.
    set_temps(50, 45);
    // Notifications pile up in their receiver during these 18 samples, so the single `raised` call
    // afterwards covers all of them.
    for (int n = 13; n <= 30; ++n) {
        step();
    }
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(monitor.latest().gpu_temp, 45.0F);
    EXPECT_EQ(monitor.latest().cpu_temp, 50.0F);
}

}  // namespace
}  // namespace vantore
