#pragma once

// One run of an automation: its conditions against one snapshot of the live
// state, then its actions in order, each after its own delay, then one row in
// the run log, `automation.ran` and, when something failed, a notification.
// Everything it does to the outside world goes through ActionHost.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "automation/automation.h"
#include "core/clock.h"
#include "core/event_bus.h"

namespace vantore {

class ActionHost;
class Store;

// Waits of a run's delays; tests put one here that moves a manual clock.
class DelayTimer {
public:
    virtual ~DelayTimer() = default;
    // Resumes after `ms` milliseconds; any 64-bit value is waited out in
    // steps the timer can hold.
    virtual boost::asio::awaitable<void> wait(std::uint64_t ms) = 0;
};

// The real waits, on the steady clock of the awaiting task's executor.
std::shared_ptr<DelayTimer> steady_delay_timer();

// What a run needs besides the automation.
struct RunContext {
    std::shared_ptr<Store> db;
    EventBus events;
    std::shared_ptr<ActionHost> host;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<DelayTimer> timer;
};

struct RunOutcome {
    bool ok = true;
    std::string detail;
};

// "H:MM" to minutes since midnight: both parts trimmed, digits with an
// optional "+", hours below 24 and minutes below 60; nothing otherwise.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);

// Carries out the automation once. `event` is the data of the event that
// started it (an empty object for a test run); nothing of it reaches the
// conditions or actions.
boost::asio::awaitable<RunOutcome> run_automation_actions(RunContext context, Automation automation,
                                                          nlohmann::json event);

}  // namespace vantore
