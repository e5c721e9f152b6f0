#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/shell/shell.h"

namespace vantore {

// An icon as StatusNotifierItem hosts take it: ARGB32, network byte order.
struct TrayIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// RGBA rows (any stride) to the tray's ARGB32 layout.
TrayIcon tray_icon_from_rgba(int width, int height, int stride, int channels, const std::uint8_t* pixels);

// The tray icon: a StatusNotifierItem on the session bus with a dbusmenu
// menu. A left click (Activate) calls `activate`; the host opens the menu on
// a right click by itself; choosing an item calls `menu` with its id. Lives
// on the main thread; the item is registered again whenever a watcher
// appears, and `host_changed` says when there is none to show it.
class SniTray {
public:
    struct Options {
        std::string id;
        std::string title;
        std::vector<TrayMenuItem> items;
        TrayIcon icon;
        std::function<void()> activate;
        std::function<void(std::string)> menu;
        // Whether a tray host (the StatusNotifierWatcher) is on the bus: told
        // once the bus has answered, then at every change.
        std::function<void(bool)> host_changed;
    };

    static Result<std::unique_ptr<SniTray>> create(Options options);
    ~SniTray();
    SniTray(const SniTray&) = delete;
    SniTray& operator=(const SniTray&) = delete;

    struct Impl;

private:
    explicit SniTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vantore
