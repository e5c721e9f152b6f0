#pragma once

// A stand-in studio engine for tests: the real request front over a stand-in
// engine thread that is ready at once and whose session answers from memory,
// notes what it was asked, and can be held before it answers or closes.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/timers.h"
#include "studio_engine/engine_front.h"
#include "testing/gate.h"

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
    // The outputs: noted, refused while a refusal is set, and shown in the
    // status as the engine's own would be.
    Result<void> start_stream(const std::string& server, const std::string& key, std::uint32_t kbps) override
    {
        note("stream " + server + " " + key + " " + std::to_string(kbps));
        if (refuse_stream) {
            return fail(*refuse_stream);
        }
        show([](EngineStatus& s) { s.streaming = true; });
        return ok();
    }
    Result<void> stop_stream() override
    {
        show([](EngineStatus& s) { s.streaming = false; });
        return note("stop stream");
    }
    Result<void> start_recording(const std::string& path) override
    {
        note("record " + path);
        if (refuse_recording) {
            return fail(*refuse_recording);
        }
        show([&path](EngineStatus& s) {
            s.recording = true;
            s.record_path = path;
        });
        return ok();
    }
    Result<void> stop_recording() override
    {
        show([](EngineStatus& s) { s.recording = false; });
        return note("stop recording");
    }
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
    // Held at `closing` while `hold_close` is set: an engine slow to go off.
    void close() override
    {
        if (hold_close) {
            ++waiting_to_close;
            closing.pass();
        }
    }

    std::vector<std::string> log() const
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    void clear_log()
    {
        std::lock_guard lock(m_mutex);
        m_log.clear();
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
    std::atomic<bool> hold_close{false};
    Gate closing;
    std::atomic<int> waiting_to_close{0};
    bool outputs_fail = false;
    std::optional<Error> refuse_stream;
    std::optional<Error> refuse_recording;
    // The engine's shared state while its thread runs.
    std::shared_ptr<EngineShared> shared;

private:
    void show(const std::function<void(EngineStatus&)>& change)
    {
        if (shared) {
            shared->change_status(change);
        }
    }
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
        session->shared = shared;
        shared->change_status([](EngineStatus& s) {
            s.state = "ready";
            s.detail = "Ready";
        });
        run_requests(requests, *session);
        session->close();
        session->shared.reset();
        // "off" goes out before the thread lets go of its end, as the real one.
        shared->change_status([](EngineStatus& s) {
            s = EngineStatus{};
            s.detail = "Stopped";
        });
    };
    return std::make_unique<EngineFront>(std::make_shared<EngineShared>(std::move(events)), std::move(body),
                                         std::move(options));
}

}  // namespace vantore::testing
