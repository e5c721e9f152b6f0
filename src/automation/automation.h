#pragma once

// Automations: user-made rules ("when this happens, and these hold, do
// these, each after its own delay"), stored one per row of the list table
// `automations`, and the catalogue of the trigger, condition and action kinds
// that the program understands.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

class Store;
struct AutomationRunRow;

struct Trigger {
    std::string kind;
    nlohmann::json params;  // null when missing
};

struct Condition {
    std::string kind;
    nlohmann::json params;
};

struct Action {
    std::string kind;
    nlohmann::json params;
    std::uint64_t delay_ms = 0;
};

struct Automation {
    std::string id;
    std::string name;
    bool enabled = true;
    Trigger trigger;
    std::vector<Condition> conditions;
    std::vector<Action> actions;
    std::uint64_t cooldown_s = 10;
    std::int64_t sort = 0;
};

inline constexpr const char* AUTOMATIONS_TABLE = "automations";

// Reads an automation by field name (unknown fields ignored) or from an
// array of its eight fields in order. A missing required field or a field of
// the wrong type fails the whole record; the message names the fault, as
// "missing field `name`".
Result<Automation> read_automation(const nlohmann::json& value);
// Every field, in order.
nlohmann::ordered_json write_automation(const Automation& automation);

// One run-log row as the page gets it: {automation_id, at, ok, detail}, with
// an `at` that is not a finite number sent as null.
nlohmann::ordered_json automation_run_row(const AutomationRunRow& row);

// The fixed catalogue {triggers, conditions, actions}: 13, 6 and 13 entries
// {kind, label, params?, defaults?}, built afresh on every call. `defaults`
// gives, for every yes/no and choice parameter, the value a run reads when
// the parameter is missing.
nlohmann::json automation_catalog();

// Whether the catalogue lists this kind.
bool is_trigger_kind(const std::string& kind);
bool is_condition_kind(const std::string& kind);
bool is_action_kind(const std::string& kind);

// The stored automations that read, in list order; the store's error when
// the table could not be read.
Result<std::vector<Automation>> read_stored_automations(Store& db);
// The same, with a failed read giving an empty list.
std::vector<Automation> load_automations(Store& db);

// The checks of saving, in order, then the write: the saved record, or the
// first refusal's sentence ("Invalid automation: …", "Give the automation a
// name.", "Unknown trigger …", …) or the store's text. Nothing is stored on
// refusal.
Result<Automation> save_automation(Store& db, const nlohmann::json& value);

}  // namespace vantore
