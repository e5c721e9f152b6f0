/*
 * Runs a GTK application that keeps one main window, a tray icon and a web engine loaded on demand
 * from a separate module. run() drives the life cycle: startup prepares icon, setup handler and
 * tray, activate shows the window or leaves it out, and the teardown after the loop ends in
 * final_exit. Public calls that may come from other threads reach window and page state through
 * post_to_main, or read atomics that mirror it. Page messages arrive in handle_page_message and
 * are answered through a PageReply; events travel the other way, held in a queue until the page is
 * ready and has a wait open. Toasts have their own thread, mutex and queue.
 */
#include "platform/shell/shell.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "logging/log.h"
#include "platform/glib_ptr.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/tray.h"
#include "platform/shell/web_view.h"

namespace vantore {

namespace {

constexpr std::string_view LOG_TARGET = "vantore_lib::shell";
// Must match a path in embedded::icon_files() exactly; start() fails when no entry does.
constexpr std::string_view ICON_FILE = "128x128.png";
// Events kept for a page that isn't waiting for them; as many as the bus holds.
constexpr std::size_t MAX_PENDING_EVENTS = 1024;
// Answers messages that come from a foreign page or arrive when there is no window.
constexpr std::string_view NOT_OWN_PAGE = "This page can't call VANTORE.";

// Where the web view module lies: beside the program.
std::string web_view_module_path()
{
    // The link names the running binary whatever the working directory or argv[0] is. For a
    // program at /opt/app/prog the result is /opt/app/ followed by the module's file name; when
    // the link can't be read, the bare file name is returned.
    GCharPtr program(g_file_read_link("/proc/self/exe", nullptr));
    if (!program) {
        return std::string(WEB_VIEW_MODULE_FILE);
    }
    GCharPtr dir(g_path_get_dirname(program.get()));
    GCharPtr path(g_build_filename(dir.get(), WEB_VIEW_MODULE_FILE, nullptr));
    return path.get();
}

class GtkShell final : public Shell {
public:
    // Only stores its arguments; nothing of GTK is touched before run().
    GtkShell(ShellConfig config, ShellHandlers handlers) : m_config(std::move(config)), m_handlers(std::move(handlers))
    {}

    ~GtkShell() override
    {
        // Null when run() was never called.
        if (m_app != nullptr) {
            g_object_unref(m_app);
        }
    }

