#pragma once

// The web view is a module of its own (vantore-web-view.so beside the
// program), loaded when the first window opens: a program that stays in the
// tray never maps the web engine and the thirty-odd MiB of libraries it
// brings. Only GTK and the program's own types cross this line, and the
// module is never unloaded.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "platform/shell/assets.h"

namespace vantore {

// One page call's promise. Answered once, on the main thread; the last
// reference may go on any thread, and a promise never answered is then
// refused.
class PageReply {
public:
    virtual ~PageReply() = default;
    // `text`: the reply's JSON text when `ok`, else the refusal's text.
    virtual void answer(bool ok, const std::string& text) = 0;
    // Says yes to the page's "ready".
    virtual void acknowledge() = 0;
};

// What the web view needs of the shell. Every call comes on the main thread.
struct WebEngineSetup {
    // Runs in the top frame of every page before the page's own scripts.
    std::string bridge_script;
    // A POST to this address of the app scheme is a message of the bridge;
    // its text is the request header `bridge_header`, read up to
    // `max_message_bytes`. The body is never read.
    std::string bridge_uri;
    std::string bridge_header;
    std::size_t max_message_bytes = 0;
    // Accept WebKit's automation session (WebDriver tests).
    bool automation = false;
    // The custom schemes; each answers at once.
    std::function<SchemeResponse(std::string_view uri)> app_request;
    std::function<SchemeResponse(std::string_view uri)> stage_request;
    // A message of the bridge: the address of the page that sent it, its
    // text (none when the request has none or it is too long to read) and
    // its promise.
    std::function<void(std::string_view page_uri, std::optional<std::string> text, std::shared_ptr<PageReply> reply)>
        message;
    // A new document began to load; it has no listeners yet.
    std::function<void()> load_started;
    // The page (or the WebDriver) closed the view.
    std::function<void()> view_closed;
    // The WebDriver wants the window: show it, building it when there is none.
    std::function<void()> show_window;
};

// The program's web context and its one view.
class WebEngine {
public:
    virtual ~WebEngine() = default;
    // A new view carrying the bridge. It is the engine's view until its
    // widget is destroyed.
    virtual GtkWidget* create_view() = 0;
    // Does nothing when there is no view.
    virtual void load(const std::string& uri) = 0;
};

// The module's one entry point, looked up by name.
inline constexpr const char* WEB_ENGINE_ENTRY = "vantore_make_web_engine";
using MakeWebEngine = WebEngine* (*)(WebEngineSetup* setup);
inline constexpr const char* WEB_VIEW_MODULE_FILE = "vantore-web-view.so";

}  // namespace vantore
