#pragma once

// The stage commands' fixture: a real Core over a real database whose stage
// runs on the engine a test names: the stand-in engine (testing/
// stand_in_engine.h), or another one (the libobs one) handed in the same way.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "testing/stand_in_engine.h"
#include "testing/wait.h"

namespace vantore::testing {

// The events a receiver holds now, (kind, data) in the order they came;
// waits for none.
inline std::vector<std::pair<std::string, json>> received_events(EventReceiver& receiver)
{
    std::vector<std::pair<std::string, json>> out;
    for (;;) {
        auto got = receiver.try_recv();
        auto* event = std::get_if<EventPtr>(&got);
        if (event == nullptr) {
            return out;
        }
        out.emplace_back((*event)->kind, (*event)->data);
    }
}

// The engine a stage command test runs on, by name.
struct StageEngineKind {
    std::string name;
    std::function<std::unique_ptr<StudioEngine>(EventBus)> make;
    // How long the engine may take from stage_start to "ready".
    std::chrono::milliseconds ready_limit{std::chrono::seconds(15)};
};

inline std::ostream& operator<<(std::ostream& out, const StageEngineKind& kind)
{
    return out << kind.name;
}

// A real Core whose stage runs on the engine `make` gives.
class StageFixture : public CommandFixture {
protected:
    explicit StageFixture(const std::function<std::unique_ptr<StudioEngine>(EventBus)>& make)
    {
        m_core->stage =
            std::make_shared<Stage>(m_core->events, m_store, make(m_core->events), stored_collection(*m_store));
    }
    ~StageFixture() override { m_core->stage->engine().shutdown(); }

    StudioEngine& engine() { return m_core->stage->engine(); }

    // The reply of a call that must succeed, as JSON.
    json ok_json(std::string name, json args = json::object())
    {
        auto answer = call(std::move(name), std::move(args));
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text) : json();
    }

    json state() { return ok_json("stage_get"); }

    json stored() { return m_store->get_setting(COLLECTION_SETTING).value_or(json()); }

    // stage_start, then waits until the engine is ready.
    bool start_ready(std::chrono::milliseconds limit)
    {
        auto started = call("stage_start");
        EXPECT_TRUE(started.ok) << started.text;
        return wait_until([this] { return engine().status().state == "ready"; }, limit);
    }
};

// The cases every engine must pass, instantiated once per engine (the
// stand-in's in stage_commands_test.cpp, the library's in its own program).
class StageCommandsTest : public StageFixture, public ::testing::WithParamInterface<StageEngineKind> {
protected:
    StageCommandsTest() : StageFixture(GetParam().make) {}
};

}  // namespace vantore::testing
