#include "launcher/records.h"

#include <limits>

#include "core/text.h"
#include "core/utf8.h"
#include "platform/unicode_case.h"

namespace vantore {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

class Reader {
public:
    Reader(const json& object, const char* record)
        : m_object(object)
        , m_record(record)
    {
    }

    const json* find(const char* key) const
    {
        auto it = m_object.find(key);
        return it == m_object.end() ? nullptr : &*it;
    }

    Result<std::string> text(const char* key) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            return missing(key);
        }
        if (!v->is_string()) {
            return wrong(key, *v, "a string");
        }
        return v->get<std::string>();
    }

    Result<std::string> text_or_empty(const char* key) const
    {
        if (find(key) == nullptr) {
            return std::string();
        }
        return text(key);
    }

    Result<std::optional<std::string>> optional_text(const char* key) const
    {
        const json* v = find(key);
        if (v == nullptr || v->is_null()) {
            return std::optional<std::string>();
        }
        if (!v->is_string()) {
            return wrong(key, *v, "a string or null");
        }
        return std::optional<std::string>(v->get<std::string>());
    }

    Result<std::vector<std::string>> texts(const char* key, bool required) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            if (required) {
                return missing(key);
            }
            return std::vector<std::string>();
        }
        if (!v->is_array()) {
            return wrong(key, *v, "a list of strings");
        }
        std::vector<std::string> out;
        out.reserve(v->size());
        for (const auto& item : *v) {
            if (!item.is_string()) {
                return wrong(key, item, "a string");
            }
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    Result<bool> boolean(const char* key) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            return false;
        }
        if (!v->is_boolean()) {
            return wrong(key, *v, "a boolean");
        }
        return v->get<bool>();
    }

    Result<std::int64_t> signed_integer(const char* key) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            return std::int64_t{0};
        }
        if (v->is_number_unsigned()) {
            auto n = v->get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return wrong(key, *v, "a 64-bit signed integer");
            }
            return static_cast<std::int64_t>(n);
        }
        if (v->is_number_integer()) {
            return v->get<std::int64_t>();
        }
        return wrong(key, *v, "a 64-bit signed integer");
    }

    Result<std::uint64_t> unsigned_integer(const char* key, std::uint64_t absent) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            return absent;
        }
        if (v->is_number_unsigned()) {
            return v->get<std::uint64_t>();
        }
        if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
            return static_cast<std::uint64_t>(v->get<std::int64_t>());
        }
        return wrong(key, *v, "a non-negative integer");
    }

private:
    tl::unexpected<Error> missing(const char* key) const
    {
        return fail(format("missing field `{}` in {}", key, m_record));
    }
    tl::unexpected<Error> wrong(const char* key, const json& got, const char* expected) const
    {
        return fail(
            format("invalid type: {}, expected {} for `{}` in {}", describe_json_value(got), expected, key, m_record));
    }

    const json& m_object;
    const char* m_record;
};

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

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

std::string file_extension_lower(std::string_view path)
{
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
    return AppKind::Program;
}

Result<App> read_app(const json& value)
{
    if (!value.is_object()) {
        return fail(format("invalid type: {}, expected an App", describe_json_value(value)));
    }
    Reader r(value, "an App");
    App app;
    TRY_ASSIGN(app.id, r.text("id"));
    TRY_ASSIGN(app.name, r.text("name"));
    TRY_ASSIGN(app.path, r.text("path"));
    TRY_ASSIGN(app.args, r.texts("args", false));
    TRY_ASSIGN(app.cwd, r.optional_text("cwd"));
    TRY_ASSIGN(app.icon, r.optional_text("icon"));
    TRY_ASSIGN(app.category, r.text_or_empty("category"));
    TRY_ASSIGN(app.auto_start, r.boolean("auto_start"));
    TRY_ASSIGN(app.sort, r.signed_integer("sort"));
    return app;
}

Result<LaunchGroup> read_launch_group(const json& value)
{
    if (!value.is_object()) {
        return fail(format("invalid type: {}, expected a LaunchGroup", describe_json_value(value)));
    }
    Reader r(value, "a LaunchGroup");
    LaunchGroup group;
    TRY_ASSIGN(group.id, r.text("id"));
    TRY_ASSIGN(group.name, r.text("name"));
    TRY_ASSIGN(group.app_ids, r.texts("app_ids", true));
    TRY_ASSIGN(group.delay_ms, r.unsigned_integer("delay_ms", 1500));
    TRY_ASSIGN(group.sort, r.signed_integer("sort"));
    return group;
}

ordered_json app_json(const App& app)
{
    ordered_json out;
    out["id"] = app.id;
    out["name"] = app.name;
    out["path"] = app.path;
    out["args"] = app.args;
    out["cwd"] = app.cwd ? ordered_json(*app.cwd) : ordered_json(nullptr);
    out["icon"] = app.icon ? ordered_json(*app.icon) : ordered_json(nullptr);
    out["category"] = app.category;
    out["auto_start"] = app.auto_start;
    out["sort"] = app.sort;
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
    if (trim(app.name).empty() || count_chars(app.name) > MAX_APP_NAME) {
        return fail("Give the app a name (up to 60 characters).");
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
            if (a.size() > MAX_APP_ARG_BYTES || a.find('\0') != std::string::npos) {
                return fail("Too many or too long launch arguments.");
            }
        }
    }
    if (app.icon) {
        const std::string& icon = *app.icon;
        bool known = starts_with(icon, "data:image/png;base64,") || starts_with(icon, "data:image/jpeg;base64,")
            || starts_with(icon, "data:image/webp;base64,") || starts_with(icon, "color:");
        if (icon.size() > MAX_ICON_BYTES || !known) {
            return fail("Icons must be a PNG, JPEG or WebP image under 256 KB.");
        }
    }
    return ok();
}

} // namespace vantore
