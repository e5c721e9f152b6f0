#pragma once

// The ffmpeg capture studio as the rest of the program sees it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/event_bus.h"
#include "core/result.h"
#include "core/timers.h"
#include "platform/desktop_audio.h"
#include "studio/studio_pipeline.h"

namespace vantore {

// Going live refused: no destination can go live, or somebody else already
// streams into the relay's ingest.
inline constexpr std::string_view STUDIO_NO_PLATFORM = "studio.no_platform";
inline constexpr std::string_view STUDIO_INGEST_BUSY = "studio.ingest_busy";

class CaptureStudio {
public:
    virtual ~CaptureStudio() = default;
    // Starting or live.
    virtual bool is_live() const = 0;
    // Ends capture and output; harmless when nothing runs. Publishes "off".
    virtual void shutdown() = 0;
    // The stored studio settings (the setting `studio`), normalised, with
    // their defaults when there are none.
    virtual nlohmann::json load_settings() const = 0;
    // The status as published with "studio.status".
    virtual nlohmann::json status() const = 0;
    // Goes live without OBS with these settings (stored first, normalised).
    virtual boost::asio::awaitable<Result<void>> start(nlohmann::json settings) = 0;
};

class Store;

// Where the studio publishes: the relay's ingest.
// Starts the desktop audio of one attempt on a thread of its own, which
// reports on the link and writes until `stop` is set or a write fails; false
// when it could not start.
using LoopbackStarter =
    std::function<bool(std::shared_ptr<LoopbackLink> link, std::shared_ptr<std::atomic<bool>> stop)>;

struct StudioIngest {
    std::string url;  // rtmp://127.0.0.1:19350/live/<key>
    std::string host_port;  // 127.0.0.1:19350
    std::string key;
};

// What the studio is built from. The program wires the relay's steps of
// going live, the relay's ffmpeg helpers and the machine's device listers;
// tests hand in their own.
struct StudioParts {
    EventBus events;
    std::shared_ptr<Store> db;
    std::shared_ptr<TimerSource> timers = TimerSource::steady();

    // Going live through the relay: a destination is ready (else fails with
    // STUDIO_NO_PLATFORM), then the relay is made ready to receive (else
    // STUDIO_INGEST_BUSY, or the store's sentence).
    std::function<boost::asio::awaitable<Result<void>>()> need_platform;
    std::function<boost::asio::awaitable<Result<void>>()> prepare_relay;
    std::function<StudioIngest()> ingest;

    // ffmpeg: the program and the H.264 encoder (probed once).
    std::function<std::string()> ffmpeg_path;
    std::function<std::string()> encoder;

    // The machine: the X display grabbed, its monitors, the PulseAudio source
    // of a microphone's description and the device of a camera's card name
    // (empty when none has it), and the camera's input options.
    std::string x_display;
    std::function<std::vector<Display>()> list_displays;
    std::function<std::string(const std::string&)> mic_source;
    std::function<std::string(const std::string&)> camera_device;
    std::function<std::vector<std::string>(const std::string&)> camera_input = v4l2_camera_input;
    // Starts desktop audio for one attempt; none: no desktop audio.
    LoopbackStarter start_loopback;

    // How long an attempt waits for the loopback's format.
    std::chrono::milliseconds loopback_limit{5000};
    // An attempt that ends within this, before going live, tries the next
    // way of grabbing the screen.
    std::chrono::seconds quick_failure{7};
};

std::shared_ptr<CaptureStudio> create_capture_studio(StudioParts parts);

}  // namespace vantore
