// The Automations page's commands: list, save, delete and test.

#include "app/state/core.h"
#include "automation/automation.h"
#include "automation/automation_engine.h"
#include "automation/automation_run.h"
#include "commands/bodies.h"
#include "store/store.h"

namespace vantore {

namespace {

// Bodies answer with a Reply or with the error of the call that failed. Listing reads Core's
// database directly, and saving and deleting write there first and then tell the engine, so it
// reads the new state. A test goes through the engine instead and suspends its task until the
// outcome is in. The engine may be absent: saving and deleting still work then, testing doesn't.
constexpr std::int64_t LISTED_RUNS = 100;

// The kept automations are read again before the next event.
void tell_engine(const Core& core)
{
    if (auto engine = core.automations()) {
        engine->automations_changed();
    }
}

}  // namespace

Result<Reply> cmd_automations_list(const CommandContext& ctx, const Args&)
{
    auto& core = ctx.c();
    auto rows = read_rows<Automation>(*core.db, AUTOMATIONS_TABLE, [](const std::string& key, const json& data) {
        // Listed under the key it is stored by, as the engine runs it.
        return read_automation(data).map([&key](Automation a) {
            a.id = key;
            return a;
        });
    });
    if (!rows) {
        return fail(rows.error().message);
    }
    ordered_json automations = ordered_json::array();
    for (const auto& a : rows->records) {
        automations.push_back(write_automation(a));
    }
    auto runs = core.db->list_automation_runs(LISTED_RUNS);
    if (!runs) {
        return fail(runs.error().message);
    }
    ordered_json listed_runs = ordered_json::array();
    for (const auto& run : *runs) {
        listed_runs.push_back(automation_run_row(run));
    }
    ordered_json reply = ordered_json::object();
    reply["automations"] = std::move(automations);
    // A row that can't be read is reported here and doesn't fail the whole list.
    reply["unreadable"] = unreadable_json(rows->unreadable);
    reply["catalog"] = ordered_json::parse(automation_catalog().dump());
    reply["runs"] = std::move(listed_runs);
    return Reply(std::move(reply));
}

Result<Reply> cmd_automation_save(const CommandContext& ctx, const Args& args)
{
    auto& core = ctx.c();
    auto saved = save_automation(*core.db, args.value(0));
    if (!saved) {
        return fail(saved.error());
    }
    tell_engine(core);
    // The saved record is answered, not the argument, so the page learns the id a new automation
    // was given.
    return Reply(write_automation(*saved));
}

Result<Reply> cmd_automation_delete(const CommandContext& ctx, const Args& args)
{
    auto& core = ctx.c();
    // An id that isn't stored counts as deleted too. The automation's past runs stay in the list.
    auto deleted = core.db->delete_record(AUTOMATIONS_TABLE, args.text(0));
    if (!deleted) {
        return fail(deleted.error().message);
    }
    tell_engine(core);
    return ok_reply();
}

boost::asio::awaitable<Result<Reply>> cmd_automation_test(CommandContext ctx, Args args)
{
    // Held by this coroutine, so the engine outlives the wait below.
    std::shared_ptr<AutomationEngine> engine = ctx.core->automations();
    Result<RunOutcome> outcome = fail("");
    ordered_json reply = ordered_json::object();
    std::string id = args.text(0);
    if (!engine) {
        co_return fail("Engine not ready");
    }
    outcome = co_await engine->test(std::move(id));
    // An error means there was no run to report. A run whose actions failed still answers
    // successfully, with `ok` false inside the reply.
    if (!outcome) {
        co_return fail(outcome.error());
    }
    reply["ok"] = outcome->ok;
    reply["detail"] = outcome->detail;
    co_return Reply(std::move(reply));
}

}  // namespace vantore
