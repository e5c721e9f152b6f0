// The launcher: apps and launch groups in the store, started as programs of
// their own that outlive VANTORE, watched through the running processes'
// program files and asked to close with SIGTERM.

#include "launcher/launcher.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ids.h"
#include "core/runtime.h"
#include "core/text.h"
#include "launcher/catalogue.h"
#include "launcher/desktop_entry.h"
#include "launcher/records.h"
#include "platform/app_process.h"
#include "platform/unicode_case.h"
#include "store/store.h"
#include "sysmon/system_monitor.h"

namespace vantore {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// 1 MiB, the limit passed when start reads a launcher or web shortcut.
constexpr std::size_t MAX_LAUNCHER_BYTES = 1 << 20;

// Waits without holding a thread. The timer lives in the coroutine's own frame, so it lasts until
// the wait is over.
asio::awaitable<void> timer_pause(std::chrono::milliseconds length)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// Wraps a value that is already there as an awaitable, so that blocking can return one type
// whether or not the work went to the pool.
template <typename T>
asio::awaitable<T> ready(T value)
{
    co_return value;
}

// Each record goes by the key it is stored under, which every command names.
ReadRows<App> read_app_rows(Store& db)
{
    auto rows = read_rows<App>(db, "apps", [](const std::string& key, const json& data) {
        return read_app(data).map([&key](App app) {
            app.id = key;
            return app;
        });
    });
    // A failed read of the store gives no rows at all, so callers see an empty list and no error.
    return rows ? std::move(*rows) : ReadRows<App>{};
}

// Works like read_app_rows: the key replaces whatever id the record's data holds, and a failed
// read gives an empty result.
ReadRows<LaunchGroup> read_group_rows(Store& db)
{
    auto rows = read_rows<LaunchGroup>(db, "launch_groups", [](const std::string& key, const json& data) {
        return read_launch_group(data).map([&key](LaunchGroup group) {
            group.id = key;
            return group;
        });
    });
    return rows ? std::move(*rows) : ReadRows<LaunchGroup>{};
}

std::vector<App> read_apps(Store& db)
{
    return read_app_rows(db).records;
}

std::vector<LaunchGroup> read_groups(Store& db)
{
    return read_group_rows(db).records;
}

// The forms of an app's path that a running process's program file is
// compared with, lower-cased: as stored and with its symlinks resolved.
struct PathForms {
    std::string stored;
    // Set only when the path could be resolved and the result differs from the stored form. If
    // /usr/bin/tool links to /opt/tool/tool, a process showing either file matches.
    std::optional<std::string> resolved;

    explicit PathForms(const std::string& path) : stored(unicode_lower(path))
    {
        if (auto real = resolve_path(path)) {
            std::string lower = unicode_lower(*real);
            if (lower != stored) {
                resolved = std::move(lower);
            }
        }
    }