    // Startup and activate fire inside g_application_run, so both handlers are connected before
    // it. A second start never gets the startup signal, which leaves m_primary false: it returns
    // GApplication's status and skips the teardown and final_exit. The first instance returns
    // m_exit_code instead, as g_application_quit carries no code.
    int run(const char* program_name) override
    {
        // GDK sets up GL when it opens the display, which maps Mesa and its
        // compiler (tens of MiB) into a program that may stay in the tray for
        // hours. The window needs none: the web view paints on the CPU (see
        // web_view_linux.cpp) and WebKit's web process keeps its own GL.
        if (g_getenv("GDK_GL") == nullptr) {
            // A value the user has set is left alone; the flag lets on_startup remove the variable
            // only when it was put in here.
            g_setenv("GDK_GL", "disable", FALSE);
            m_unset_gdk_gl = true;
        }
        m_app = gtk_application_new(m_config.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        g_signal_connect(m_app, "startup", G_CALLBACK(&GtkShell::on_startup), this);
        g_signal_connect(m_app, "activate", G_CALLBACK(&GtkShell::on_activate), this);
        // The program reads its own arguments; a second start passes none on.
        char* argv[] = {const_cast<char*>(program_name), nullptr};
        int status = g_application_run(G_APPLICATION(m_app), 1, argv);
        if (!m_primary) {
            return status;
        }
        // The tray's callbacks hold this shell and can open a window, so the tray goes before the
        // window does.
        m_tray.reset();
        if (m_window != nullptr) {
            // Fires on_destroy, which sets m_window to null and clears the page's state.
            gtk_widget_destroy(m_window);
        }
        {
            // With the flag set under the lock, show_toast can no longer queue a toast or start
            // the thread, so the join below sees the final state of m_toast_thread. Queued toasts
            // are dropped. The lock is released before the join because toast_loop needs it to
            // wake and return; a toast being sent at that moment is waited for.
            std::lock_guard lock(m_toast_mutex);
            m_toasts_stopped = true;
            m_toast_queue.clear();
        }
        m_toast_wake.notify_one();
        if (m_toast_thread.joinable()) {
            m_toast_thread.join();
        }
        // Comes after the join, since the toast thread uses libnotify until it ends.
        if (notify_is_initted()) {
            notify_uninit();
        }
        if (m_handlers.final_exit) {
            m_handlers.final_exit();
        }
        return m_exit_code;
    }

    void focus_main_window() override
    {
        post_to_main([this] { focus_now(); });
    }

    void hide_main_window() override
    {
        // Without a window this does nothing; it builds none.
        post_to_main([this] {
            if (m_window != nullptr) {
                gtk_widget_hide(m_window);
            }
        });
    }

    void exit(int code) override
    {
        // The code is stored before the quit because run() reads it once the loop is over. If
        // several exits run before that, the last one's code counts.
        post_to_main([this, code] {
            m_exit_code = code;
            g_application_quit(G_APPLICATION(m_app));
        });
    }

    void emit(std::string_view event, std::string payload_json) override
    {
        // Without a window no page hears it: the window thread sleeps on.
        if (!m_has_window.load()) {
            return;
        }
        // The name is copied because the view may not outlive the call. The lambda is mutable so
        // that its copies can be moved on into the queue. emit_now checks for the window again, as
        // it may be gone by the time this runs.
        post_to_main([this, name = std::string(event), payload = std::move(payload_json)]() mutable {
            emit_now(std::move(name), std::move(payload));
        });
    }

    std::optional<bool> tray_shown() const override
    {
        // Maps the three states: -1 gives none, 0 gives false, 1 gives true.
        int state = m_tray_host.load();
        if (state < 0) {
            return std::nullopt;
        }
        return state == 1;
    }

    std::optional<bool> main_window_focused() const override
    {
        // Without a window the answer is none rather than false, so callers can tell "not focused"
        // from "not there".
        if (!m_has_window.load()) {
            return std::nullopt;
        }
        return m_focused.load();
    }

    void show_toast(std::string title, std::string body) override
    {
        // A slow or missing notification server must not hold the window
        // thread: toasts go out one by one from a thread of their own.
        std::lock_guard lock(m_toast_mutex);
        if (m_toasts_stopped) {
            return;
        }
        // The thread starts with the first toast, so a run without toasts has none. The check is
        // made under the lock, which keeps two callers from starting it twice.
        if (!m_toast_thread.joinable()) {
            m_toast_thread = std::thread([this] { toast_loop(); });
        }
        m_toast_queue.emplace_back(std::move(title), std::move(body));
        m_toast_wake.notify_one();
    }

private:
    // GTK's own startup handling, which opens the display, has run by the time this handler is
    // called. An error from start() is printed and logged, then quits the loop with code 1;
    // m_primary is already set, so run() still goes through its teardown and calls final_exit.
    static void on_startup(GApplication* app, gpointer data)
    {
        auto* self = static_cast<GtkShell*>(data);
        self->m_primary = true;
        // GDK has read it; no child process inherits it.
        if (self->m_unset_gdk_gl) {
            g_unsetenv("GDK_GL");
        }
        // Without a code nothing ends the program: closing the last window
        // leaves it in the tray.
        g_application_hold(app);
        auto ready = self->start();
        if (!ready) {
            std::fprintf(stderr, "%s\n", ready.error().message.c_str());
            log_error(LOG_TARGET, ready.error().message);
            self->m_failed = true;
            self->m_exit_code = 1;
            g_application_quit(app);
        }
    }

    static void on_activate(GApplication*, gpointer data)
    {
        auto* self = static_cast<GtkShell*>(data);
        // An activate can still follow a failed startup; it must not bring up a window.
        if (self->m_failed) {
            return;
        }
        // Set even when no window is shown: tray_host_changed reads m_activated to decide whether
        // a missing tray calls for a window.
        bool first = !self->m_activated;
        self->m_activated = true;
        // The bus may not have answered yet. With the state at -1 nothing is shown here, and a
        // later tray_host_changed(false) opens the minimised window. If the answer "no tray" came
        // first, the state is 0 and the window is opened here.
        if (first && self->m_config.start_minimized) {
            // Without a tray the window is the only way back: it starts minimised.
            if (self->m_tray_host.load() == 0) {
                self->show_minimized();
            }
            return;
        }
        // A second start lands here too: it shows the running window.
        self->focus_now();
    }

    // Order matters: the module check and the setup handler come before the tray is created, so a
    // start that fails there leaves no icon behind. Each error returned here ends the program
    // through on_startup.
    Result<void> start()
    {
        notify_init(m_config.title.c_str());
        g_set_application_name(m_config.title.c_str());
        // load_icon hands over a reference, released by the reset below; the raw pointer must not
        // be used after that.
        GObjectPtr<GdkPixbuf> owned_icon(load_icon());
        GdkPixbuf* icon = owned_icon.get();
        if (icon == nullptr) {
            return fail("no icon");
        }
        gtk_window_set_default_icon(icon);
        TrayIcon tray_icon =
            tray_icon_from_rgba(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon), gdk_pixbuf_get_rowstride(icon),
                                gdk_pixbuf_get_n_channels(icon), gdk_pixbuf_read_pixels(icon));
        owned_icon.reset();

        // The web engine (its module, context and processes) comes with the
        // first window; a start in the tray loads none. WebDriver's session
        // needs it first.
        m_module_path = web_view_module_path();
        // The module is only looked for here and loaded later. A broken installation thus fails at
        // the start instead of when a window is first wanted, possibly hours later.
        if (g_access(m_module_path.c_str(), R_OK) != 0) {
            return fail("VANTORE's web view module is missing: " + m_module_path);
        }
        if (m_config.automation) {
            TRY(load_web_engine());
        }
        if (m_handlers.setup) {
            TRY(m_handlers.setup());
        }
        TRY_ASSIGN(m_tray, SniTray::create({
                               m_config.app_id,
                               m_config.tray_tooltip,
                               m_config.tray_menu,
                               std::move(tray_icon),
                               [this] { focus_now(); },
                               [this](std::string id) {
                                   // The handler may be unset, and calling an empty std::function
                                   // would throw.
                                   if (m_handlers.tray_menu) {
                                       m_handlers.tray_menu(id);
                                   }
                               },
                               [this](bool present) { tray_host_changed(present); },
                           }));
        return ok();
    }

