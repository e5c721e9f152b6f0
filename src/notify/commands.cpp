/*
 * Turns page requests into calls on the notifier and its store, and the results into JSON. Each
 * store error is passed on as the command's error; a change that yields no data replies just {ok:
 * true}. No state is kept here.
 */
#include "notify/commands.h"

#include "notify/notifier.h"
#include "store/store.h"

namespace vantore {

namespace {

constexpr std::int64_t LIST_LIMIT = 300;

json ok_reply()
{
    return {{"ok", true}};
}

}  // namespace

Result<json> notifications_list(Notifier& notifier)
{
    auto rows = notifier.store().list_notification_rows(LIST_LIMIT);
    if (!rows) {
        return fail(rows.error());
    }
    json unreadable = json::array();
    // Rows that can't be read travel beside the good ones, so one damaged row doesn't cost the
    // user the whole list.
    for (const auto& [id, problem] : rows->unreadable) {
        unreadable.push_back(json{{"id", id}, {"problem", problem}});
    }
    json categories = json::array();
    for (const auto& c : NOTIFY_CATEGORIES) {
        categories.push_back({{"id", c.id}, {"label", c.label}});
    }
    return json{
        {"items", std::move(rows->items)},
        {"unreadable", std::move(unreadable)},
        {"prefs", notifier.load_prefs()},
        {"categories", std::move(categories)},
    };
}

Result<json> notifications_read(Notifier& notifier, std::optional<std::int64_t> id)
{
    // Tests whether an id was given, not its value, so an id of 0 still means one row.
    if (id) {
        auto marked = notifier.store().mark_notification_read(*id);
        if (!marked) {
            return fail(marked.error());
        }
        return ok_reply();
    }
    auto marked = notifier.store().mark_all_notifications_read();
    if (!marked) {
        return fail(marked.error());
    }
    return ok_reply();
}

Result<json> notification_delete(Notifier& notifier, std::int64_t id)
{
    auto deleted = notifier.store().delete_notification(id);
    if (!deleted) {
        return fail(deleted.error());
    }
    return ok_reply();
}

Result<json> notifications_clear(Notifier& notifier)
{
    auto cleared = notifier.store().clear_notifications();
    if (!cleared) {
        return fail(cleared.error());
    }
    return ok_reply();
}

Result<json> notifications_prefs(Notifier& notifier, const json& prefs)
{
    auto stored = notifier.store().put_setting(NOTIFY_PREFS_KEY, prefs);
    if (!stored) {
        return fail(stored.error());
    }
    return notifier.load_prefs();
}

Result<json> notifications_test(Notifier& notifier)
{
    // A dedupe time of 0 lets repeated presses through. The user's settings for "apps" still
    // apply, and the reply is ok even when they suppress it.
    notifier.notify("apps", "normal", "Test notification", "This is how VANTORE notifications look.", 0.0);
    return ok_reply();
}

}  // namespace vantore
