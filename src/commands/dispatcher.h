#pragma once

#include "commands/call.h"
#include "commands/command.h"

namespace vantore {

class Runtime;

// Carries each call of the page to its command and the command's answer back,
// on the thread the table names for the command. Keeps no state between
// calls: the table is fixed and each call carries all the command needs
// besides Core.
class CommandDispatcher {
public:
    // Asynchronous commands become tasks on `runtime`, and bodies that may
    // block run on the runtime's lane of their area; it must outlive every
    // call dispatched here.
    explicit CommandDispatcher(Runtime& runtime);

    // Yes when the name is a command: the call is then taken and answered
    // exactly once: now (Runs::Window), from its area's lane
    // (Runs::Blocking) or by its task (Runs::Task). No leaves the call
    // untouched for the shell to refuse. Never waits for a body that may
    // block.
    bool dispatch(CommandCall& call);

    // The shell's way in: dispatches the call, or answers the shell's
    // "Command {name} not found" when the name is not a command.
    void invoke(CommandCall call);

private:
    // Blocking bodies run on their area's lane (Runtime::lane): one at a
    // time within the area, in the order their calls came, so a save is
    // never overtaken by the next; areas never queue behind each other.
    Runtime& m_runtime;
};

// The refusal of a call whose arguments nest deeper than MAX_JSON_DEPTH,
// whichever way it came (the page, an automation, a local API): its body
// never sees it. Code ARGS_INVALID.
inline constexpr std::string_view TOO_DEEP_CALL = "VANTORE can't read a call nested deeper than 256 levels.";

// The shell's answer when no Core is registered yet.
std::string state_not_registered(std::string_view command);

}  // namespace vantore
