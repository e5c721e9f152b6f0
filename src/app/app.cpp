/*
 * Starts the desktop program, connects the shell to the back end and takes both down again. run()
 * builds a Program on its stack, creates the shell with handlers that refer to it, and stays in
 * the shell until an exit code comes back. The setup handler opens the store, makes the Core and
 * starts the runtime, the event bridge thread and the start-up and update tasks. Page calls then
 * go through the dispatcher with the shared AppState. Once the shell returns, shut_down() joins
 * the threads, and a requested restart follows.
 */
#include "app/app.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "app/event_bridge.h"
#include "app/shell_wiring.h"
#include "app/state/core.h"
#include "app/state/start_core.h"
#include "app/update_task.h"
#include "commands/call.h"
#include "commands/dispatcher.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/threads.h"
#include "core/version.h"
#include "logging/log.h"
#include "platform/autostart.h"
#include "platform/ffmpeg.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "platform/secrets.h"
#include "platform/shell/shell.h"
#include "platform/updater.h"
#include "store/store.h"

namespace vantore {

namespace {

constexpr std::string_view LOG_TARGET = "vantore_lib";
constexpr std::string_view PRODUCT_NAME = "Quorvane VANTORE";
constexpr std::string_view APP_ID = "org.quorvane.vantore";
constexpr std::string_view DISCOVERY_FILE = "vantore.json";

// The stage scheme is allowed for the Studio page's preview fetches and images.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; connect-src 'self' stage:; img-src 'self' data: blob: stage:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'";

// Updating as the running program does it: the configured endpoint and key,
// the program file it was started from, the shell's toast and restart.
class AppUpdates final : public UpdateHost {
public:
    AppUpdates(std::filesystem::path program, std::shared_ptr<Core> core, ShellEvents& shell,
               std::function<void()> restart)
        : m_program(std::move(program)), m_core(std::move(core)), m_shell(shell), m_restart(std::move(restart))
    {}

    // Builds a new Updater for each call and hands it to the caller; nothing is cached here. The
    // install path is the program file recorded at start.
    Result<std::unique_ptr<Updater>> updater() override
    {
        Updater::Config config;
        config.endpoint = VANTORE_UPDATE_ENDPOINT;
        config.public_key = VANTORE_UPDATE_PUBLIC_KEY;
        config.current_version = std::string(PACKAGE_VERSION);
        config.install_path = m_program;
        return Updater::create(std::move(config));
    }
    bool busy() override { return outputs_busy(*m_core); }
    void toast(const std::string& title, const std::string& body) override { m_shell.show_toast(title, body); }
    void restart() override { m_restart(); }

private:
    std::filesystem::path m_program;
    std::shared_ptr<Core> m_core;
    ShellEvents& m_shell;
    std::function<void()> m_restart;
};

// The handle every command gets: version, start at log-in and the shared Core.
class AppState final : public AppHandle {
public:
    std::string package_version() const override { return std::string(PACKAGE_VERSION); }

    // Made on first use and kept. The lock is held throughout, so two commands asking at once
    // can't create two. The caller gets a plain pointer that AppState still owns.
    Result<Autostart*> autostart() const override
    {
        std::lock_guard lock(m_autostart_mutex);
        if (m_autostart == nullptr) {
            TRY_ASSIGN(auto program, current_program_path());
            TRY_ASSIGN(m_autostart, create_autostart(program));
        }
        return m_autostart.get();
    }

    std::shared_ptr<Core> core() const override
    {
        std::lock_guard lock(m_core_mutex);
        return m_core;
    }

    std::optional<bool> tray_shown() const override
    {
        const Shell* shell = m_shell.load();
        return shell != nullptr ? shell->tray_shown() : std::nullopt;
    }

    void set_shell(const Shell* shell) { m_shell = shell; }

    Result<json> install_update() const override
    {
        std::shared_ptr<UpdateHost> updates;
        {
            // Only the pointer is copied under the lock. The install runs outside it, so core()
            // calls from other commands needn't wait for it, and the copy keeps the host alive
            // meanwhile.
            std::lock_guard lock(m_core_mutex);
            updates = m_updates;
        }
        if (updates == nullptr) {
            return fail("VANTORE hasn't finished starting.");
        }
        return update_install(*updates);
    }

    void set_updates(std::shared_ptr<UpdateHost> updates)
    {
        std::lock_guard lock(m_core_mutex);
        m_updates = std::move(updates);
    }