    // Returns a reference the caller owns, or null when the icon isn't embedded or doesn't decode
    // as PNG.
    GdkPixbuf* load_icon()
    {
        for (const auto& file : embedded::icon_files()) {
            if (ICON_FILE != file.path) {
                continue;
            }
            GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
            GdkPixbuf* pixbuf = nullptr;
            // The loader must be closed before its pixbuf is taken: closing tells it that the data
            // is complete and reports a truncated image.
            if (loader && gdk_pixbuf_loader_write(loader.get(), file.data, file.size, nullptr) &&
                gdk_pixbuf_loader_close(loader.get(), nullptr)) {
                pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
                if (pixbuf != nullptr) {
                    // The loader owns the pixbuf and is released on return, so the caller needs a
                    // reference of its own.
                    g_object_ref(pixbuf);
                }
            }
            return pixbuf;
        }
        return nullptr;
    }

    // Does nothing once the engine exists, so each window build can call it. After a failure
    // m_engine stays empty and the next call tries again.
    Result<void> load_web_engine()
    {
        if (m_engine) {
            return ok();
        }
        // RTLD_NOW resolves functions at once, so a missing library or symbol shows up as an error
        // here and not as a crash during a later call. There is no dlclose, since the engine's
        // code lives in the module.
        void* module = dlopen(m_module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = dlerror();
            return fail("VANTORE's web view module could not be loaded: " + std::string(why != nullptr ? why : ""));
        }
        auto make = reinterpret_cast<MakeWebEngine>(dlsym(module, WEB_ENGINE_ENTRY));
        if (make == nullptr) {
            return fail("VANTORE's web view module has no entry point: " + m_module_path);
        }
        WebEngineSetup setup;
        setup.bridge_script = std::string(page_bridge_script());
        setup.bridge_uri = std::string(BRIDGE_URI);
        setup.bridge_header = std::string(BRIDGE_MESSAGE_HEADER);
        setup.max_message_bytes = MAX_PAGE_MESSAGE_BYTES;
        setup.automation = m_config.automation;
        setup.app_request = [this](std::string_view uri) {
            return app_scheme_response(uri, embedded::front_end_files(), m_config.content_security_policy);
        };
        // With no stage handler the answer is an empty 204 response that any origin may read.
        setup.stage_request = [this](std::string_view uri) {
            if (m_handlers.stage) {
                return m_handlers.stage(uri);
            }
            SchemeResponse none;
            none.status = 204;
            none.headers = {{"Access-Control-Allow-Origin", "*"}};
            return none;
        };
        // The entry for every message from a page; page_uri lets handle_page_message refuse
        // foreign ones before parsing.
        setup.message = [this](std::string_view page_uri, std::optional<std::string> text,
                               std::shared_ptr<PageReply> reply) {
            handle_page_message(page_uri, std::move(text), std::move(reply));
        };
        // A new document has no listeners until it says it is ready.
        setup.load_started = [this] { forget_page(); };
        setup.view_closed = [this] {
            // The WebDriver ends its session this way; the session is the run.
            if (m_config.automation) {
                this->exit(0);
            }
        };
        setup.show_window = [this] { focus_now(); };
        m_engine.reset(make(&setup));
        return ok();
    }

