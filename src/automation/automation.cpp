/*
 * Reads, checks and stores automations as JSON records, and lists the trigger, condition and
 * action kinds they may use. Reading checks shape only, meaning required fields and their types;
 * saving adds the checks on meaning, such as known kinds, delays and levels, before it writes.
 * Rows loaded from the store pass through the reading step alone, so code that runs them can still
 * meet values that saving would refuse. The catalogue feeds both the editor and the kind checks,
 * which keeps what is offered and what is accepted the same.
 */
#include "automation/automation.h"

#include <cmath>

#include "core/ids.h"
#include "core/json_read.h"
#include "core/text.h"
#include "platform/opener.h"
#include "store/store.h"

namespace vantore {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Ten minutes in milliseconds. The refusal sentences in save_automation spell out this limit and
// the next one in words, so a change here needs a change there.
constexpr std::uint64_t MAX_DELAY_MS = 600000;
constexpr std::size_t MAX_ACTIONS = 20;

// How whole numbers are refused; every refusal names its field ("… for `sort`").
constexpr IntegerWords FROM_ZERO{"a whole number from 0 up", true};
constexpr IntegerWords WHOLE{"a whole number", true, "a whole number within the 64-bit range"};

// A trigger or a condition: its kind, and its params as sent.
template <typename T>
Result<T> read_kind_and_params(const json& value, std::string_view record)
{
    TRY_ASSIGN(JsonRecord fields, json_record_object(value, {record}, {"kind", "params"}));
    const json& object = fields.get();
    T out;
    // The kind is required but not compared with the catalogue here; save_automation does that.
    // Missing params aren't an error and stay null.
    TRY_ASSIGN(out.kind, JsonFields(object).text("kind"));
    out.params = json_member(object, "params");
    return out;
}

// Unlike triggers and conditions, an action has a third field, its delay. A missing delay means 0,
// so the action runs as soon as its turn comes; the upper limit is checked only on saving.
Result<Action> read_action(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, {"an Action"}, {"kind", "params", "delay_ms"}));
    const json& object = record.get();
    JsonFields fields(object);
    Action a;
    TRY_ASSIGN(a.kind, fields.text("kind"));
    a.params = json_member(object, "params");
    TRY_ASSIGN(a.delay_ms, fields.unsigned_or("delay_ms", 0, FROM_ZERO));
    return a;
}

// params as sent, written back as they were read.
ordered_json params_out(const json& params)
{
    // The two JSON types differ in how they keep keys, so the value crosses over as text. Plain
    // json sorts its keys, so params come out sorted whatever order they were sent in, and null
    // params come out as null.
    return ordered_json::parse(params.dump());
}

// One catalogue entry; `params` keys come out in byte order. `defaults` holds
// what the run reads for each yes/no or choice parameter that is missing, so
// the editor shows and saves the same value.
json entry(const char* kind, const char* label, json params = nullptr, json defaults = nullptr)
{
    json e = json::object();
    e["kind"] = kind;
    e["label"] = label;
    // A null argument leaves the key out altogether, so an entry without parameters has no
    // `params` key and one without defaults has no `defaults` key. The braced pairs passed by the
    // catalogue functions become JSON objects because each pair starts with a string.
    if (!params.is_null()) {
        e["params"] = std::move(params);
    }
    if (!defaults.is_null()) {
        e["defaults"] = std::move(defaults);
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
              {{"above", "number"}, {"for_s", "number"}, {"metric", json::array({"cpu", "ram", "gpu", "vram"})}},
              {{"metric", "cpu"}}),
        entry("clip.created", "Fennorack saves a clip"),
        entry("chat.spike", "Chat suddenly gets busy (Quorvane VESK)"),
        entry("vantore.started", "VANTORE starts"),
    });
}

// The defaults repeat the fallback that condition_met uses when `value` is missing, which is true.
// If one side changes alone, the editor shows a setting that the run doesn't follow.
json catalog_conditions()
{
    return json::array({
        entry("is_live", "I'm streaming", {{"value", "bool"}}, {{"value", true}}),
        entry("is_recording", "I'm recording", {{"value", "bool"}}, {{"value", true}}),
        entry("scene_is", "Current scene is", {{"scene", "text"}}),
        entry("profile_is", "Active profile is", {{"profile_id", "profile"}}),
        entry("time_between", "Time is between", {{"from", "HH:MM"}, {"to", "HH:MM"}}),
        entry("app_running", "An app is running", {{"app_id", "app"}, {"value", "bool"}}, {{"value", true}}),
    });
}

