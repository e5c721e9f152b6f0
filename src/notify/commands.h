#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

class Notifier;

using json = nlohmann::json;

// Bodies of the notification centre's front-end commands. Each replies with
// the JSON the page expects or the database's error sentence.

// {items: the 300 newest notifications, newest first; unreadable: those of
// them whose columns don't read, as {id, problem}; prefs; categories}.
Result<json> notifications_list(Notifier& notifier);
// Marks one notification read, or every one when no id is given. An id that
// doesn't exist is no error.
Result<json> notifications_read(Notifier& notifier, std::optional<std::int64_t> id);
// Deletes one notification; an id that doesn't exist is no error.
Result<json> notification_delete(Notifier& notifier, std::int64_t id);
Result<json> notifications_clear(Notifier& notifier);
// Stores the preferences exactly as sent and replies the merged preferences.
Result<json> notifications_prefs(Notifier& notifier, const json& prefs);
Result<json> notifications_test(Notifier& notifier);

}  // namespace vantore