    // The first Core stays; a later one is not stored.
    void manage(std::shared_ptr<Core> core)
    {
        std::lock_guard lock(m_core_mutex);
        if (m_core == nullptr) {
            m_core = std::move(core);
        }
    }

private:
    mutable std::mutex m_autostart_mutex;
    mutable std::unique_ptr<Autostart> m_autostart;
    mutable std::mutex m_core_mutex;
    std::shared_ptr<Core> m_core;
    std::shared_ptr<UpdateHost> m_updates;
    // Not owned. Atomic because it is read without either lock.
    std::atomic<const Shell*> m_shell{nullptr};
};

// Everything the shell's handlers reach, alive for the whole run.
struct Program {
    std::filesystem::path data;
    // The program file as it was at start; an update replaces that file.
    std::filesystem::path executable;
    std::vector<std::string> args;
    std::atomic<bool> restart_after_exit{false};
    std::shared_ptr<AppState> app = std::make_shared<AppState>();
    std::unique_ptr<Shell> shell;
    std::unique_ptr<Runtime> runtime;
    // Built on the runtime and declared after it, so it is destroyed first.
    std::unique_ptr<CommandDispatcher> dispatcher;
    BackgroundWork work;
    std::atomic<bool> bridge_stop{false};
    PageAudience audience;
    std::function<void()> wake_bridge;
    std::thread bridge;
    // Stops the outputs at "Quit VANTORE", off the window thread, then exits.
    std::thread quitting;