    // Called with each change of the tray host. The absence is logged once, an appearance only
    // after a logged absence: the sequence absent, present, absent, present logs "no tray",
    // "appeared", nothing, "appeared".
    void tray_host_changed(bool present)
    {
        m_tray_host = present ? 1 : 0;
        if (present) {
            if (m_told_no_tray) {
                log_info(LOG_TARGET, "a tray host appeared: the tray icon is shown and closing the window keeps "
                                     "VANTORE in the tray");
            }
            return;
        }
        if (!m_told_no_tray) {
            m_told_no_tray = true;
            log_info(LOG_TARGET, "this desktop shows no tray icons (no org.kde.StatusNotifierWatcher on the session "
                                 "bus): closing the window minimises it instead");
        }
        // A program in the tray with no tray left would be unreachable.
        if (m_activated && m_window == nullptr) {
            show_minimized();
        }
    }

    void show_minimized()
    {
        // m_app is null until run() has created it, and after a failed start no window may appear.
        if (m_failed || m_app == nullptr) {
            return;
        }
        if (m_window == nullptr && !build_window()) {
            return;
        }
        // Asked before mapping, so the window starts iconic.
        gtk_window_iconify(GTK_WINDOW(m_window));
        gtk_widget_show_all(m_window);
    }

    // Brings the window forward from any state: missing, hidden, minimised or behind others.
    // Building comes first, then showing, since a hidden window can't be presented to the user. If
    // the engine can't be loaded, nothing happens beyond the log entry.
    void focus_now()
    {
        if (m_failed || m_app == nullptr) {
            return;
        }
        if (m_window == nullptr && !build_window()) {
            return;
        }
        gtk_widget_show_all(m_window);
        gtk_window_deiconify(GTK_WINDOW(m_window));
        gtk_window_present(GTK_WINDOW(m_window));
    }

