#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/shell/assets.h"
#include "platform/shell/page_bridge.h"

namespace vantore {

struct TrayMenuItem {
    std::string id;
    std::string label;
};

struct ShellConfig {
    std::string app_id;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::string start_page;  // an address of the app scheme
    std::string content_security_policy;
    std::string tray_tooltip;
    std::vector<TrayMenuItem> tray_menu;
    bool start_minimized = false;  // tray only, no window, at the first start
    // Accept WebKit's automation session (WebDriver tests).
    bool automation = false;
};

// Answers the page's promise once: `ok` with JSON text, else the error's
// sentence with its code and field (empty when it has none).
using ReplySink = std::function<void(bool ok, std::string text, std::string code, std::string field)>;

// What the window's close button leads to.
enum class CloseAction {
    HideToTray,  // the window goes, the program stays in the tray
    Exit,  // the handler has asked the shell to exit
    Minimize,  // no tray shows the program: the window is minimised instead
};

struct ShellHandlers {
    // Runs once in the first instance when the event loop is ready; an error
    // ends the program before any window or tray icon is shown.
    std::function<Result<void>()> setup;
    // A call of the main window's page; must answer through the sink.
    std::function<void(PageCall call, ReplySink reply)> command;
    // The `stage` scheme; must answer at once.
    std::function<SchemeResponse(std::string_view uri)> stage;
    std::function<CloseAction()> close_requested;
    std::function<void(std::string_view id)> tray_menu;
    // After the event loop has ended for good, in the first instance only.
    std::function<void()> final_exit;
};

// What the event bridge needs of the shell; callable from any thread.
class ShellEvents {
public:
    virtual ~ShellEvents() = default;
    // Sends an event to the main window's page; queued until the page says
    // it is ready, dropped when there is no window.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Whether the main window has the focus; none when there is no window.
    virtual std::optional<bool> main_window_focused() const = 0;
    // A desktop notification; failures are ignored.
    virtual void show_toast(std::string title, std::string body) = 0;
};

// The desktop shell. One per process.
class Shell : public ShellEvents {
public:
    static std::unique_ptr<Shell> create(ShellConfig config, ShellHandlers handlers);

    // Runs the event loop on the calling thread (the main thread) until an
    // exit with a code; a second start hands over to the running instance
    // and returns 0. Returns the exit code.
    virtual int run(const char* program_name) = 0;
    // Shows, restores and focuses the main window, building it when there is
    // none. Any thread.
    virtual void focus_main_window() = 0;
    // Hides the main window, keeping it and its page; at once on the main
    // thread, else as soon as the main loop runs. Any thread.
    virtual void hide_main_window() = 0;
    // Ends the event loop with `code`. Any thread.
    virtual void exit(int code) = 0;
    // Whether the desktop shows tray icons (a StatusNotifierWatcher is on the
    // session bus); none until the bus has answered. Any thread.
    virtual std::optional<bool> tray_shown() const = 0;
};

}  // namespace vantore
