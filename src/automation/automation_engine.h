#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace vantore {

class ActionHost;
class Clock;
class DelayTimer;
class EventBus;
class Store;
struct RunOutcome;

// The rule engine as the rest of the program sees it: it watches the event
// bus, starts the automations whose triggers an event matches (with their
// cooldowns, thresholds and the loop guard) and runs one on demand.
class AutomationEngine {
public:
    virtual ~AutomationEngine() = default;

    // Subscribes to the bus before returning, then watches it on a thread of
    // its own; runs are started as tasks on `runs`. Once only.
    virtual void start(boost::asio::any_io_executor runs) = 0;
    // Stops watching and joins the thread; runs under way go on.
    virtual void stop() = 0;
    // The table of automations was written: the kept copy is read again
    // before the next event is matched.
    virtual void automations_changed() = 0;
    // Runs the stored automation of this id at once, whatever its trigger,
    // switch or cooldown; "Automation not found" when no stored row of that
    // id reads.
    virtual boost::asio::awaitable<Result<RunOutcome>> test(std::string id) = 0;
};

struct AutomationEngineOptions {
    // The wall clock of cooldowns, thresholds, the loop guard and run rows.
    std::shared_ptr<Clock> clock;
    // The waits of actions' delays.
    std::shared_ptr<DelayTimer> timer;
};

// The engine over the store, a sender of the bus and the ActionHost (held
// weakly: the host owns the engine). Empty options take the system clock and
// real timers.
std::shared_ptr<AutomationEngine> create_automation_engine(std::shared_ptr<Store> db, const EventBus& events,
                                                           std::weak_ptr<ActionHost> host,
                                                           AutomationEngineOptions options = {});

}  // namespace vantore