    bool matches(const std::string& lower_exe) const
    {
        return lower_exe == stored || (resolved && lower_exe == *resolved);
    }
};

// The result is a view into the caller's string, so that string must outlive it and stay
// unchanged. Without a slash the whole path is returned.
std::string_view base_name(std::string_view path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first argument from `from` on that isn't an option.
std::size_t first_word(const std::vector<std::string>& args, std::size_t from)
{
    // The empty check comes before front(), which needs at least one character. An empty argument
    // therefore counts as a word, and the result is args.size() when only options are left.
    while (from < args.size() && !args[from].empty() && args[from].front() == '-') {
        ++from;
    }
    return from;
}

// How an app's processes are told apart from others'. Apps whose command
// runs a runtime that then runs another program (Flatpak, Snap) are known by
// what the runtime records in their processes, never by the runtime's own
// program file, which every app of that runtime shares. An AppImage's
// processes name its file; a process that runs the file itself is the
// runtime's mount helper, never the app.
struct AppMatch {
    // At most one of these four is set by match_command. With none set, belongs can recognise
    // processes only by their session.
    std::optional<PathForms> program;
    std::string flatpak_id;
    std::string snap_name;
    std::optional<PathForms> appimage;

    // Program files alone can't identify these apps, so the process listing is told to gather the
    // runtime's marks too. The answer is passed to both list_user_processes and
    // ask_process_to_close.
    bool needs_environment() const { return !flatpak_id.empty() || !snap_name.empty() || appimage.has_value(); }
};

// Sorts a command into one way of recognising it. A leading env is peeled off first, then runtimes
// are tried, and the program's own file is the last choice. An empty match means the command names
// nothing to recognise.
AppMatch match_command(std::string program, std::vector<std::string> args)
{
    AppMatch match;
    if (base_name(program) == "env") {
        // env NAME=value… program args…
        std::size_t i = 0;
        // With "env A=1 B=2 tool --x", i stops at 2, so tool becomes the program and --x its only
        // argument. An option to env itself, such as -i, ends the search with an empty match.
        while (i < args.size() && args[i].find('=') != std::string::npos && args[i].front() != '-') {
            ++i;
        }
        if (i == args.size() || args[i].empty() || args[i].front() == '-') {
            return match;
        }
        program = args[i];
        if (program.find('/') == std::string::npos) {
            // A name not found on PATH is kept as it is, so the match is still made, from the bare
            // name.
            program = find_on_path(program).value_or(program);
        }
        // Drops the assignments and the program's own name, i + 1 items in all, so that args again
        // holds only what follows the program.
        args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    // Taken only after env was dealt with: the view points into program, which the block above may
    // have replaced.
    std::string_view base = base_name(program);
    if (base == "flatpak" || base == "snap") {
        std::size_t verb = first_word(args, 0);
        if (verb < args.size() && args[verb] == "run") {
            // For "flatpak run --command obs org.example.App", the options are skipped, "obs" is
            // passed over for having no dot, and the id is taken. The first word with a dot wins,
            // so later arguments meant for the app aren't looked at.
            for (std::size_t i = first_word(args, verb + 1); i < args.size(); i = first_word(args, i + 1)) {
                if (base == "snap") {
                    // Only the part before the first dot names the snap: "tools.editor" gives
                    // "tools". Without a dot, find returns npos and substr keeps the whole word.
                    match.snap_name = args[i].substr(0, args[i].find('.'));
                    break;
                }
                // An option's separate value ("--command obs") has no dot;
                // an application id has.
                if (args[i].find('.') != std::string::npos) {
                    match.flatpak_id = args[i];
                    break;
                }
            }
        }
        // Returns even when no id was found, so the runtime's program file never becomes the match
        // and other apps of the runtime aren't counted as this one.
        return match;
    }
    // A command in this folder belongs to the snap named before its first dot, so
    // /snap/bin/tools.editor is matched as "tools", just as "snap run tools.editor" is.
    if (program.starts_with("/snap/bin/")) {
        std::string name(base.substr(0, base.find('.')));
        match.snap_name = name;
        return match;
    }
    if (is_appimage_file(program)) {
        match.appimage.emplace(program);
        return match;
    }
    match.program.emplace(program);
    return match;
}

// The limit on a launcher file's size while matching, 1 MiB; a file that can't be read gives an
// empty match.
constexpr std::size_t MAX_LAUNCHER_FILE_BYTES = 1 << 20;

// What the app's command runs: the program with its arguments, or a
// launcher's Exec line. Scripts and web shortcuts run nothing of their own
// to recognise: they count only through the sessions started here.
AppMatch match_app(const App& app)
{
    // The launcher file is read again on each call, so an edited Exec line counts from the next
    // look on. Any failure along the way gives an empty match, not an error, and one broken
    // launcher doesn't spoil the look at the others.
    switch (app_kind(app.path)) {
    case AppKind::Program:
        return match_command(app.path, app.args);
    case AppKind::Launcher: {
        auto text = read_small_regular_file(app.path, MAX_LAUNCHER_FILE_BYTES);
        if (!text) {
            return {};
        }
        auto entry = parse_desktop_entry(*text);
        if (!entry || entry->type != "Application") {
            return {};
        }
        auto command = exec_command(*entry, app.path);
        if (!command) {
            return {};
        }
        std::string program = command->front();
        // Processes are compared by full path, so a bare name must be found on PATH first. If it
        // isn't installed, there is nothing to match.
        if (program.find('/') == std::string::npos) {
            auto found = find_on_path(program);
            if (!found) {
                return {};
            }
            program = *found;
        }
        // The first item is the program and the rest its arguments. Taking the front is allowed
        // because exec_command refuses an empty line.
        return match_command(program, std::vector<std::string>(command->begin() + 1, command->end()));
    }
    case AppKind::Script:
    case AppKind::WebLink:
    case AppKind::Refused:
        break;
    }
    return {};
}

// Decides whether one process counts as the app's. running_map uses it to list the pids, and
// app_close hands it on for the moment of signalling, so both follow the same rule.
bool belongs(const AppMatch& match, const std::vector<pid_t>& sessions, const ProcessFacts& p)
{
    std::string exe = p.exe.empty() ? std::string() : unicode_lower(p.exe);
    // This must come before the session test: the mount helper can be in a session started here,
    // and would otherwise be accepted as part of the app.
    if (match.appimage && !exe.empty() && match.appimage->matches(exe)) {
        return false;
    }
    // Covers whatever a started app runs, even programs its command doesn't name. For scripts this
    // is the only test that can succeed.
    if (std::find(sessions.begin(), sessions.end(), p.session) != sessions.end()) {
        return true;
    }
    if (!match.flatpak_id.empty() && p.flatpak_id == match.flatpak_id) {
        return true;
    }
    if (!match.snap_name.empty() && p.snap_name == match.snap_name) {
        return true;
    }
    if (match.appimage && !p.appimage.empty() && match.appimage->matches(unicode_lower(p.appimage))) {
        return true;
    }
    // An unknown program file is left empty above and never compared, so such a process can belong
    // only through the earlier tests.
    return match.program && !exe.empty() && match.program->matches(exe);
}

// An id missing from the map, or one whose entry isn't an object, counts as not running.
bool is_running(const json& map, const std::string& id)
{
    auto it = map.find(id);
    return it != map.end() && it->is_object() && it->value("running", false);
}

// Joins a relative path to the current folder without resolving symlinks. If that fails, the path
// is returned as it came.
std::string absolute_path(const std::string& path)
{
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.string();
}

// "/usr/bin/tool" gives "/usr/bin", "/tool" gives "/" and "tool" gives ".". The root needs its own
// case because cutting at position 0 would leave an empty string.
std::string parent_folder(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Returns the bare error, not a Result, so it can be returned whatever value type the caller's
// Result holds.
tl::unexpected<Error> cannot_start(const App& app, std::string_view reason)
{
    return fail(format("Couldn't start {}: {}", app.name, reason));
}

// Treats an empty setting like a missing one, so the fallbacks for the working folder apply to
// both.
std::optional<std::string> nonempty(const std::optional<std::string>& text)
{
    if (text && !text->empty()) {
        return text;
    }
    return std::nullopt;
}

}  // namespace

// Goes through the typed record and back, so the answer holds what app_json writes and not the
// caller's JSON as it came. Input that read_app refuses returns its error.
Result<json> read_app_arg(const json& value)
{
    TRY_ASSIGN(auto app, read_app(value));
    return json(app_json(app));
}

Result<json> read_launch_group_arg(const json& value)
{
    TRY_ASSIGN(auto group, read_launch_group(value));
    return json(launch_group_json(group));
}

namespace {

// Keeps two pieces of shared state, each under its own mutex: the sessions started here, and the
// last look at what is running. The two locks are never held together, so they have no order to
// keep. Store reads, process listings and spawns run outside both. Objects must be owned by a
// shared_ptr, since run_launch_group calls shared_from_this.
class LocalLauncher final : public Launcher, public std::enable_shared_from_this<LocalLauncher> {
public:
    explicit LocalLauncher(LauncherParts parts) : m_parts(std::move(parts))
    {
        // A caller may supply its own pause; the timer is used only when none is given, so
        // m_parts.pause can be called without a check.
        if (!m_parts.pause) {
            m_parts.pause = timer_pause;
        }
    }

    // Answers from the kept look only and never makes a new one. Null means there is none, an app
    // changed since, or it is older than max_age; the caller can then use look_at_running_apps.
    std::shared_ptr<const json> recent_running_apps(std::chrono::milliseconds max_age) override
    {
        std::lock_guard lock(m_look_mutex);
        if (!m_look.running || m_look.generation != m_generation ||
            std::chrono::steady_clock::now() - m_look.taken > max_age) {
            return nullptr;
        }
        return m_look.running;
    }

    std::shared_ptr<const json> look_at_running_apps() override { return look_at_all().running; }

    std::vector<json> load_apps() override
    {
        std::vector<json> out;
        for (const auto& app : read_apps(*m_parts.db)) {
            out.emplace_back(app_json(app));
        }
        return out;
    }

    json running_apps(const std::vector<json>& apps) override
    {
        std::vector<App> typed;
        for (const auto& value : apps) {
            // Values that can't be read as an app are left out, so their ids don't appear in the
            // map.
            if (auto app = read_app(value)) {
                typed.push_back(std::move(*app));
            }
        }
        return running_map(typed);
    }

    Result<long> start_launcher_app(const json& value) override
    {
        TRY_ASSIGN(auto app, read_app(value));
        return start(app);
    }

    // Checks the app, turns its kind into a program, arguments and working folder, then spawns it
    // in one place at the end. Web addresses leave early through open_address. The result is the
    // new process's pid, or 0 for an opened address.
    Result<long> start(const App& app)
    {
        TRY(validate_app(app));
        if (!path_exists(app.path)) {
            return fail(
                format("{} isn't at {} any more. Edit the app to point at its new location.", app.name, app.path));
        }
        // Made absolute because the program may start in another working folder, where a relative
        // path would point elsewhere.
        std::string path = absolute_path(app.path);
        IndependentSpawn spec;
        switch (app_kind(app.path)) {
        case AppKind::Program:
            if (std::error_code ec; std::filesystem::is_directory(path, ec)) {
                return cannot_start(app, "it's a folder, not a program");
            }
            spec.program = path;
            spec.args = app.args;
            // Without a folder of its own the app starts beside its program: /opt/tool/run starts
            // in /opt/tool.
            spec.cwd = nonempty(app.cwd).value_or(parent_folder(path));
            break;
        case AppKind::Script:
            // The shell would start, fail to read it and end: say why here.
            if (auto readable = check_readable_file(path); !readable) {
                return cannot_start(app, readable.error().message);
            }
            // The script's path is the shell's one argument, so nothing in
            // it is read as shell syntax; it begins with "/", never "-".
            spec.program = "/bin/sh";
            spec.args = {path};
            // Left unset when the app names no folder; unlike a program, a script doesn't fall
            // back to its own.
            spec.cwd = nonempty(app.cwd);
            break;
        case AppKind::WebLink: {
            auto text = read_small_regular_file(path, MAX_LAUNCHER_BYTES);
            if (!text) {
                return cannot_start(app, text.error().message);
            }
            auto url = parse_url_file(*text);
            if (!url) {
                return cannot_start(app, url.error().message);
            }
            return open_address(*url);
        }
        case AppKind::Launcher: {
            auto text = read_small_regular_file(path, MAX_LAUNCHER_BYTES);
            if (!text) {
                return cannot_start(app, text.error().message);
            }
            auto entry = parse_desktop_entry(*text);
            if (!entry) {
                return cannot_start(app, entry.error().message);
            }
            // A launcher of type Link has an address and no command, so it is handled before the
            // Exec line is looked at.
            if (entry->type == "Link") {
                if (!entry->url || entry->url->empty()) {
                    return cannot_start(app, "the launcher holds no web address");
                }
                return open_address(*entry->url);
            }
            if (entry->type != "Application") {
                return cannot_start(app, "the launcher doesn't start a program");
            }
            auto command = exec_command(*entry, path);
            if (!command) {
                return cannot_start(app, command.error().message);
            }
            const std::string& first = command->front();
            std::optional<std::string> program;
            // "/opt/tool" is taken as it is and "tool" is looked up on PATH. "bin/tool" is
            // refused, as its meaning would depend on the current folder.
            if (first.front() == '/') {
                program = first;
            } else if (first.find('/') == std::string::npos) {
                program = find_on_path(first);
                if (!program) {
                    return cannot_start(app, format("{} isn't installed (it isn't on PATH)", first));
                }
            } else {
                return cannot_start(app, "the launcher's program is neither a full path nor a name on PATH");
            }
            spec.program = *program;
            spec.args.assign(command->begin() + 1, command->end());
            spec.cwd = nonempty(app.cwd);
            // The folder saved with the app wins over the launcher's Path=, which is used only
            // when the app has none.
            if (!spec.cwd) {
                spec.cwd = nonempty(entry->path);
            }
            break;
        }
        case AppKind::Refused:
            return cannot_start(app, "Windows files can't be started here");
        }
        auto pid = spawn_independent(spec);
        if (!pid) {
            return cannot_start(app, pid.error().message);
        }
        {
            // It heads a session of its own: whatever it starts is the app's.
            std::lock_guard lock(m_sessions_mutex);
            // Added to a list, since the same app can be started several times. The pid serves as
            // the session id that belongs compares with.
            m_sessions[app.id].push_back(*pid);
        }
        // Comes after the session is recorded. The other way round, a look made in between could
        // be kept without the new session.
        forget_look();
        return static_cast<long>(*pid);
    }

    // A web shortcut's or link launcher's address: the file may hold any
    // scheme, and only web pages are handed to the desktop's opener.
    Result<long> open_address(const std::string& url)
    {
        if (!is_web_link(url)) {
            return fail(WEB_LINKS_ONLY);
        }
        if (!m_parts.opener) {
            return fail(format("Couldn't open {}: no opener", url));
        }
        auto opened = m_parts.opener(url);
        if (!opened) {
            return fail(opened.error().message);
        }
        // The opener gives no pid, so 0 is returned and no session is recorded for the app.
        return 0L;
    }

    Result<ordered_json> apps_list() override
    {
        auto look = look_at_all();
        auto groups = read_group_rows(*m_parts.db);
        ordered_json out;
        out["apps"] = ordered_json::array();
        for (const auto& app : look.apps) {
            out["apps"].push_back(app_json(app));
        }
        out["running"] = ordered_json(*look.running);
        out["groups"] = ordered_json::array();
        for (const auto& group : groups.records) {
            out["groups"].push_back(launch_group_json(group));
        }
        // The look holds only the records that could be read, so the rows are read again here to
        // report the others.
        out["unreadable_apps"] = unreadable_json(read_app_rows(*m_parts.db).unreadable);
        out["unreadable_groups"] = unreadable_json(groups.unreadable);
        return out;
    }

    Result<ordered_json> app_save(const json& value) override
    {
        TRY_ASSIGN(auto app, read_app(value));
        // The id is settled before the record is built, so the stored data, the key and the answer
        // all carry the same one.
        app.id = ensure_id(app.id, "app");
        TRY(validate_app(app));
        auto stored = app_json(app);
        TRY(m_parts.db->put_record("apps", app.id, app.sort, json(stored)));
        // Both steps follow the write, since the next look and the watched names are read from the
        // store.
        forget_look();
        refresh_watched_processes();
        return stored;
    }

    // Removes the record only. The app's processes go on running, and its sessions stay in
    // m_sessions until running_map finds no process in them.
    Result<void> app_delete(const std::string& id) override
    {
        TRY(m_parts.db->delete_record("apps", id));
        forget_look();
        return ok();
    }

    // Leaves the kept look alone, since it holds apps and no groups. The stored record is returned
    // with its id.
    Result<ordered_json> group_save(const json& value) override
    {
        TRY_ASSIGN(auto group, read_launch_group(value));
        group.id = ensure_id(group.id, "grp");
        if (blank_name(group.name)) {
            return fail("Name the launch group.");
        }
        auto stored = launch_group_json(group);
        TRY(m_parts.db->put_record("launch_groups", group.id, group.sort, json(stored)));
        return stored;
    }

    Result<void> group_delete(const std::string& id) override
    {
        TRY(m_parts.db->delete_record("launch_groups", id));
        return ok();
    }

    Result<long> app_launch(const std::string& id) override
    {
        for (const auto& app : read_apps(*m_parts.db)) {
            if (app.id == id) {
                return start(app);
            }
        }
        return fail("App not found");
    }

    // Asks the app's processes to close and returns how many were asked, without waiting for them
    // to end. An unknown id gives 0, not an error.
    Result<std::size_t> app_close(const std::string& id, bool confirmed) override
    {
        if (!confirmed) {
            return fail("Closing an app needs your confirmation.");
        }
        std::vector<App> apps;
        for (auto& app : read_apps(*m_parts.db)) {
            if (app.id == id) {
                apps.push_back(std::move(app));
            }
        }
        if (apps.empty()) {
            return std::size_t{0};
        }
        const AppMatch match = match_app(apps.front());
        // Copied out, so that the sessions lock isn't held while processes are being signalled.
        const std::vector<pid_t> sessions = sessions_of(id);
        const bool environment = match.needs_environment();
        auto map = running_map(apps);
        std::size_t asked = 0;
        for (const auto& pid : map[id]["pids"]) {
            if (!pid.is_number_unsigned()) {
                continue;
            }
            // A pid from the list may have ended and been given to another process since. The test
            // is therefore passed along, to be applied to the process's present facts.
            auto signalled =
                ask_process_to_close(static_cast<pid_t>(pid.get<std::uint32_t>()), environment,
                                     [&](const ProcessFacts& now) { return belongs(match, sessions, now); });
            if (!signalled) {
                return fail(signalled.error().message);
            }
            if (*signalled) {
                ++asked;
            }
        }
        forget_look();
        return asked;
    }

    ordered_json apps_detect() override
    {
        // A found app is known by its launcher's id: its program may be a
        // runtime (flatpak, env) that every other app of the runtime shares.
        // Apps saved before ids were kept are matched by their whole command.
        std::set<std::string> saved_ids;
        // Lower-cased path and arguments together. The arguments matter: "flatpak run org.a.A" and
        // "flatpak run org.b.B" share a program but are different apps.
        std::set<std::pair<std::string, std::vector<std::string>>> saved_commands;
        for (const auto& app : read_apps(*m_parts.db)) {
            if (app.desktop_id) {
                saved_ids.insert(*app.desktop_id);
            } else {
                saved_commands.emplace(unicode_lower(app.path), app.args);
            }
        }
        ordered_json out = ordered_json::array();
        for (const auto& app : installed_app_catalogue(catalogue_folders_from_environment())) {
            bool saved = (app.desktop_id && saved_ids.count(*app.desktop_id) != 0) ||
                         saved_commands.count({unicode_lower(app.path), app.args}) != 0;
            if (!saved) {
                out.push_back(app_json(app));
            }
        }
        return out;
    }

    // Rebuilds the whole list of watched names from the stored apps and hands it to the monitor.
    // Without a monitor it does nothing.
    void refresh_watched_processes() override
    {
        if (!m_parts.monitor) {
            return;
        }
        std::vector<std::string> names;
        for (const auto& app : read_apps(*m_parts.db)) {
            // A process shows the name of the program it runs: the program the
            // command (or a launcher's Exec line) names; a snap's goes by the
            // snap's name. A Flatpak app or an AppImage runs a program its
            // command doesn't name, so it is watched by none of the runtime's.
            auto match = match_app(app);
            std::string name;
            if (match.program) {
                name = std::string(base_name(match.program->stored));
            } else if (!match.snap_name.empty()) {
                name = unicode_lower(match.snap_name);
            } else if (match.flatpak_id.empty() && !match.appimage) {
                // Reached when the command gave no match, as for scripts or an unreadable
                // launcher: the path's own file name is used, so /home/me/Start.sh gives
                // "start.sh".
                auto slash = app.path.find_last_of('/');
                name = unicode_lower(slash == std::string::npos ? app.path : app.path.substr(slash + 1));
            }
            if (!name.empty()) {
                names.push_back(std::move(name));
            }
        }
        // OBS's program names on Windows and on Linux.
        for (const char* name : {"obs64.exe", "obs32.exe", "obs"}) {
            names.emplace_back(name);
        }
        // std::unique removes only neighbouring duplicates, so the names must be sorted first. Two
        // apps with the same program then give one name.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        m_parts.monitor->set_watched(std::move(names));
    }

    // The pointer isn't owned, so the runtime must outlive its use here. It is atomic because it
    // can be set while another thread reads it in blocking.
    void attach_runtime(Runtime* runtime) override { m_runtime.store(runtime); }

    // What a group run needs, read in one go on the blocking pool.
    struct GroupPlan {
        // Empty when no group has the id; apps and running are then left unfilled, as no look is
        // made.
        std::optional<LaunchGroup> group;
        std::vector<App> apps;
        json running;
    };

    // The work is an object that can be handed to the pool. Its shared_ptr keeps the launcher
    // alive until the work has run.
    struct PlanGroup {
        std::shared_ptr<LocalLauncher> self;
        std::string id;
        GroupPlan operator()() const
        {
            GroupPlan plan;
            for (auto& g : read_groups(*self->m_parts.db)) {
                if (g.id == id) {
                    plan.group = std::move(g);
                    break;
                }
            }
            if (plan.group) {
                auto look = self->look_at_all();
                plan.apps = std::move(look.apps);
                plan.running = *look.running;
            }
            return plan;
        }
    };

    // Holds its own copy of the app, so the work doesn't depend on the caller's list while it runs
    // on another thread.
    struct StartOne {
        std::shared_ptr<LocalLauncher> self;
        App app;
        Result<long> operator()() const { return self->start(app); }
    };

    // Not a coroutine itself: it picks where the work runs and returns the awaitable for its
    // result.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F>> blocking(F work)
    {
        Runtime* runtime = m_runtime.load();
        // Without a runtime the work runs at once on the calling thread, before the awaitable is
        // returned, and blocks it meanwhile.
        if (runtime == nullptr) {
            return ready(work());
        }
        return runtime->run_blocking(std::move(work));
    }

    // Reads the plan once, then starts the group's apps one after another in the group's order,
    // with a pause between. The lines tell what happened to each. Only an unknown group makes the
    // whole run fail; an app that can't start adds its message and the rest go on.
    asio::awaitable<Result<std::vector<std::string>>> run_launch_group(std::string group_id) override
    {
        // Locals first: g++ 12's coroutine frames mishandle temporaries that
        // live across a wait.
        auto self = shared_from_this();
        PlanGroup plan_work{self, std::move(group_id)};
        // Begins with an empty app; each round puts the next one in before the work is handed
        // over.
        StartOne start_work{self, App{}};
        GroupPlan plan;
        std::vector<std::string> lines;
        Result<long> started = 0L;
        std::size_t n = 0;
        std::uint64_t pause_ms = 0;
        const App* app = nullptr;

        plan = co_await blocking(std::move(plan_work));
        if (!plan.group) {
            co_return fail("That launch group doesn't exist.");
        }
        n = plan.group->app_ids.size();
        pause_ms = std::min(plan.group->delay_ms, MAX_GROUP_PAUSE_MS);
        // Counts from 1 so that k < n means another entry follows: with three apps started, the
        // pauses come after the first and second.
        for (std::size_t k = 1; k <= n; ++k) {
            app = nullptr;
            for (const auto& candidate : plan.apps) {
                if (candidate.id == plan.group->app_ids[k - 1]) {
                    // Points into plan.apps, which isn't changed during the loop, so it stays
                    // valid across the waits.
                    app = &candidate;
                    break;
                }
            }
            // The group names an app that is no longer stored or readable: it is passed over
            // without a line.
            if (app == nullptr) {
                continue;
            }
            // Judged by the look taken before the first start. Skipping also passes over the
            // pause, as nothing was started.
            if (is_running(plan.running, app->id)) {
                lines.push_back(format("{} was already running", app->name));
                continue;
            }
            start_work.app = *app;
            // Passed as a copy, since start_work is filled again for the next app.
            started = co_await blocking(start_work);
            lines.push_back(started ? format("Started {}", app->name) : started.error().message);
            if (k < n && pause_ms > 0) {
                co_await m_parts.pause(std::chrono::milliseconds(pause_ms));
            }
        }
        co_return lines;
    }

private:
    // Returns a copy made under the lock, so the caller can use it while other threads change the
    // map. An id never started here gives an empty list.
    std::vector<pid_t> sessions_of(const std::string& id)
    {
        std::lock_guard lock(m_sessions_mutex);
        auto it = m_sessions.find(id);
        return it == m_sessions.end() ? std::vector<pid_t>{} : it->second;
    }

    // {id: {running, pids}} from one look at this user's processes. Sessions
    // started here that no process is in any more are forgotten.
    json running_map(const std::vector<App>& apps)
    {
        json map = json::object();
        if (apps.empty()) {
            return map;
        }
        // matches[i] belongs to apps[i]; the last loop relies on the two lists having the same
        // order.
        std::vector<AppMatch> matches;
        bool environment = false;
        for (const auto& app : apps) {
            matches.push_back(match_app(app));
            // One app that needs the runtime's marks is enough to have them gathered for the whole
            // listing; otherwise that work is left out.
            environment = environment || matches.back().needs_environment();
        }
        const auto processes = list_user_processes(environment);
        std::map<std::string, std::vector<pid_t>> sessions;
        {
            std::lock_guard lock(m_sessions_mutex);
            for (auto it = m_sessions.begin(); it != m_sessions.end();) {
                auto& list = it->second;
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](pid_t sid) {
                                              return std::none_of(
                                                  processes.begin(), processes.end(),
                                                  [sid](const ProcessFacts& p) { return p.session == sid; });
                                          }),
                           list.end());
                it = list.empty() ? m_sessions.erase(it) : std::next(it);
            }
            // The comparison below works on this copy, so starts on other threads don't wait for
            // it.
            sessions = m_sessions;
        }
        for (std::size_t i = 0; i < apps.size(); ++i) {
            const auto& app = apps[i];
            const auto found = sessions.find(app.id);
            const std::vector<pid_t> none;
            const auto& own = found == sessions.end() ? none : found->second;
            json pids = json::array();
            for (const auto& p : processes) {
                // Each app is tested by itself, so one process can count for two apps that name
                // the same program.
                if (belongs(matches[i], own, p)) {
                    pids.push_back(static_cast<std::uint32_t>(p.pid));
                }
            }
            map[app.id] = json{{"running", !pids.empty()}, {"pids", std::move(pids)}};
        }
        return map;
    }

    struct AllApps {
        std::vector<App> apps;
        // Constant and shared, so the kept look and several callers can hold the same map without
        // copying it or locking while they read.
        std::shared_ptr<const json> running;
    };

    // The stored apps and their running map, kept unless an app was saved,
    // deleted, started or closed here while they were being read.
    AllApps look_at_all()
    {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(m_look_mutex);
            // Noted before anything is read. If app_save raises it from 4 to 5 meanwhile, the
            // comparison below fails and the result isn't kept, though its caller still gets it.
            generation = m_generation;
        }
        // Taken before the reading starts, so the age that recent_running_apps works out counts
        // the time the look itself took.
        auto taken = std::chrono::steady_clock::now();
        AllApps all;
        all.apps = read_apps(*m_parts.db);
        all.running = std::make_shared<const json>(running_map(all.apps));
        std::lock_guard lock(m_look_mutex);
        // Of two looks in the same generation, the one that began later is kept, even if the
        // earlier one finishes last.
        if (generation == m_generation && (!m_look.running || m_look.taken <= taken)) {
            m_look = Look{generation, taken, all.running};
        }
        return all;
    }

    // Called after a change is complete. Dropping the kept map isn't enough: raising the
    // generation also stops a look already under way from being kept.
    void forget_look()
    {
        std::lock_guard lock(m_look_mutex);
        ++m_generation;
        m_look.running.reset();
    }

    // A finished look with the generation and time it began at; a null running means that nothing
    // is kept.
    struct Look {
        std::uint64_t generation = 0;
        std::chrono::steady_clock::time_point taken;
        std::shared_ptr<const json> running;
    };

    LauncherParts m_parts;
    std::atomic<Runtime*> m_runtime{nullptr};
    // The sessions of the apps started here, by app id.
    std::mutex m_sessions_mutex;
    std::map<std::string, std::vector<pid_t>> m_sessions;
    std::mutex m_look_mutex;
    // Only ever goes up, once for each forget_look, and is read and written under m_look_mutex.
    std::uint64_t m_generation = 0;
    Look m_look;
};

}  // namespace

std::shared_ptr<Launcher> create_launcher(LauncherParts parts)
{
    // Made through make_shared, which gives shared_from_this the owner it needs.
    return std::make_shared<LocalLauncher>(std::move(parts));
}

}  // namespace vantore
