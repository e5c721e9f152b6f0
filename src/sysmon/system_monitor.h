#pragma once

// The PC monitor as the rest of the program sees it: the newest sample, which
// sensors the PC offers, which programs it watches, how many System pages are
// on screen, the stored history and the sampler task.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/event_bus.h"
#include "core/result.h"

namespace vantore {

class Store;

class SystemMonitor {
public:
    virtual ~SystemMonitor() = default;

    // "obs64.exe", "obs32.exe" and Linux's "obs".
    static std::vector<std::string> default_watched();

    // SystemSample; every value null until the first reading.
    virtual nlohmann::json latest_sample() const = 0;
    // {gpu, vram, cpu_temp, gpu_temp, disk}: which readings this PC offers;
    // {} until the first sample.
    virtual nlohmann::json sensor_support() const = 0;
    // The programs whose processes the monitor always reports.
    virtual std::vector<std::string> watched() const = 0;
    // Replaces them (lower-case executable names); the launcher fills them.
    virtual void set_watched(std::vector<std::string> names) = 0;
    // The report of the busiest processes; blocks (two scans apart), so
    // callers on the runtime run it on the blocking pool.
    virtual Result<nlohmann::json> top_processes() = 0;

    // {live, minutes, hours, max_hours}: the recent samples and the
    // per-minute rows of the last `hours` hours (absent or 0: 1, at most 24),
    // or the store's error text. One read of the database.
    virtual tl::expected<nlohmann::json, std::string> sys_history(std::optional<std::uint32_t> hours,
                                                                  Store& store) const = 0;

    // The sampler task: a sample every second while a System page is
    // visible, else every 5 seconds, until the runtime drops it.
    virtual boost::asio::awaitable<void> run_sampler() = 0;

    // A System page came (true) or went (false); never below 0. Replies
    // {"ok": true}.
    nlohmann::json sys_visible(bool on)
    {
        if (on) {
            visible_views.fetch_add(1);
        } else {
            std::uint32_t current = visible_views.load();
            while (current > 0 && !visible_views.compare_exchange_weak(current, current - 1)) {}
        }
        return nlohmann::json{{"ok", true}};
    }

    // System pages on screen; above 0 the sampler takes a sample every second.
    std::atomic<std::uint32_t> visible_views{0};
};

// The monitor of this PC, reading /proc and /sys under `root` ("/" in the
// program), publishing on `events` and keeping its per-minute rows in `db`.
std::shared_ptr<SystemMonitor> create_system_monitor(EventBus events, std::shared_ptr<Store> db,
                                                     std::vector<std::string> watched,
                                                     std::filesystem::path root = "/");

}  // namespace vantore
