#include "launcher/catalogue.h"

#include <cstdlib>
#include <set>

#include "core/ids.h"
#include "launcher/desktop_entry.h"
#include "platform/app_process.h"

namespace vantore {

namespace {

struct CatalogueRow {
    const char* name;
    const char* category;
    std::vector<const char*> ids;  // launcher ids, the usual one first
};

const std::vector<CatalogueRow>& rows()
{
    static const std::vector<CatalogueRow> ROWS = {
        // Native packages, Flatpak and Snap (snapd names its launchers
        // "<snap>_<app>").
        {"OBS Studio", "Streaming", {"com.obsproject.Studio", "obs-studio_obs-studio"}},
        {"Fennorack", "Quorvane", {"org.quorvane.fennorack"}},
        {"Discord", "Chat", {"discord", "com.discordapp.Discord", "discord_discord"}},
        {"Spotify", "Music", {"spotify", "com.spotify.Client", "spotify_spotify"}},
        {"Google Chrome", "Browser", {"google-chrome", "com.google.Chrome"}},
        {"Microsoft Edge", "Browser", {"microsoft-edge", "com.microsoft.Edge"}},
        {"Firefox", "Browser", {"firefox", "firefox-esr", "org.mozilla.firefox", "firefox_firefox"}},
        {"Steam", "Games", {"steam", "com.valvesoftware.Steam", "steam_steam"}},
    };
    return ROWS;
}

constexpr std::size_t MAX_LAUNCHER_BYTES = 1 << 20;

std::optional<std::string> program_of(const std::string& word)
{
    if (!word.empty() && word.front() == '/') {
        if (is_executable_file(word)) {
            return word;
        }
        return std::nullopt;
    }
    // A relative path is neither a full path nor a name to look up.
    return find_on_path(word);
}

// The app a launcher file gives, or none when it is hidden, not an
// application, its TryExec fails, its Exec is invalid or its program missing.
std::optional<App> app_from_launcher(const std::string& file, const std::string& desktop_id, const CatalogueRow& row)
{
    auto text = read_small_regular_file(file, MAX_LAUNCHER_BYTES);
    if (!text) {
        return std::nullopt;
    }
    auto entry = parse_desktop_entry(*text);
    if (!entry || entry->hidden || entry->type != "Application") {
        return std::nullopt;
    }
    if (entry->try_exec && !program_of(*entry->try_exec)) {
        return std::nullopt;
    }
    auto command = exec_command(*entry, file);
    if (!command) {
        return std::nullopt;
    }
    auto program = program_of(command->front());
    if (!program) {
        return std::nullopt;
    }
    App app;
    app.id = new_record_id("app");
    app.name = row.name;
    app.path = *program;
    app.args.assign(command->begin() + 1, command->end());
    if (entry->path && !entry->path->empty()) {
        app.cwd = *entry->path;
    }
    app.category = row.category;
    app.desktop_id = desktop_id;
    return app;
}

void add_folder(std::vector<std::string>& out, std::string folder)
{
    if (!folder.empty() && folder.front() == '/') {
        out.push_back(std::move(folder));
    }
}

}  // namespace

CatalogueFolders catalogue_folders_from_environment()
{
    CatalogueFolders folders;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && data_home[0] == '/') {
        folders.data_folders.emplace_back(data_home);
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        folders.data_folders.push_back(std::string(home) + "/.local/share");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
    std::size_t pos = 0;
    while (pos <= list.size()) {
        auto colon = list.find(':', pos);
        add_folder(folders.data_folders,
                   list.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
        if (colon == std::string::npos) {
            break;
        }
        pos = colon + 1;
    }
    return folders;
}

std::vector<App> installed_app_catalogue(const CatalogueFolders& folders)
{
    std::vector<App> found;
    std::set<std::string> names;
    for (const auto& row : rows()) {
        if (names.count(row.name) != 0) {
            continue;
        }
        // An earlier folder wins over a later one, then an earlier id; a
        // launcher shadows the same id in later folders even when unusable
        // (Hidden=true is how a user removes a system launcher).
        std::set<std::string> decided;
        std::optional<App> app;
        for (const auto& folder : folders.data_folders) {
            for (const char* id : row.ids) {
                if (decided.count(id) != 0) {
                    continue;
                }
                std::string file = folder + "/applications/" + id + ".desktop";
                if (!path_exists(file)) {
                    continue;
                }
                decided.insert(id);
                app = app_from_launcher(file, id, row);
                if (app) {
                    break;
                }
            }
            if (app) {
                break;
            }
        }
        if (app) {
            names.insert(row.name);
            found.push_back(std::move(*app));
        }
    }
    return found;
}

}  // namespace vantore
