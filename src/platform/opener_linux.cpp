// Opening targets on Linux goes through GIO, which follows the desktop's
// default applications (mimeapps.list, the desktop files of XDG_DATA_DIRS).

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/app_process.h"
#include "platform/glib_ptr.h"
#include "platform/opener.h"

namespace vantore {

namespace {

constexpr std::string_view SETTINGS_SCHEME = "ms-settings:";

// The desktop the session runs, from XDG_CURRENT_DESKTOP (a list such as
// "ubuntu:GNOME"; names compared without regard to case).
enum class Desktop { Gnome, Kde, Other };

Desktop current_desktop()
{
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view list = value != nullptr ? value : "";
    while (!list.empty()) {
        auto colon = list.find(':');
        std::string name = ascii_lower(list.substr(0, colon));
        if (name == "gnome") {
            return Desktop::Gnome;
        }
        if (name == "kde") {
            return Desktop::Kde;
        }
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return Desktop::Other;
}

struct SettingsProgram {
    const char* program;
    const char* argument;  // may be null
};

// The sound settings this desktop has, in the order they are tried: the
// desktop's own panel first (GNOME's sound panel; Plasma 6's and Plasma 5's
// audio module), then the PulseAudio mixer, which works on any desktop.
std::vector<SettingsProgram> sound_settings_programs(Desktop desktop)
{
    std::vector<SettingsProgram> out;
    if (desktop == Desktop::Gnome) {
        out.push_back({"gnome-control-center", "sound"});
    } else if (desktop == Desktop::Kde) {
        out.push_back({"systemsettings", "kcm_pulseaudio"});
        out.push_back({"systemsettings5", "kcm_pulseaudio"});
    }
    out.push_back({"pavucontrol", nullptr});
    return out;
}

std::string nothing_to_install_sentence(Desktop desktop)
{
    switch (desktop) {
    case Desktop::Gnome:
        return "No sound settings app is installed. Install GNOME Settings (gnome-control-center) or PulseAudio "
               "Volume Control (pavucontrol).";
    case Desktop::Kde:
        return "No sound settings app is installed. Install Plasma's audio settings (plasma-pa) or PulseAudio Volume "
               "Control (pavucontrol).";
    case Desktop::Other:
        break;
    }
    return "No sound settings app is installed. Install PulseAudio Volume Control (pavucontrol).";
}

Result<void> open_sound_settings()
{
    Desktop desktop = current_desktop();
    for (const auto& candidate : sound_settings_programs(desktop)) {
        auto program = find_on_path(candidate.program);
        if (!program) {
            continue;
        }
        IndependentSpawn spec;
        spec.program = *program;
        if (candidate.argument != nullptr) {
            spec.args.emplace_back(candidate.argument);
        }
        auto started = spawn_independent(spec);
        if (!started) {
            return fail(format("Couldn't open the sound settings: {}", started.error().message));
        }
        return ok();
    }
    return fail(nothing_to_install_sentence(desktop));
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
    // The sound settings answer in their own words: this desktop's program,
    // or what to install for one.
    if (target == SOUND_SETTINGS) {
        return open_sound_settings();
    }
    std::string copy(target);
    auto opened = open_target(copy);
    if (!opened) {
        return fail(format("Couldn't open {}: {}", copy, opened.error().message));
    }
    return ok();
}

}  // namespace vantore