    Result<void> setup();
    void quit();
    void shut_down();
};

// The body doesn't run until the runtime takes the task, so the Core comes by value to stay alive
// until then. The runtime and the work are plain pointers and must outlive the task.
asio::awaitable<void> start_up_task(std::shared_ptr<Core> core, Runtime* runtime, BackgroundWork* work)
{
    // The Link server starts here, after start_core, once it exists.
    start_core(core, *runtime, std::make_shared<StartupParts>(), *work);
    co_return;
}

Result<void> Program::setup()
{
    if (auto bundled = bundled_ffmpeg(executable.parent_path())) {
        set_ffmpeg_path(*bundled);
    }
    // A store that can't be opened ends setup() here, before the runtime or a thread exists;
    // shut_down() allows for that.
    auto store = Store::open_in(data);
    if (!store) {
        return fail(store.error().message);
    }
    (*store)->on_unreadable_setting([](std::string_view key, std::string_view why) {
        log_warn(LOG_TARGET, format("The stored setting `{}` can't be read ({}); its default is used.", key, why));
    });
    auto core =
        Core::create(*store, make_system_secret_store(), [](const std::string& target) { return url_opener(target); });
    app->manage(core);
    // Read back because manage() keeps the first Core: everything below then uses the one that
    // commands see.
    core = app->core();

    runtime = Runtime::start();
    core->attach_runtime(runtime.get());
    dispatcher = std::make_unique<CommandDispatcher>(*runtime);
    wake_bridge = core->events.waker();
    // The thread has its own copy of the bus but reaches the shell, the stop flag and the audience
    // through this, so Program must stay in place until shut_down() has joined it.
    bridge = std::thread([this, bus = core->events] {
        name_this_thread("core-events");
        forward_core_events(*shell, bus, bridge_stop, &audience);
    });
    runtime->spawn(start_up_task(core, runtime.get(), &work));

    // One host serves both the install command and the update task. The restart flag is set before
    // exit(), because run() reads it after the shell has returned.
    auto updates = std::make_shared<AppUpdates>(executable, core, *shell, [this] {
        restart_after_exit = true;
        shell->exit(0);
    });
    app->set_updates(updates);
    runtime->spawn(run_update_task(*runtime, updates));
    return ok();
}

void Program::quit()
{
    // The window goes first, so the user sees the quit at once however long
    // the outputs take to stop.
    shell->hide_main_window();
    // A thread stays joinable after its work ends until it is joined, so a second quit, however
    // late, doesn't start another.
    if (quitting.joinable()) {
        return;  // already under way
    }
    // The captured pointer keeps the Core alive while the outputs stop. It is null if the quit
    // came before setup() made a Core; then the thread just exits the shell.
    quitting = std::thread([this, core = app->core()] {
        name_this_thread("quit");
        if (core != nullptr) {
            stop_outputs(*core);
        }
        shell->exit(0);
    });
}

// Undoes setup() however far it got: the runtime, the waker and the threads are tested first
// because a failed setup() may have left them unset. The quit thread is joined before the rest, as
// it may still be stopping outputs. Destroying a std::thread that is still joinable would end the
// program.
void Program::shut_down()
{
    if (quitting.joinable()) {
        quitting.join();
    }
    if (runtime) {
        runtime->stop();
    }
    work.stop();
    // The flag goes before the wake-up; a bridge woken with the flag still clear would go back to
    // waiting, and the join below could hang.
    bridge_stop = true;
    if (wake_bridge) {
        wake_bridge();
    }
    if (bridge.joinable()) {
        bridge.join();
    }
}

ShellHandlers handlers_for(Program& program)
{
    // The handlers that need program hold a reference and look up its members when called, since
    // the shell, the Core and the dispatcher are still null while the handlers are made.
    ShellHandlers h;
    h.setup = [&program] { return program.setup(); };
    h.command = [&program](PageCall page_call, ReplySink reply) {
        // Comes before the command is dispatched, so the bridge is asked for every forwarded kind
        // before the command can cause events.
        program.audience.page_called();
        CommandCall call{std::move(page_call.name), Payload(std::move(page_call.args)), ReplyChannel(std::move(reply)),
                         program.app};
        program.dispatcher->invoke(std::move(call));
    };
    // Until the Core exists an idle engine answers in its place, so an early fetch still gets a
    // response.
    h.stage = [&program](std::string_view) {
        auto core = program.app->core();
        if (core == nullptr) {
            return stage_response(IdleStudioEngine());
        }
        return stage_response(core->stage->engine());
    };
    h.close_requested = [&program] {
        auto core = program.app->core();
        auto setting = core != nullptr ? core->db->get_setting("close_to_tray") : std::nullopt;
        CloseAction action = close_action_for(setting, program.shell->tray_shown());
        if (action == CloseAction::Exit) {
            program.shell->exit(0);
        } else if (action == CloseAction::HideToTray && core != nullptr) {
            went_to_tray(*core);
        }
        return action;
    };
    h.tray_menu = [&program](std::string_view id) {
        if (id == "show") {
            program.shell->focus_main_window();
        } else if (id == "quit") {
            program.quit();
        }
    };
    h.final_exit = [] {
        std::error_code ec;
        // With the error code, a file that is missing or can't be removed doesn't throw during the
        // exit.
        std::filesystem::remove(link_dir() / DISCOVERY_FILE, ec);
    };
    return h;
}

}  // namespace

int run(int argc, char** argv)
{
    Program program;
    program.data = data_dir();
    // If the path can't be found, executable stays empty and no restart takes place, even when one
    // was asked for.
    if (auto exe = current_program_path()) {
        program.executable = *exe;
    }
    for (int i = 1; i < argc; ++i) {
        program.args.emplace_back(argv[i]);
    }
    auto logs = program.data / "logs";
    std::error_code ec;
    // The logger writes into this folder, so it is made first. A failure goes to ec instead of
    // throwing, and the start goes on.
    std::filesystem::create_directories(logs, ec);
    delete_old_logs(logs, unix_now());
    install_logger(std::make_shared<FileLogger>(logs));
    log_info(LOG_TARGET, "Quorvane VANTORE starting");

    ShellConfig config;
    config.app_id = std::string(APP_ID);
    config.title = std::string(PRODUCT_NAME);
    config.width = 1360;
    config.height = 860;
    config.min_width = 980;
    config.min_height = 640;
    config.start_page = std::string(APP_ORIGIN) + "/index.html";
    config.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
    config.tray_tooltip = std::string(PRODUCT_NAME);
    config.tray_menu = {{"show", "Open VANTORE"}, {"quit", "Quit VANTORE"}};
    config.start_minimized = has_minimized_arg(argc, argv);
    config.automation = has_automation_arg(argc, argv);

    program.shell = Shell::create(std::move(config), handlers_for(program));
    program.app->set_shell(program.shell.get());
    int code = program.shell->run(argc > 0 ? argv[0] : "vantore");
    // The bridge and quit threads use the shell, so they are joined while it still exists.
    program.shut_down();
    if (program.restart_after_exit && !program.executable.empty()) {
        restart_program(program.executable, program.args);
    }
    return code;
}

}  // namespace vantore
