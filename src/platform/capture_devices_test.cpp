/*
 * Checks the bounded listing with listers held at a gate and a clock moved by hand, so that the
 * bound passes without five seconds of real waiting. The listing runs on a second thread while the
 * test moves the clock to just before the bound and then onto it. Further tests cover repeated
 * names, and the real listers when there is no server, display or device to answer.
 */
#include "platform/capture_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "testing/gate.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;

// Made afresh for each call: a lister left hanging may still return one
// while the test program exits.
std::vector<CaptureDevice> mics()
{
    return {{"Desk Mic", "alsa_input.desk"}, {"Headset", "bluez_input.headset"}};
}
std::vector<CaptureDevice> cameras()
{
    return {{"Cam Link", "/dev/video0"}};
}
std::vector<Display> displays()
{
    return {{0, "Screen 1", 1920, 1080, 0, 0}, {1, "Screen 2", 1280, 1024, 1920, 0}};
}

// Each flag holds that lister at the gate; the name becomes the last part of the test's name.
struct HangCase {
    const char* name;
    bool mics;
    bool cameras;
    bool displays;
};

class HangingListerTest : public ::testing::TestWithParam<HangCase> {};

// A lister that hangs holds back only its own list, and only until the bound
// passes; listers that answer are never made to wait for the bound.
TEST_P(HangingListerTest, AnswersOnceTheBoundPassesWithTheHungListEmpty)
{
    const auto& c = GetParam();
    // Shared, because held lister threads are still using the gate after the listing has given up
    // and may outlast the test body.
    auto gate = std::make_shared<testing::Gate>();
    auto hung = std::make_shared<std::atomic<int>>(0);
    auto hold = [gate, hung] {
        ++*hung;
        gate->pass();
    };
    CaptureListers listers;
    // Captured by value for the same reason: c is a reference, but the lambda stores a copy of the
    // case, so a late lister reads nothing from this stack.
    listers.mics = [=] {
        if (c.mics) {
            hold();
        }
        return mics();
    };
    listers.cameras = [=] {
        if (c.cameras) {
            hold();
        }
        return cameras();
    };
    listers.displays = [=] {
        if (c.displays) {
            hold();
        }
        return displays();
    };
    const int hanging = int(c.mics) + int(c.cameras) + int(c.displays);

    ManualTimerSource timers;
    // Fixed before the thread starts, so moving the clock later can't shift the bound.
    auto deadline = timers.now() + CAPTURE_LIST_LIMIT;
    std::atomic<bool> answered{false};
    CaptureDevices got;
    std::thread caller([&] {
        // The result is a plain variable: it is written before the flag is set and read only after
        // join().
        got = list_capture_devices(listers, timers, deadline);
        answered = true;
    });
    if (hanging > 0) {
        // The clock stands still until the gated listers are really being held, so the bound
        // passes on listers that hang and not on ones yet to start.
        ASSERT_TRUE(testing::wait_until([&] { return hung->load() == hanging; }));
        // At 4.999 s the listing must still wait; 300 ms of real time gives it about a dozen of
        // its 25 ms looks at the clock. The last millisecond lands exactly on the deadline, which
        // already counts as passed.
        timers.advance(CAPTURE_LIST_LIMIT - 1ms);
        EXPECT_FALSE(testing::wait_until([&] { return answered.load(); }, 300ms));
        timers.advance(1ms);
    }
    // With no lister hanging the clock hasn't moved at all, so the answer can't have come from the
    // bound.
    EXPECT_TRUE(testing::wait_until([&] { return answered.load(); }));
    caller.join();
    // Opened only once the listing has returned, so no released lister can have supplied the
    // answer. The held threads can then finish.
    gate->open();

    EXPECT_EQ(got.mics, (c.mics ? std::vector<std::string>{} : std::vector<std::string>{"Desk Mic", "Headset"}));
    EXPECT_EQ(got.cameras, (c.cameras ? std::vector<std::string>{} : std::vector<std::string>{"Cam Link"}));
    EXPECT_EQ(got.displays, (c.displays ? std::vector<Display>{} : displays()));
}

