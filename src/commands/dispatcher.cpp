#include "commands/dispatcher.h"

#include <exception>

#include "commands/args.h"
#include "core/json_read.h"
#include "core/runtime.h"
#include "core/text.h"

namespace vantore {

namespace {

static_assert(MAX_JSON_DEPTH == 256, "TOO_DEEP_CALL names the limit");

// The state lookup and the arguments, in the table's order; the first
// refusal is the answer and nothing after it is read.
Result<void> prepare(const CommandSpec& spec, CommandCall& call, Runtime& runtime, CommandContext& ctx, Args& args)
{
    ctx.name = spec.name;
    ctx.app = call.app;
    ctx.runtime = &runtime;
    if (spec.uses == Uses::Core) {
        ctx.core = call.app->core();
        if (ctx.core == nullptr) {
            return fail(state_not_registered(spec.name));
        }
    }
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
        TRY_ASSIGN(auto value, decode_argument(spec.name, spec.args.items[i], call.payload));
        args.set(i, std::move(value));
    }
    return ok();
}

void answer(ReplyChannel& reply, Result<Reply> result)
{
    if (!result) {
        reply.reject(std::move(result.error()));
        return;
    }
    std::string text;
    try {
        text = std::visit([](const auto& value) { return value.dump(); }, *result);
    } catch (const nlohmann::json::exception& e) {
        // Text that isn't valid UTF-8 can't be written as JSON.
        reply.reject(e.what());
        return;
    }
    reply.resolve(std::move(text));
}

void run_sync(const CommandSpec& spec, CommandCall call, Runtime& runtime)
{
    CommandContext ctx;
    Args args;
    auto prepared = prepare(spec, call, runtime, ctx, args);
    if (!prepared) {
        call.reply.reject(std::move(prepared.error()));
        return;
    }
    answer(call.reply, spec.sync(ctx, args));
}

// A task's quick answer on this thread: true when the call was answered
// (a refusal of its arguments too), false when the task must run.
bool answered_at_once(const CommandSpec& spec, CommandCall& call, Runtime& runtime)
{
    CommandContext ctx;
    Args args;
    auto prepared = prepare(spec, call, runtime, ctx, args);
    if (!prepared) {
        call.reply.reject(std::move(prepared.error()));
        return true;
    }
    auto result = spec.quick(ctx, args);
    if (!result) {
        return false;
    }
    answer(call.reply, std::move(*result));
    return true;
}

boost::asio::awaitable<void> run_async(const CommandSpec* spec, CommandCall call, Runtime* runtime)
{
    CommandContext ctx;
    Args args;
    auto prepared = prepare(*spec, call, *runtime, ctx, args);
    if (!prepared) {
        call.reply.reject(std::move(prepared.error()));
        co_return;
    }
    auto result = co_await spec->async(std::move(ctx), std::move(args));
    answer(call.reply, std::move(result));
}

}  // namespace

std::string state_not_registered(std::string_view command)
{
    return format("state not registered for field `c` on command `{}`: VANTORE hasn't finished starting", command);
}

CommandDispatcher::CommandDispatcher(Runtime& runtime) : m_runtime(runtime) {}

bool CommandDispatcher::dispatch(CommandCall& call)
{
    const CommandSpec* spec = find_command(call.name);
    if (spec == nullptr) {
        return false;
    }
    VANTORE_ASSERT(call.app != nullptr, "the shell handed over a call without its application handle");
    // Copying, converting or writing a value recurses once per level: a deep
    // one is refused before anything reads it.
    if (const auto* value = std::get_if<json>(&call.payload);
        value != nullptr && json_value_depth(*value) > MAX_JSON_DEPTH) {
        call.reply.reject(Error::coded(std::string(ARGS_INVALID), std::string(TOO_DEEP_CALL)));
        return true;
    }
    switch (spec->runs) {
    case Runs::Task:
        if (spec->quick != nullptr && answered_at_once(*spec, call, m_runtime)) {
            break;
        }
        m_runtime.spawn_in_order(spec->area, run_async(spec, std::move(call), &m_runtime));
        break;
    case Runs::Blocking:
        boost::asio::post(m_runtime.lane(spec->area), [spec, call = std::move(call), runtime = &m_runtime]() mutable {
            run_sync(*spec, std::move(call), *runtime);
        });
        break;
    case Runs::Window:
        run_sync(*spec, std::move(call), m_runtime);
        break;
    }
    return true;
}

void CommandDispatcher::invoke(CommandCall call)
{
    if (!dispatch(call)) {
        call.reply.reject(command_not_found(call.name));
    }
}

}  // namespace vantore