    // False when the web engine can't be had; the log says why.
    bool build_window()
    {
        if (auto loaded = load_web_engine(); !loaded) {
            // Every attempt to open the window tries the load again, for example each click on the
            // tray icon, but only the first failure is logged.
            if (!m_told_no_engine) {
                m_told_no_engine = true;
                log_error(LOG_TARGET, loaded.error().message);
            }
            return false;
        }
        m_window = gtk_application_window_new(m_app);
        GtkWindow* window = GTK_WINDOW(m_window);
        gtk_window_set_title(window, m_config.title.c_str());
        gtk_window_set_default_size(window, m_config.width, m_config.height);
        gtk_widget_set_size_request(m_window, m_config.min_width, m_config.min_height);
        gtk_container_add(GTK_CONTAINER(m_window), m_engine->create_view());

        g_signal_connect(m_window, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
        g_signal_connect(m_window, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
        g_signal_connect(m_window, "notify::is-active", G_CALLBACK(&GtkShell::on_active_changed), this);
        // The order of these three steps counts. Old page state is cleared first; then
        // m_has_window lets emit() through, so events sent while the page loads are queued instead
        // of dropped; the load comes last, with the signal handlers already connected.
        forget_page();
        m_has_window = true;
        m_engine->load(m_config.start_page);
        return true;
    }

    // TRUE stops GTK from destroying the window, FALSE lets it. HideToTray therefore destroys the
    // window and its view, and on_destroy resets the state; the hold from on_startup keeps the
    // program running, and the next focus_now builds a new window.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<GtkShell*>(data);
        if (!self->m_handlers.close_requested) {
            return FALSE;
        }
        switch (self->m_handlers.close_requested()) {
        case CloseAction::Exit:
            return TRUE;  // the exit is under way; the window goes with the loop
        case CloseAction::Minimize:
            gtk_window_iconify(GTK_WINDOW(self->m_window));
            return TRUE;
        case CloseAction::HideToTray:
            break;
        }
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto* self = static_cast<GtkShell*>(data);
        // GTK is already taking the widget apart, so the pointer is cleared here for both ways to
        // this point: the close button and run()'s teardown.
        self->m_window = nullptr;
        self->forget_page();
        self->m_has_window = false;
        self->m_focused = false;
    }

    static void on_active_changed(GObject* window, GParamSpec*, gpointer data)
    {
        // Copied into an atomic so that main_window_focused can answer on other threads without
        // touching GTK.
        static_cast<GtkShell*>(data)->m_focused = gtk_window_is_active(GTK_WINDOW(window));
    }

    // Each message goes one of four ways after the checks: ready, wait for events, file dialog or
    // command. The origin is checked before the text is parsed, so a foreign page learns nothing
    // about the format. The reply is shared because waits, dialogs and commands answer after this
    // method has returned.
    void handle_page_message(std::string_view page_uri, std::optional<std::string> text,
                             std::shared_ptr<PageReply> reply)
    {
        if (m_window == nullptr || !is_own_page(page_uri)) {
            reply->answer(false, refusal_json(NOT_OWN_PAGE));
            return;
        }
        // Starts as a failure, so a message without text is refused with the same sentence as an
        // unreadable one.
        Result<PageMessage> message = fail(std::string(MALFORMED_CALL));
        if (text) {
            message = parse_page_message(*text);
        }
        if (!message) {
            reply->answer(false, refusal_json(message.error().message));
            return;
        }
        if (std::holds_alternative<PageReady>(*message)) {
            reply->acknowledge();
            // The wait may have come before the ready message; flushing here as well as on a new
            // wait makes either order work.
            m_page_ready = true;
            flush_pending();
            return;
        }
        if (std::holds_alternative<PageWaitEvents>(*message)) {
            // One wait at a time: an older one is answered with no events.
            if (m_event_wait) {
                // An empty batch ends the older request without losing events, which stay queued
                // for the new wait.
                m_event_wait->answer(true, "[]");
            }
            m_event_wait = std::move(reply);
            flush_pending();
            return;
        }
        if (std::holds_alternative<PagePickFile>(*message)) {
            open_file_dialog(std::move(reply));
            return;
        }
        // The handler may keep the sink and call it later from another thread. The sink shares the
        // reply, keeping it alive, and posts the answer to the main thread. For an error, text is
        // the plain sentence and becomes refusal JSON here; for a success it is passed on as the
        // JSON it already is.
        ReplySink sink = [reply](bool ok, std::string text, std::string code, std::string field) {
            if (!ok) {
                text = refusal_json(text, code, field);
            }
            post_to_main([reply, ok, text = std::move(text)] { reply->answer(ok, text); });
        };
        if (!m_handlers.command) {
            sink(false, "VANTORE hasn't finished starting", {}, {});
            return;
        }
        // The other three kinds have returned above, so std::get finds a PageCall. A new kind in
        // PageMessage needs its own branch before this line, or std::get throws.
        m_handlers.command(std::get<PageCall>(std::move(*message)), std::move(sink));
    }

    // The desktop's dialog for one program file, shown without waiting: its
    // answer comes back through the response signal.
    struct FileDialog {
        // Borrowed; the shell is not owned by the dialog's state.
        GtkShell* shell;
        std::shared_ptr<PageReply> reply;
    };

    void open_file_dialog(std::shared_ptr<PageReply> pending)
    {
        // One dialog at a time: a second request gets the same null as a cancelled dialog, while
        // the first stays open.
        if (m_file_dialog != nullptr) {
            pending->answer(true, "null");
            return;
        }
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new("Choose a program", m_window != nullptr ? GTK_WINDOW(m_window) : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        // The answer is a file path, which a remote location may not have.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        GtkFileFilter* programs = gtk_file_filter_new();
        gtk_file_filter_set_name(programs, "Programs, launchers and scripts");
        for (const char* mime : {"application/x-executable", "application/x-sharedlib", "application/x-pie-executable",
                                 "application/x-desktop", "application/x-shellscript", "application/x-mswinurl"}) {
            gtk_file_filter_add_mime_type(programs, mime);
        }
        // Patterns add files by name whose MIME type isn't recognised; a file passes the filter
        // when any one rule matches. Matching tells upper from lower case, hence two spellings of
        // AppImage.
        for (const char* pattern : {"*.desktop", "*.sh", "*.url", "*.AppImage", "*.appimage"}) {
            gtk_file_filter_add_pattern(programs, pattern);
        }
        gtk_file_chooser_add_filter(chooser, programs);
        GtkFileFilter* all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "All files");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(chooser, all);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        m_file_dialog = dialog;
        // The state belongs to the signal connection: the destroy callback deletes it when the
        // connection goes, here with the dialog itself. The response handler can thus use it
        // throughout without freeing it.
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(on_file_dialog_response), new FileDialog{this, std::move(pending)},
            [](gpointer data, GClosure*) { delete static_cast<FileDialog*>(data); }, GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    static void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data)
    {
        auto* state = static_cast<FileDialog*>(data);
        // Stays null for a cancelled or closed dialog and for a choice without a local path.
        std::string answer = "null";
        if (response == GTK_RESPONSE_ACCEPT) {
            GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
            if (path) {
                // The path is sent as a JSON string, so /opt/a b becomes "/opt/a b" with its
                // quotes. Linux file names may hold bytes that aren't UTF-8; the strict default of
                // dump() would throw on them, out through GTK's C code, so they are replaced.
                answer = nlohmann::json(std::string(path.get()))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
        }
        state->reply->answer(true, answer);
        // Lets the next request open a dialog again.
        state->shell->m_file_dialog = nullptr;
        // Dropped once the signal has returned.
        g_idle_add(
            [](gpointer d) -> gboolean {
                // Releases the reference from gtk_file_chooser_native_new; the signal connection
                // goes with the dialog and deletes its FileDialog state.
                g_object_unref(d);
                return G_SOURCE_REMOVE;
            },
            dialog);
    }

    void emit_now(std::string event, std::string payload)
    {
        // The window may have closed between emit()'s check and this call.
        if (m_window == nullptr) {
            return;
        }
        // When full, the oldest event makes room: with 1024 held, the first is dropped and the new
        // one brings the count back to 1024.
        if (m_pending.size() >= MAX_PENDING_EVENTS) {
            m_pending.pop_front();
        }
        m_pending.emplace_back(std::move(event), std::move(payload));
        flush_pending();
    }

    // Answers the page's wait with every event held, once it is ready.
    void flush_pending()
    {
        // Needs all three: a ready page, an open wait and at least one event. With nothing to
        // send, the wait stays open. Every change that can complete the set calls this: ready, a
        // new wait and a new event.
        if (!m_page_ready || !m_event_wait || m_pending.empty()) {
            return;
        }
        // Taken out of the member before answering, so a wait is answered at most once. Events
        // that follow collect until the page sends its next wait.
        std::shared_ptr<PageReply> wait = std::move(m_event_wait);
        m_event_wait.reset();
        wait->answer(true, event_batch_json(m_pending));
        m_pending.clear();
    }

    // A new document, or none: what the old one had asked for goes.
    void forget_page()
    {
        m_page_ready = false;
        m_pending.clear();
        // Dropped without an answer, as the document that asked is gone.
        m_event_wait.reset();
    }

    // Tells whether toast bodies need escaping. Only a real answer is cached; when the server
    // gives no list, the next toast asks again. Runs on the toast thread alone, so m_body_markup
    // needs no lock.
    bool server_reads_markup()
    {
        if (m_body_markup) {
            return *m_body_markup;
        }
        GList* caps = notify_get_server_caps();
        if (caps == nullptr) {
            return true;  // unknown server: escaping is the safe side
        }
        bool markup = false;
        for (GList* c = caps; c != nullptr; c = c->next) {
            if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") {
                markup = true;
            }
        }
        g_list_free_full(caps, g_free);
        m_body_markup = markup;
        return markup;
    }

    void toast_loop()
    {
        pthread_setname_np(pthread_self(), "toasts");
        std::unique_lock lock(m_toast_mutex);
        for (;;) {
            // The condition is checked before sleeping and after each wake, so neither a notify
            // sent before this wait nor a spurious wake does harm.
            m_toast_wake.wait(lock, [this] { return m_toasts_stopped || !m_toast_queue.empty(); });
            // Checked before the queue, so stopping wins over toasts still waiting.
            if (m_toasts_stopped) {
                return;
            }
            // The strings are moved out into locals before pop_front destroys the entry.
            auto [title, body] = std::move(m_toast_queue.front());
            m_toast_queue.pop_front();
            // Sending waits for the notification server; without the lock held, show_toast callers
            // don't wait along with it.
            lock.unlock();
            toast_now(title, body);
            lock.lock();
        }
    }

    // The toast thread only.
    void toast_now(const std::string& title, const std::string& body)
    {
        // When notify_init failed in start(), toasts are skipped silently.
        if (!notify_is_initted()) {
            return;
        }
        // Outside text must never be read as markup by the server.
        std::string text = server_reads_markup() ? escape_markup(body) : body;
        GObjectPtr<NotifyNotification> toast(notify_notification_new(title.c_str(), text.c_str(), nullptr));
        GError* error = nullptr;
        bool shown = notify_notification_show(toast.get(), &error);
        // Frees the error on return; the raw pointer stays valid for the log message below.
        GErrorPtr owned_error(error);
        if (!shown) {
            log_warn(LOG_TARGET, std::string("toast not shown: ") + (error != nullptr ? error->message : "unknown"));
        }
    }

    ShellConfig m_config;
    ShellHandlers m_handlers;
    GtkApplication* m_app = nullptr;
    std::string m_module_path;
    std::unique_ptr<WebEngine> m_engine;  // loaded with the first window
    bool m_told_no_engine = false;
    GtkWidget* m_window = nullptr;
    std::unique_ptr<SniTray> m_tray;
    // Set in on_startup, which runs in the first instance only; decides whether run() does the
    // teardown.
    bool m_primary = false;
    bool m_failed = false;
    bool m_activated = false;
    bool m_told_no_tray = false;
    bool m_unset_gdk_gl = false;
    // -1 until the bus has answered, then 0 (no tray host) or 1.
    std::atomic<int> m_tray_host{-1};
    bool m_page_ready = false;
    // Not null exactly while a dialog is open; the reference itself is released in the idle
    // callback after the response.
    GtkFileChooserNative* m_file_dialog = nullptr;
    // Events for the page, held until its wait for them is out.
    std::deque<std::pair<std::string, std::string>> m_pending;
    // The page's open request for events, if there is one; main thread only, like m_pending and
    // m_page_ready.
    std::shared_ptr<PageReply> m_event_wait;
    std::optional<bool> m_body_markup;  // the toast thread's
    // Guards the toast queue, the stop flag and the starting of the thread.
    std::mutex m_toast_mutex;
    std::condition_variable m_toast_wake;
    std::deque<std::pair<std::string, std::string>> m_toast_queue;
    bool m_toasts_stopped = false;
    std::thread m_toast_thread;
    int m_exit_code = 0;
    // Mirrors whether m_window is set, for threads that must not read the pointer itself.
    std::atomic<bool> m_has_window{false};
    std::atomic<bool> m_focused{false};
};

}  // namespace

std::unique_ptr<Shell> Shell::create(ShellConfig config, ShellHandlers handlers)
{
    return std::make_unique<GtkShell>(std::move(config), std::move(handlers));
}

}  // namespace vantore
