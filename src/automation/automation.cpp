#include "automation/automation.h"

#include <cmath>
#include <limits>

#include "core/ids.h"
#include "core/text.h"
#include "store/store.h"

namespace vantore {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::uint64_t MAX_DELAY_MS = 600000;
constexpr std::size_t MAX_ACTIONS = 20;

tl::unexpected<Error> missing(const char* key)
{
    return fail(format("missing field `{}`", key));
}

tl::unexpected<Error> wrong(const char* key, const json& got, const char* expected)
{
    return fail(format("invalid type: {}, expected {} for `{}`", describe_json_value(got), expected, key));
}

// The record's fields as an object, also from the array form.
Result<json> as_object(const json& value, const char* record, std::initializer_list<const char*> fields)
{
    if (value.is_object()) {
        return value;
    }
    if (value.is_array() && value.size() == fields.size()) {
        json object = json::object();
        std::size_t i = 0;
        for (const char* field : fields) {
            object[field] = value[i++];
        }
        return object;
    }
    return fail(format("invalid type: {}, expected {}", describe_json_value(value), record));
}

const json* find(const json& object, const char* key)
{
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Result<std::string> required_text(const json& object, const char* key)
{
    const json* v = find(object, key);
    if (v == nullptr) {
        return missing(key);
    }
    if (!v->is_string()) {
        return wrong(key, *v, "a string");
    }
    return v->get<std::string>();
}

Result<std::uint64_t> unsigned_or(const json& object, const char* key, std::uint64_t fallback)
{
    const json* v = find(object, key);
    if (v == nullptr) {
        return fallback;
    }
    if (v->is_number_unsigned()) {
        return v->get<std::uint64_t>();
    }
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
    return wrong(key, *v, "a whole number from 0 up");
}

Result<std::int64_t> signed_or(const json& object, const char* key, std::int64_t fallback)
{
    const json* v = find(object, key);
    if (v == nullptr) {
        return fallback;
    }
    if (v->is_number_integer()) {
        return v->get<std::int64_t>();
    }
    if (v->is_number_unsigned()) {
        return wrong(key, *v, "a whole number within the 64-bit range");
    }
    return wrong(key, *v, "a whole number");
}

json params_of(const json& object)
{
    const json* v = find(object, "params");
    return v == nullptr ? json(nullptr) : *v;
}

Result<Trigger> read_trigger(const json& value)
{
    TRY_ASSIGN(json object, as_object(value, "a Trigger", {"kind", "params"}));
    Trigger t;
    TRY_ASSIGN(t.kind, required_text(object, "kind"));
    t.params = params_of(object);
    return t;
}

Result<Condition> read_condition(const json& value)
{
    TRY_ASSIGN(json object, as_object(value, "a Condition", {"kind", "params"}));
    Condition c;
    TRY_ASSIGN(c.kind, required_text(object, "kind"));
    c.params = params_of(object);
    return c;
}

Result<Action> read_action(const json& value)
{
    TRY_ASSIGN(json object, as_object(value, "an Action", {"kind", "params", "delay_ms"}));
    Action a;
    TRY_ASSIGN(a.kind, required_text(object, "kind"));
    a.params = params_of(object);
    TRY_ASSIGN(a.delay_ms, unsigned_or(object, "delay_ms", 0));
    return a;
}

template <typename T, typename F>
Result<std::vector<T>> read_list(const json& object, const char* key, bool required, F read_one)
{
    std::vector<T> out;
    const json* v = find(object, key);
    if (v == nullptr) {
        if (required) {
            return missing(key);
        }
        return out;
    }
    if (!v->is_array()) {
        return wrong(key, *v, "a sequence");
    }
    out.reserve(v->size());
    for (const auto& item : *v) {
        TRY_ASSIGN(T one, read_one(item));
        out.push_back(std::move(one));
    }
    return out;
}

// params as sent, written back as they were read.
ordered_json params_out(const json& params)
{
    return ordered_json::parse(params.dump());
}

// One catalogue entry; `params` keys come out in byte order.
json entry(const char* kind, const char* label, json params = nullptr)
{
    json e = json::object();
    e["kind"] = kind;
    e["label"] = label;
    if (!params.is_null()) {
        e["params"] = std::move(params);
    }
    return e;
}

json catalog_triggers()
{
    return json::array({
        entry("obs.stream.started", "OBS starts streaming"),
        entry("obs.stream.stopped", "OBS stops streaming"),
        entry("obs.record.started", "OBS starts recording"),
        entry("obs.record.stopped", "OBS stops recording"),
        entry("obs.scene.changed", "Scene changes", {{"scene", "text?"}}),
        entry("obs.disconnected", "OBS disconnects"),
        entry("obs.connected", "OBS connects"),
        entry("audio.device.disconnected", "An audio device disconnects", {{"name_contains", "text?"}}),
        entry("audio.device.connected", "An audio device connects", {{"name_contains", "text?"}}),
        entry("system.threshold", "CPU / RAM / GPU stays above a level",
              {{"above", "number"}, {"for_s", "number"}, {"metric", json::array({"cpu", "ram", "gpu", "vram"})}}),
        entry("clip.created", "Fennorack saves a clip"),
        entry("chat.spike", "Chat suddenly gets busy (Quorvane VESK)"),
        entry("vantore.started", "VANTORE starts"),
    });
}

json catalog_conditions()
{
    return json::array({
        entry("is_live", "I'm streaming", {{"value", "bool"}}),
        entry("is_recording", "I'm recording", {{"value", "bool"}}),
        entry("scene_is", "Current scene is", {{"scene", "text"}}),
        entry("profile_is", "Active profile is", {{"profile_id", "profile"}}),
        entry("time_between", "Time is between", {{"from", "HH:MM"}, {"to", "HH:MM"}}),
        entry("app_running", "An app is running", {{"app_id", "app"}, {"value", "bool"}}),
    });
}

json catalog_actions()
{
    return json::array({
        entry("obs.switch_scene", "Switch scene", {{"scene", "scene"}}),
        entry("obs.set_source_visible", "Show / hide a source",
              {{"scene", "scene"}, {"source", "text"}, {"visible", "bool"}}),
        entry("obs.mute_input", "Mute / unmute an OBS input", {{"input", "input"}, {"muted", "bool"}}),
        entry("obs.start_record", "Start recording"),
        entry("obs.stop_record", "Stop recording"),
        entry("obs.reconnect", "Reconnect to OBS"),
        entry("launch_app", "Open an app", {{"app_id", "app"}}),
        entry("launch_group", "Open a launch group", {{"group_id", "group"}}),
        entry("apply_profile", "Apply a profile", {{"allow_live", "bool"}, {"profile_id", "profile"}}),
        entry("open_record_folder", "Open the recording folder"),
        entry("notify", "Show a notification",
              {{"body", "text?"}, {"priority", json::array({"low", "normal", "high"})}, {"title", "text"}}),
        entry("fennorack.clip", "Save a clip in Fennorack", {{"reason", "text?"}}),
        entry("open_url", "Open a web page", {{"url", "https"}}),
    });
}

bool listed(const json& entries, const std::string& kind)
{
    for (const auto& e : entries) {
        if (e["kind"] == kind) {
            return true;
        }
    }
    return false;
}

const json* param(const json& params, const char* key)
{
    if (!params.is_object()) {
        return nullptr;
    }
    return find(params, key);
}

bool https_address(const json* url)
{
    if (url == nullptr || !url->is_string()) {
        return false;
    }
    const auto& text = url->get_ref<const std::string&>();
    return text.size() >= 8 && text.compare(0, 8, "https://") == 0;
}

}  // namespace

Result<Automation> read_automation(const json& value)
{
    TRY_ASSIGN(json object, as_object(value, "an Automation",
                                      {"id", "name", "enabled", "trigger", "conditions", "actions", "cooldown_s",
                                       "sort"}));
    Automation a;
    if (const json* id = find(object, "id")) {
        if (!id->is_string()) {
            return wrong("id", *id, "a string");
        }
        a.id = id->get<std::string>();
    }
    TRY_ASSIGN(a.name, required_text(object, "name"));
    if (const json* enabled = find(object, "enabled")) {
        if (!enabled->is_boolean()) {
            return wrong("enabled", *enabled, "a boolean");
        }
        a.enabled = enabled->get<bool>();
    }
    const json* trigger = find(object, "trigger");
    if (trigger == nullptr) {
        return missing("trigger");
    }
    TRY_ASSIGN(a.trigger, read_trigger(*trigger));
    TRY_ASSIGN(a.conditions, read_list<Condition>(object, "conditions", false, read_condition));
    TRY_ASSIGN(a.actions, read_list<Action>(object, "actions", true, read_action));
    TRY_ASSIGN(a.cooldown_s, unsigned_or(object, "cooldown_s", 10));
    TRY_ASSIGN(a.sort, signed_or(object, "sort", 0));
    return a;
}

ordered_json write_automation(const Automation& a)
{
    ordered_json conditions = ordered_json::array();
    for (const auto& c : a.conditions) {
        ordered_json one = ordered_json::object();
        one["kind"] = c.kind;
        one["params"] = params_out(c.params);
        conditions.push_back(std::move(one));
    }
    ordered_json actions = ordered_json::array();
    for (const auto& x : a.actions) {
        ordered_json one = ordered_json::object();
        one["kind"] = x.kind;
        one["params"] = params_out(x.params);
        one["delay_ms"] = x.delay_ms;
        actions.push_back(std::move(one));
    }
    ordered_json trigger = ordered_json::object();
    trigger["kind"] = a.trigger.kind;
    trigger["params"] = params_out(a.trigger.params);
    ordered_json out = ordered_json::object();
    out["id"] = a.id;
    out["name"] = a.name;
    out["enabled"] = a.enabled;
    out["trigger"] = std::move(trigger);
    out["conditions"] = std::move(conditions);
    out["actions"] = std::move(actions);
    out["cooldown_s"] = a.cooldown_s;
    out["sort"] = a.sort;
    return out;
}

ordered_json automation_run_row(const AutomationRunRow& row)
{
    ordered_json out = ordered_json::object();
    out["automation_id"] = row.automation_id;
    out["at"] = std::isfinite(row.at) ? ordered_json(row.at) : ordered_json(nullptr);
    out["ok"] = row.ok;
    out["detail"] = row.detail;
    return out;
}

json automation_catalog()
{
    json out = json::object();
    out["triggers"] = catalog_triggers();
    out["conditions"] = catalog_conditions();
    out["actions"] = catalog_actions();
    return out;
}

bool is_trigger_kind(const std::string& kind)
{
    static const json entries = catalog_triggers();
    return listed(entries, kind);
}

bool is_condition_kind(const std::string& kind)
{
    static const json entries = catalog_conditions();
    return listed(entries, kind);
}

bool is_action_kind(const std::string& kind)
{
    static const json entries = catalog_actions();
    return listed(entries, kind);
}

Result<std::vector<Automation>> read_stored_automations(Store& db)
{
    auto rows = db.list_records(AUTOMATIONS_TABLE);
    if (!rows) {
        return tl::unexpected(rows.error());
    }
    std::vector<Automation> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto read = read_automation(row);
        if (read) {
            out.push_back(std::move(*read));
        }
    }
    return out;
}

