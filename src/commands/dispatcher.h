#pragma once

#include "commands/call.h"
#include "commands/command.h"

namespace vantore {

class Runtime;

// Carries each call of the page to its command and the command's answer back.
// Keeps no state between calls: the table is fixed and each call carries all
// the command needs besides Core.
class CommandDispatcher {
public:
    // Asynchronous commands become tasks on `runtime`, which must outlive
    // every call dispatched here.
    explicit CommandDispatcher(Runtime& runtime) : m_runtime(runtime) {}

    // Yes when the name is a command: the call is then taken and answered
    // exactly once, now (synchronous commands) or by its task. No leaves the
    // call untouched for the shell to refuse.
    bool dispatch(CommandCall& call);

    // The shell's way in: dispatches the call, or answers the shell's
    // "Command {name} not found" when the name is not a command.
    void invoke(CommandCall call);

private:
    Runtime& m_runtime;
};

// The shell's answer when no Core is registered yet.
std::string state_not_registered(std::string_view command);

}  // namespace vantore
