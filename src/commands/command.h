#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/call.h"
#include "core/result.h"

namespace vantore {

class Core;
class Runtime;

using ordered_json = nlohmann::ordered_json;

// A command's success value: a generic object (keys come out in byte order)
// or a record written field by field in its declared order.
using Reply = std::variant<json, ordered_json>;

// The `{ok: true}` of commands that produce no data.
Reply ok_reply();

// What a command body gets besides its arguments.
struct CommandContext {
    std::string_view name;
    std::shared_ptr<Core> core;  // present for every command that uses Core
    std::shared_ptr<AppHandle> app;  // the shell's application handle
    Runtime* runtime = nullptr;  // the runtime the asynchronous commands run on

    Core& c() const;  // Core, for the commands that looked it up
};

using SyncBody = Result<Reply> (*)(const CommandContext& ctx, const Args& args);
using AsyncBody = boost::asio::awaitable<Result<Reply>> (*)(CommandContext ctx, Args args);
// An asynchronous command's answer on the window thread when it has nothing
// to wait for; none when it has, and its task runs. Never blocks.
using QuickBody = std::optional<Result<Reply>> (*)(const CommandContext& ctx, const Args& args);

// What a command needs before its arguments are read.
enum class Uses {
    Core,  // looks up the shared Core first
    App,  // only the application handle
    Nothing,  // nothing of the call
};

// Which thread a command's body runs on. The window thread (GTK's main
// thread, which delivers the page's calls) never waits: a body that may block
// (the keyring, child processes, the network, disk beyond one small read)
// runs elsewhere.
enum class Runs {
    Window,  // a synchronous body that never blocks: answered before dispatch returns
    Blocking,  // a synchronous body that may block: run on the runtime's lane of its area,
               // one at a time in the order the area's calls came, and answered from there
    Task,  // an asynchronous body: a task on the runtime, started in the order of its area's calls
};

struct CommandSpec {
    std::string_view name;
    std::string_view area;  // also names the lane its blocking body runs on
    Uses uses = Uses::Core;
    ArgList args;
    SyncBody sync = nullptr;  // run where `runs` says, Window or Blocking
    AsyncBody async = nullptr;  // answered by a task on the runtime
    Runs runs = Runs::Window;
    QuickBody quick = nullptr;  // a Task's answer on the window thread when nothing waits

    bool is_async() const { return async != nullptr; }
};

// The one table of the page's commands, grouped by area.
std::span<const CommandSpec> command_table();

// The command of exactly this name (same bytes, same case), or none. Nothing
// is allocated.
const CommandSpec* find_command(std::string_view name);

// The sentence of a command whose area is not built yet.
inline constexpr std::string_view NOT_BUILT_YET = "This part of VANTORE isn't built yet.";

}  // namespace vantore