std::vector<Automation> load_automations(Store& db)
{
    return read_stored_automations(db).value_or(std::vector<Automation>());
}

Result<Automation> save_automation(Store& db, const json& value)
{
    auto read = read_automation(value);
    if (!read) {
        return fail("Invalid automation: " + read.error().message);
    }
    Automation a = std::move(*read);
    a.id = ensure_id(a.id, "auto");
    if (trim(a.name).empty()) {
        return fail("Give the automation a name.");
    }
    if (!is_trigger_kind(a.trigger.kind)) {
        return fail(format("Unknown trigger {}", a.trigger.kind));
    }
    for (const auto& c : a.conditions) {
        if (!is_condition_kind(c.kind)) {
            return fail(format("Unknown condition {}", c.kind));
        }
    }
    if (a.actions.empty()) {
        return fail("Add at least one action.");
    }
    if (a.actions.size() > MAX_ACTIONS) {
        return fail("Up to 20 actions per automation.");
    }
    for (const auto& x : a.actions) {
        if (!is_action_kind(x.kind)) {
            return fail(format("Unknown action {}", x.kind));
        }
    }
    for (const auto& x : a.actions) {
        if (x.kind == "open_url" && !https_address(param(x.params, "url"))) {
            return fail("Web pages must start with https://");
        }
        if (x.delay_ms > MAX_DELAY_MS) {
            return fail("Delays are capped at 10 minutes.");
        }
    }
    if (a.trigger.kind == "system.threshold") {
        const json* above = param(a.trigger.params, "above");
        if (above == nullptr || !above->is_number() || !(above->get<double>() >= 1.0) ||
            !(above->get<double>() <= 100.0)) {
            return fail("Pick a level between 1 and 100%.");
        }
        const json* metric = param(a.trigger.params, "metric");
        if (metric == nullptr || !metric->is_string() ||
            (*metric != "cpu" && *metric != "ram" && *metric != "gpu" && *metric != "vram")) {
            return fail("Pick CPU, RAM, GPU or VRAM.");
        }
    }
    if (a.cooldown_s < 2) {
        return fail("Cooldown must be at least 2 seconds.");
    }
    auto stored = db.put_record(AUTOMATIONS_TABLE, a.id, a.sort, json::parse(write_automation(a).dump()));
    if (!stored) {
        return fail(stored.error().message);
    }
    return a;
}

}  // namespace vantore
