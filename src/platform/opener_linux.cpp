// Opening targets on Linux goes through GIO, which follows the desktop's
// default applications (mimeapps.list, the desktop files of XDG_DATA_DIRS).

#include <gio/gio.h>

#include <memory>
#include <string>

#include "core/text.h"
#include "platform/glib_ptr.h"
#include "platform/opener.h"

namespace vantore {

namespace {

constexpr std::string_view SETTINGS_SCHEME = "ms-settings:";

// Settings pages that the program asks for, and the programs that show the
// same thing, in the order they are tried: the desktop's own settings first.
struct SettingsPage {
    std::string_view page;
    const char* program;
    const char* argument;  // may be null
};

constexpr SettingsPage SETTINGS_PAGES[] = {
    {"sound", "gnome-control-center", "sound"},
    {"sound", "pavucontrol", nullptr},
};

bool is_settings_page(const SettingsPage& entry, std::string_view target)
{
    return target.starts_with(SETTINGS_SCHEME) && entry.page == target.substr(SETTINGS_SCHEME.size());
}

// Starts the desktop's settings program on the page. Answers false when that
// program is not installed, so the target goes to whatever handles the
// ms-settings scheme on this desktop, if anything does.
bool launch_settings(const SettingsPage& page, Result<void>& outcome)
{
    GCharPtr program(g_find_program_in_path(page.program));
    if (!program) {
        return false;
    }
    GCharPtr quoted(g_shell_quote(program.get()));
    std::string command_line = quoted.get();
    if (page.argument != nullptr) {
        command_line += std::string(" ") + page.argument;
    }
    GError* raw = nullptr;
    GObjectPtr<GAppInfo> app(
        g_app_info_create_from_commandline(command_line.c_str(), nullptr, G_APP_INFO_CREATE_NONE, &raw));
    if (app && g_app_info_launch(app.get(), nullptr, nullptr, &raw)) {
        outcome = ok();
    } else {
        GErrorPtr error(raw);
        outcome = fail(error ? error->message : "the settings program could not be started");
    }
    return true;
}

Result<void> open_target(const std::string& target)
{
    if (target.empty()) {
        return fail("there is nothing to open");
    }
    if (target.find('\0') != std::string::npos) {
        return fail("the target contains a NUL character");
    }
    bool settings = target.starts_with(SETTINGS_SCHEME);
    for (const auto& page : SETTINGS_PAGES) {
        Result<void> outcome;
        if (is_settings_page(page, target) && launch_settings(page, outcome)) {
            return outcome;
        }
    }

    // A target with a scheme is a URI already; anything else is a path,
    // which GIO turns into a properly escaped file:// URI.
    std::string uri;
    if (g_uri_peek_scheme(target.c_str()) != nullptr) {
        uri = target;
    } else {
        GObjectPtr<GFile> file(g_file_new_for_path(target.c_str()));
        GCharPtr file_uri(g_file_get_uri(file.get()));
        uri = file_uri.get();
    }

    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
        GErrorPtr error(raw);
        if (settings) {
            // GIO's own words here ("Operation not supported") tell the user nothing.
            return fail("no settings program for this page is installed");
        }
        return fail(error ? error->message : "no application could open it");
    }
    return ok();
}

}  // namespace

Result<void> url_opener(std::string_view target)
{
    std::string copy(target);
    auto opened = open_target(copy);
    if (!opened) {
        return fail(format("Couldn't open {}: {}", copy, opened.error().message));
    }
    return ok();
}

}  // namespace vantore
