#pragma once

// The stage commands' fixture: a real Core over a real database whose stage
// runs on the engine a test names. The stand-in engine here is the request
// front over a stand-in engine thread whose session answers from memory and
// can be held; another engine (the libobs one) is handed in the same way.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "core/timers.h"
#include "studio_engine/engine_front.h"
#include "testing/gate.h"
#include "testing/wait.h"

namespace vantore::testing {

// The engine thread's side: notes each job and can be held before it answers.
class StandInStageSession final : public EngineSession {
public:
    Result<void> apply_collection(const Collection& c, bool rebuild) override
    {
        hold();
        if (refuse_apply) {
            return fail(*refuse_apply);
        }
        {
            std::lock_guard lock(m_mutex);
            m_applied_x.push_back(c.scenes.at(0).items.at(0).x);
        }
        std::string names;
        for (const auto& s : c.sources) {
            names += (names.empty() ? "" : ",") + s.name;
        }
        return note("apply " + c.current + " [" + names + "]" + (rebuild ? " rebuild" : ""));
    }
    Result<void> switch_scene(const Collection&, const std::string& scene) override { return note("switch " + scene); }
    Result<std::vector<Choice>> source_choices(SourceKind kind, const std::string& property) override
    {
        note("choices " + std::string(source_kind_name(kind)) + " " + property);
        return std::vector<Choice>{{"Screen 1", "1"}, {"Screen 2", "2"}};
    }
    Result<std::vector<Choice>> audio_devices(bool outputs) override
    {
        if (outputs && outputs_fail) {
            return fail("The sound server isn't running");
        }
        if (outputs) {
            return std::vector<Choice>{{"Speakers", "speakers.monitor"}};
        }
        return std::vector<Choice>{{"Mic", "mic"}, {"Headset", "headset"}};
    }
    Result<void> start_stream(const std::string&, const std::string&, std::uint32_t) override { return ok(); }
    Result<void> stop_stream() override { return ok(); }
    Result<void> start_recording(const std::string&) override { return ok(); }
    Result<void> stop_recording() override { return ok(); }
    Result<void> start_link(const std::string&) override { return ok(); }
    Result<void> stop_link() override { return ok(); }
    Result<void> start_replay(std::uint32_t, const std::string&) override { return ok(); }
    Result<void> stop_replay() override { return ok(); }
    Result<void> save_replay() override { return ok(); }
    Result<std::string> last_replay_path() override { return std::string(); }
    std::string version() override { return "stand-in"; }
    std::vector<OutputReading> read_outputs() override { return {}; }
    void stop_output(OutputKind) override {}
    std::map<std::string, SourceSize> source_sizes() override { return {}; }
    void close() override {}

    std::vector<std::string> log() const
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    // The first scene's first item's x of each collection applied.
    std::vector<float> applied_x() const
    {
        std::lock_guard lock(m_mutex);
        return m_applied_x;
    }

    // While set, each apply waits at the gate first.
    std::atomic<bool> held{false};
    Gate gate;
    std::atomic<int> waiting_at_gate{0};
    std::optional<Error> refuse_apply;
    bool outputs_fail = false;

private:
    void hold()
    {
        if (held) {
            ++waiting_at_gate;
            gate.pass();
        }
    }
    Result<void> note(std::string what)
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(what));
        return ok();
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::vector<float> m_applied_x;
};

// The stand-in engine: the real request front, its time from `timers`,
// over a thread that is ready at once and runs the jobs on `session`.
inline std::unique_ptr<EngineFront> stand_in_stage_engine(EventBus events, std::shared_ptr<StandInStageSession> session,
                                                          std::shared_ptr<TimerSource> timers)
{
    EngineFrontOptions options;
    options.timers = std::move(timers);
    auto body = [session](std::shared_ptr<EngineShared> shared, RequestReceiver requests, Collection) {
        session->quit = false;
        shared->change_status([](EngineStatus& s) {
            s.state = "ready";
            s.detail = "Ready";
        });
        run_requests(requests, *session);
        {
            RequestReceiver gone = std::move(requests);
        }
        shared->change_status([](EngineStatus& s) {
            s = EngineStatus{};
            s.detail = "Stopped";
        });
    };
    return std::make_unique<EngineFront>(std::make_shared<EngineShared>(std::move(events)), std::move(body),
                                         std::move(options));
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

}  // namespace vantore::testing