// These defaults have to agree with the fallbacks in perform and set_source_visible: visible and
// muted true, allow_live false, priority normal. A kind added here is accepted by saving at once,
// but needs its own branch in perform, or each run of it ends as an unknown action.
json catalog_actions()
{
    return json::array({
        entry("obs.switch_scene", "Switch scene", {{"scene", "scene"}}),
        entry("obs.set_source_visible", "Show / hide a source",
              {{"scene", "scene"}, {"source", "text"}, {"visible", "bool"}}, {{"visible", true}}),
        entry("obs.mute_input", "Mute / unmute an OBS input", {{"input", "input"}, {"muted", "bool"}},
              {{"muted", true}}),
        entry("obs.start_record", "Start recording"),
        entry("obs.stop_record", "Stop recording"),
        entry("obs.reconnect", "Reconnect to OBS"),
        entry("launch_app", "Open an app", {{"app_id", "app"}}),
        entry("launch_group", "Open a launch group", {{"group_id", "group"}}),
        entry("apply_profile", "Apply a profile", {{"allow_live", "bool"}, {"profile_id", "profile"}},
              {{"allow_live", false}}),
        entry("open_record_folder", "Open the recording folder"),
        entry("notify", "Show a notification",
              {{"body", "text?"}, {"priority", json::array({"low", "normal", "high"})}, {"title", "text"}},
              {{"priority", "normal"}}),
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

bool web_address(const json* url)
{
    // The order of the tests matters: get_ref throws on a value that isn't a string, so a missing
    // or non-text url has to drop out first.
    return url != nullptr && url->is_string() && is_web_link(url->get_ref<const std::string&>());
}

}  // namespace

Result<Automation> read_automation(const json& value)
{
    // The key order is also the position order when the record comes as an array, so reordering
    // this list changes how such arrays are read.
    TRY_ASSIGN(JsonRecord record,
               json_record_object(value, {"an Automation"},
                                  {"id", "name", "enabled", "trigger", "conditions", "actions", "cooldown_s", "sort"}));
    const json& object = record.get();
    JsonFields fields(object);
    Automation a;
    // A missing id isn't refused: it stays empty here, and save_automation settles it before the
    // record is stored.
    TRY_ASSIGN(a.id, fields.text_or("id", a.id));
    TRY_ASSIGN(a.name, fields.text("name"));
    TRY_ASSIGN(a.enabled, fields.flag_or("enabled", a.enabled));
    const json* trigger = fields.find("trigger");
    if (trigger == nullptr) {
        return fields.missing("trigger");
    }
    TRY_ASSIGN(a.trigger, read_kind_and_params<Trigger>(*trigger, "a Trigger"));
    TRY_ASSIGN(a.conditions, fields.list<Condition>("conditions", "a sequence", false, [](const json& v) {
        return read_kind_and_params<Condition>(v, "a Condition");
    }));
    TRY_ASSIGN(a.actions, fields.list<Action>("actions", "a sequence", true, read_action));
    // The fallback repeats the struct's default of 10 seconds. A smaller number is read as it
    // stands, since the minimum of 2 is checked only on saving.
    TRY_ASSIGN(a.cooldown_s, fields.unsigned_or("cooldown_s", 10, FROM_ZERO));
    TRY_ASSIGN(a.sort, fields.signed_or("sort", 0, WHOLE));
    return a;
}

// ordered_json keeps insertion order, so the assignments below fix the field order of the output.
// It matches the key list in read_automation, and what is written here can be read back there.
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
    // Built on first use and kept, so a check doesn't rebuild the catalogue. C++ makes this
    // initialization thread-safe, and the value is const from then on. The same holds for the two
    // functions below.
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
    // Each goes by the key it is stored under, as the page lists it.
    auto rows = read_rows<Automation>(db, AUTOMATIONS_TABLE, [](const std::string& key, const json& data) {
        // The key replaces any id inside the data: a row stored under "b" whose data says "a"
        // loads as "b". Later look-ups and writes by id then reach the row it came from. Capturing
        // the key by reference is fine because map runs the lambda before this callback returns.
        return read_automation(data).map([&key](Automation a) {
            a.id = key;
            return a;
        });
    });
    if (!rows) {
        return tl::unexpected(rows.error());
    }
    return std::move(rows->records);
}

std::vector<Automation> load_automations(Store& db)
{
    return read_stored_automations(db).value_or(std::vector<Automation>());
}

// The first failed check decides the sentence the user sees, so the order of the checks is part of
// the behaviour. The write comes last, after each refusal has had its chance.
Result<Automation> save_automation(Store& db, const json& value)
{
    auto read = read_automation(value);
    if (!read) {
        return fail("Invalid automation: " + read.error().message);
    }
    Automation a = std::move(*read);
    // The id is settled before the checks and used for both the row key and the returned record,
    // so the caller learns the id of a new automation from the result.
    a.id = ensure_id(a.id, "auto");
    if (blank_name(a.name)) {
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
    // A second pass, run only once every kind is known. With a bad address in the first action and
    // an unknown kind in the second, the unknown kind is what gets reported.
    for (const auto& x : a.actions) {
        if (x.kind == "open_url" && !web_address(json_find(x.params, "url"))) {
            return fail("Web pages must start with http:// or https://");
        }
        // The limit itself is allowed: 600000 ms passes and 600001 is refused.
        if (x.delay_ms > MAX_DELAY_MS) {
            return fail("Delays are capped at 10 minutes.");
        }
    }
    if (a.trigger.kind == "system.threshold") {
        const json* above = json_find(a.trigger.params, "above");
        // The comparisons are negated so that NaN, which fails every comparison, is refused too.
        // Both ends are allowed: 1 and 100 pass, 0.5 and 100.5 don't. The number test comes first
        // because get<double> throws on text.
        if (above == nullptr || !above->is_number() || !(above->get<double>() >= 1.0) ||
            !(above->get<double>() <= 100.0)) {
            return fail("Pick a level between 1 and 100%.");
        }
        // The metric must be present in the request. The catalogue's default of cpu is for the
        // editor to send and isn't filled in here.
        const json* metric = json_find(a.trigger.params, "metric");
        if (metric == nullptr || !metric->is_string() ||
            (*metric != "cpu" && *metric != "ram" && *metric != "gpu" && *metric != "vram")) {
            return fail("Pick CPU, RAM, GPU or VRAM.");
        }
    }
    if (a.cooldown_s < 2) {
        return fail("Cooldown must be at least 2 seconds.");
    }
    // Goes through text to turn the ordered form into the plain json that is stored. The sort
    // value is passed on its own as well as inside the data.
    auto stored = db.put_record(AUTOMATIONS_TABLE, a.id, a.sort, json::parse(write_automation(a).dump()));
    if (!stored) {
        return fail(stored.error().message);
    }
    return a;
}

}  // namespace vantore