// The "all" case also shows that the bound is shared: the clock advances by one limit in total,
// and three hung listers still get their answer.
INSTANTIATE_TEST_SUITE_P(Listers, HangingListerTest,
                         ::testing::Values(HangCase{"none", false, false, false}, HangCase{"mics", true, false, false},
                                           HangCase{"cameras", false, true, false},
                                           HangCase{"displays", false, false, true}, HangCase{"all", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedDisplays, AHungDisplayListerGivesNoDisplaysAtTheBound)
{
    auto gate = std::make_shared<testing::Gate>();
    ManualTimerSource timers;
    auto deadline = timers.now() + CAPTURE_LIST_LIMIT;
    std::atomic<bool> answered{false};
    // Starts filled, so finding it empty at the end proves that the listing assigned an empty
    // result.
    std::vector<Display> got = displays();
    std::thread caller([&] {
        got = list_displays_bounded(
            [gate] {
                gate->pass();
                return displays();
            },
            timers, deadline);
        answered = true;
    });
    // There is no need to wait for the lister to reach the gate: it can't answer while the gate is
    // shut, so the outcome is the same whenever the bound passes.
    timers.advance(CAPTURE_LIST_LIMIT);
    EXPECT_TRUE(testing::wait_until([&] { return answered.load(); }));
    caller.join();
    gate->open();
    EXPECT_TRUE(got.empty());

    // One that answers is taken as it is, with no time passing.
    EXPECT_EQ(list_displays_bounded(displays, timers), displays());
}

TEST(DeviceNames, EachNameOnceAndTheFirstDeviceOfANameOpens)
{
    // "usb mic" differs from "USB Mic" only in case and counts as a name of its own. Device "c"
    // repeats the name of "a" and can't be reached by it.
    std::vector<CaptureDevice> devices{{"USB Mic", "a"}, {"Line In", "b"}, {"USB Mic", "c"}, {"usb mic", "d"}};
    EXPECT_EQ(device_names(devices), (std::vector<std::string>{"USB Mic", "Line In", "usb mic"}));
    EXPECT_EQ(device_named(devices, "USB Mic"), "a");
    EXPECT_EQ(device_named(devices, "usb mic"), "d");
    EXPECT_EQ(device_named(devices, "Nothing"), "");

    ManualTimerSource timers;
    CaptureListers listers;
    listers.mics = [devices] { return devices; };
    listers.cameras = [] { return std::vector<CaptureDevice>{{"Cam", "/dev/video2"}, {"Cam", "/dev/video4"}}; };
    listers.displays = [] { return std::vector<Display>{}; };
    // The manual clock never moves here, so the call returns only because all three listers
    // answer.
    auto got = list_capture_devices(listers, timers);
    EXPECT_EQ(got.mics, device_names(devices));
    EXPECT_EQ(got.cameras, std::vector<std::string>{"Cam"});
}

// Without the peers they read, the real listers answer at once with nothing.
TEST(RealListers, NoServerNoDisplayNoCameraGiveEmptyLists)
{
    testing::TempDir dir;
    auto started = std::chrono::steady_clock::now();
    // An explicit address keeps the look-up away from a sound server that may be running on this
    // machine.
    EXPECT_TRUE(list_mic_devices("unix:" + (dir / "no-such-socket").string()).empty());
    EXPECT_TRUE(list_displays("unix:" + (dir / "no-such-display").string()).empty());
    EXPECT_TRUE(list_displays(":65000").empty());
    // Measured in real time, as the microphone lister keeps its own steady-clock deadline. Staying
    // below the limit shows that it gave up on the failed connection and not on the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, CAPTURE_LIST_LIMIT);

    // Files named like video devices that are not devices are no cameras.
    for (const char* name : {"video0", "video1", "video12", "videoX", "video"}) {
        // The three numbered files pass the name filter and fail only when asked for their
        // capabilities; "videoX" and "video" are already dropped by name.
        std::ofstream(dir / name) << "not a device";
    }
    EXPECT_TRUE(list_camera_devices(dir.path()).empty());
    EXPECT_TRUE(list_camera_devices(dir / "missing").empty());
}

}  // namespace
}  // namespace vantore
