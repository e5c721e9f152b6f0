#pragma once

// What the capture studio can capture: microphones (the sound server's
// inputs that are not monitors), cameras (V4L2 capture devices) and the X
// screen's monitors. Every lister blocks; the bounded listing runs each on a
// thread of its own and gives up on one that hangs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/timers.h"

namespace vantore {

// One capture device: the name people pick it by and what opens it.
struct CaptureDevice {
    std::string name;  // a microphone's description, a camera's card name
    std::string device;  // the sound server's source name, a camera's /dev path
    bool operator==(const CaptureDevice&) const = default;
};

// One monitor of the X screen.
struct Display {
    std::uint32_t index = 0;  // in the server's monitor order, from 0
    std::string name;  // "Screen 1" for index 0
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x = 0;  // offset on the X screen
    std::int32_t y = 0;
    bool operator==(const Display&) const = default;
};

struct CaptureDevices {
    std::vector<std::string> mics;  // each name once, in the listers' order
    std::vector<std::string> cameras;
    std::vector<Display> displays;
};

// The most a bounded listing waits for one lister.
inline constexpr std::chrono::seconds CAPTURE_LIST_LIMIT{5};

// The sound server's inputs that only mirror an output are left out. An
// input without a description goes by its name. `address` empty: the usual
// look-up (PULSE_SERVER first). Never waits longer than CAPTURE_LIST_LIMIT;
// empty when there is no server.
std::vector<CaptureDevice> list_mic_devices(const std::string& address = {});

// The video4linux devices "videoN" in `dev_dir` (by number) that capture
// video, by their card name.
std::vector<CaptureDevice> list_camera_devices(const std::filesystem::path& dev_dir = "/dev");

// The monitors of the X display `display_name` (empty: DISPLAY) as RandR
// reports them; empty when the display can't be opened or has no RandR 1.5.
std::vector<Display> list_displays(const std::string& display_name = {});

// The listers a listing runs; tests put their own in.
struct CaptureListers {
    std::function<std::vector<CaptureDevice>()> mics = [] { return list_mic_devices(); };
    std::function<std::vector<CaptureDevice>()> cameras = [] { return list_camera_devices(); };
    std::function<std::vector<Display>()> displays = [] { return list_displays(); };
};

// Runs the three listers at once and answers when all three have, or when
// `deadline` passes on `timers`: a lister still running then counts as an
// empty list (it ends on its own later). Names are listed once each.
CaptureDevices list_capture_devices(const CaptureListers& listers, TimerSource& timers,
                                    TimerSource::time_point deadline);
CaptureDevices list_capture_devices(const CaptureListers& listers, TimerSource& timers);

// The displays alone, bounded the same way.
std::vector<Display> list_displays_bounded(const std::function<std::vector<Display>()>& lister, TimerSource& timers,
                                           TimerSource::time_point deadline);
std::vector<Display> list_displays_bounded(const std::function<std::vector<Display>()>& lister, TimerSource& timers);

// The names of `devices`, each once, in order.
std::vector<std::string> device_names(const std::vector<CaptureDevice>& devices);

// The first device named `name` exactly; empty when none is.
std::string device_named(const std::vector<CaptureDevice>& devices, const std::string& name);

}  // namespace vantore
