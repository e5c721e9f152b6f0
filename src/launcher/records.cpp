/*
 * Turns JSON values into App and LaunchGroup records and back, and holds an App to the rules on
 * its name, path, arguments and icon. The readers check only that keys are present where required
 * and have the right type, so a record that reads well can still fail validate_app. That check
 * sorts the path by its extension first, because the kind decides whether arguments are allowed at
 * all.
 */
#include "launcher/records.h"

#include "core/json_read.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/unicode_case.h"

namespace vantore {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr IntegerWords SIGNED{"a 64-bit signed integer", true};
constexpr IntegerWords FROM_ZERO{"a non-negative integer", true};

// A list of texts, each refused as "… expected a string for `args` in an App".
Result<std::vector<std::string>> read_texts(const JsonFields& fields, std::string_view key, bool required)
{
    return fields.list<std::string>(key, "a list of strings", required, [&](const json& item) -> Result<std::string> {
        if (!item.is_string()) {
            return fields.wrong(key, item, "a string");
        }
        return item.get<std::string>();
    });
}

// Counts decoded characters, not bytes: utf8_next_lenient moves i past one character per call, so
// sixty "漢" are 180 bytes but count as 60.
std::size_t count_chars(std::string_view text)
{
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        utf8_next_lenient(text, i);
        ++n;
    }
    return n;
}

// substr shortens itself to what text holds, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string file_extension_lower(std::string_view path)
{
    // Directories are cut off first, or the dot in "/home/me/.config/tool" would pass for the
    // start of an extension.
    auto slash = path.find_last_of('/');
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = file.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return unicode_lower(file.substr(dot + 1));
}

AppKind app_kind(std::string_view path)
{
    std::string ext = file_extension_lower(path);
    if (ext == "desktop") {
        return AppKind::Launcher;
    }
    if (ext == "sh") {
        return AppKind::Script;
    }
    if (ext == "url") {
        return AppKind::WebLink;
    }
    if (ext == "lnk" || ext == "bat" || ext == "cmd") {
        return AppKind::Refused;
    }
    // Only the last extension counts, so "tool.exe.bak" ends up here, as do names with no
    // extension.
    return AppKind::Program;
}

Result<App> read_app(const json& value)
{
    if (!value.is_object()) {
        return json_wrong_type(value, "an App");
    }
    JsonFields r(value, {true, "an App"});
    App app;
    TRY_ASSIGN(app.id, r.text("id"));
    TRY_ASSIGN(app.name, r.text("name"));
    TRY_ASSIGN(app.path, r.text("path"));
    TRY_ASSIGN(app.args, read_texts(r, "args", false));
    TRY_ASSIGN(app.cwd, r.opt_text("cwd", "a string or null"));
    TRY_ASSIGN(app.icon, r.opt_text("icon", "a string or null"));
    TRY_ASSIGN(app.category, r.text_or("category", std::string()));
    TRY_ASSIGN(app.auto_start, r.flag_or("auto_start", false));
    TRY_ASSIGN(app.sort, r.signed_or("sort", 0, SIGNED));
    TRY_ASSIGN(app.desktop_id, r.opt_text("desktop_id", "a string or null"));
    return app;
}

Result<LaunchGroup> read_launch_group(const json& value)
{
    if (!value.is_object()) {
        return json_wrong_type(value, "a LaunchGroup");
    }
    JsonFields r(value, {true, "a LaunchGroup"});
    LaunchGroup group;
    TRY_ASSIGN(group.id, r.text("id"));
    TRY_ASSIGN(group.name, r.text("name"));
    TRY_ASSIGN(group.app_ids, read_texts(r, "app_ids", true));
    // The default repeats the initial value of delay_ms in LaunchGroup; change both together.
    // Negative and fractional numbers are refused.
    TRY_ASSIGN(group.delay_ms, r.unsigned_or("delay_ms", 1500, FROM_ZERO));
    TRY_ASSIGN(group.sort, r.signed_or("sort", 0, SIGNED));
    return group;
}

ordered_json app_json(const App& app)
{
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the output.
    ordered_json out;
    out["id"] = app.id;
    out["name"] = app.name;
    out["path"] = app.path;
    out["args"] = app.args;
    // An unset optional is written as null, which read_app takes back as unset. Both branches are
    // wrapped because ?: needs a common type.
    out["cwd"] = app.cwd ? ordered_json(*app.cwd) : ordered_json(nullptr);
    out["icon"] = app.icon ? ordered_json(*app.icon) : ordered_json(nullptr);
    out["category"] = app.category;
    out["auto_start"] = app.auto_start;
    out["sort"] = app.sort;
    out["desktop_id"] = app.desktop_id ? ordered_json(*app.desktop_id) : ordered_json(nullptr);
    return out;
}

ordered_json launch_group_json(const LaunchGroup& group)
{
    ordered_json out;
    out["id"] = group.id;
    out["name"] = group.name;
    out["app_ids"] = group.app_ids;
    out["delay_ms"] = group.delay_ms;
    out["sort"] = group.sort;
    return out;
}

Result<void> validate_app(const App& app)
{
    if (blank_name(app.name) || count_chars(app.name) > MAX_APP_NAME) {
        return fail("Give the app a name (up to 60 characters).");
    }
    // Must come before the kind is worked out: an empty path has no extension and would count as a
    // Program.
    if (trim(app.path).empty()) {
        return fail(Error(APP_PATH_MISSING).on_field("path"));
    }
    AppKind kind = app_kind(app.path);
    if (kind == AppKind::Refused) {
        return fail("Pick a program, a launcher (.desktop), a web shortcut (.url) or a shell script (.sh).");
    }
    if (kind != AppKind::Program) {
        if (!app.args.empty()) {
            return fail(
                "Launchers, web shortcuts and scripts can't take extra arguments here. Put them inside the launcher or "
                "script.");
        }
    } else {
        if (app.args.size() > MAX_APP_ARGS) {
            return fail("Too many or too long launch arguments.");
        }
        for (const auto& a : app.args) {
            // Length is in bytes here, unlike the name's. A program receives its arguments as
            // NUL-terminated strings, so "a\0b" would arrive as "a".
            if (a.size() > MAX_APP_ARG_BYTES || a.find('\0') != std::string::npos) {
                return fail("Too many or too long launch arguments.");
            }
        }
    }
    if (app.icon) {
        const std::string& icon = *app.icon;
        // The match is case-sensitive and looks at the prefix alone, so "color:" with nothing
        // after it passes, while an icon that is set but empty fails.
        bool known = starts_with(icon, "data:image/png;base64,") || starts_with(icon, "data:image/jpeg;base64,") ||
                     starts_with(icon, "data:image/webp;base64,") || starts_with(icon, "color:");
        // The limit is on the encoded text, prefix included. Base64 turns 3 bytes into 4
        // characters, so a 256 KB image (262144 bytes) takes 349528, and 349550 with the PNG
        // prefix, which fits in 350000.
        if (icon.size() > MAX_ICON_BYTES || !known) {
            return fail("Icons must be a PNG, JPEG or WebP image under 256 KB.");
        }
    }
    return ok();
}

}  // namespace vantore
