// Automations in a whole Core started by start_core, against a real OBS
// Studio (its test profile: "Scene A" holds "Red" and "Blue", the input
// "Tone") streaming into a local RTMP sink. Every effect is read back from
// OBS. One OBS serves every test; the last one kills and restarts it.

#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "app/state/core.h"
#include "app/state/start_core.h"
#include "automation/automation.h"
#include "commands/command_test_support.h"
#include "obs/obs_test_support.h"
#include "testing/peers/obs_studio.h"
#include "testing/ports.h"
#include "testing/run_awaitable.h"
#include "testing/wait.h"

using namespace vantore;
using namespace vantore::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Builds one entry of an automation's action list. The delay is in milliseconds and is stored as
// delay_ms: the `end` rule below passes 3000 so that the folder opens 3 s later than it otherwise
// would.
json action(const std::string& kind, json params = json::object(), std::uint64_t delay = 0)
{
    return {{"kind", kind}, {"params", std::move(params)}, {"delay_ms", delay}};
}

// Builds the JSON form of an automation, with the id doubling as its name so that a failed check
// names the rule. A trigger without parameters gets nullptr, stored as JSON null. The cooldown of
// 2 s is the least the engine enforces, so a second start within a test needs at least that much
// time in between.
json rule(const std::string& id, const std::string& trigger, json params, json actions, json conditions = json::array())
{
    return {{"id", id},
            {"name", id},
            {"trigger", {{"kind", trigger}, {"params", params}}},
            {"actions", actions},
            {"conditions", conditions},
            {"cooldown_s", 2}};
}

// Fixture that joins a test's own Core to the OBS shared by the suite. A test first calls start(),
// which stores its automations and connects, then reset_obs(), and then opens an EventLog before
// it causes anything, so that the report ran() waits for can't slip by. request() hands a refusal
// back to the caller, while must() turns it into a test failure.
class AutomationsWithObs : public CommandFixture {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        // The pointer is static and owned by the suite: release() takes it out of its smart
        // pointer and TearDownTestSuite deletes it.
        s_obs = ObsStudio::start("auto-Pa55word", &error).release();
        ASSERT_NE(s_obs, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_obs;
        s_obs = nullptr;
    }

    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, which
    // is why TearDown checks s_obs again.
    void SetUp() override { ASSERT_NE(s_obs, nullptr); }

    void TearDown() override
    {
        if (s_obs != nullptr && m_core->obs->status() == "connected") {
            // Uses request() and not must(), since OBS refuses to stop an output that isn't
            // running and that is no failure here. An output left running would carry over into
            // the next test, which uses the same OBS.
            request("StopStream");
            request("StopRecord");
            // The replies can arrive while OBS is still winding its outputs down, so the state is
            // polled until both have ended.
            wait_until(
                [&] {
                    auto s = m_core->obs->state_snapshot();
                    return !s.streaming && !s.recording;
                },
                15s);
        }
        // Comes last because the requests above still go through the started Core.
        m_work.stop();
    }

    // Stores the automations, then starts the whole Core against OBS and
    // waits until it is connected, with OBS in its starting state.
    void start(const std::vector<json>& automations, std::chrono::milliseconds startup_delay = 60s)
    {
        // Saved before start_core, so the engine's first read of the table already finds them.
        for (const auto& a : automations) {
            auto saved = call("automation_save", json{{"automation", a}});
            ASSERT_TRUE(saved.ok) << saved.text;
        }
        m_core->obs->set_config(ObsConfig{"127.0.0.1", s_obs->port(), true});
        m_core->obs->set_password(s_obs->password());
        std::promise<void> done;
        // start_core runs on the runtime's executor, not on the test thread. The handler refers to
        // locals of this function, so the wait on the promise below must stay: it keeps them alive
        // until the handler is done with them.
        asio::post(m_runtime->executor(), [&] {
            start_core(m_core, *m_runtime, std::make_shared<StartupParts>(), m_work, StartOptions{startup_delay});
            done.set_value();
        });
        done.get_future().wait();
        ASSERT_TRUE(wait_until([&] { return m_core->obs->status() == "connected"; }, 30s));
    }

    // Runs a coroutine on the Core's executor and blocks the test thread until it ends or the
    // limit is reached.
    template <typename T>
    T on_runtime(asio::awaitable<T> work, std::chrono::seconds limit = 30s)
    {
        return vantore::testing::run_on(m_runtime->executor(), std::move(work), limit);
    }

    Result<json> request(const std::string& type, json data = json::object())
    {
        return on_runtime(m_core->obs_request(type, std::move(data)));
    }

    // On failure the test is marked failed and a null JSON comes back. Indexing that null by a key
    // gives null again, so a caller that compares a field with true simply gets false. The error
    // text is read only when the expectation fails, as GoogleTest evaluates the streamed message
    // just then.
    json must(const std::string& type, json data = json::object())
    {
        auto r = request(type, std::move(data));
        EXPECT_TRUE(r.has_value()) << type << ": " << r.error().message;
        return r ? *r : json();
    }

    // OBS keeps its state between tests: the scene change test, for one, leaves Scene B on air,
    // Tone muted and Red hidden. The final wait is for the Core's own snapshot, which follows OBS
    // with a delay.
    void reset_obs()
    {
        must("SetCurrentProgramScene", {{"sceneName", "Scene A"}});
        must("SetInputMute", {{"inputName", "Tone"}, {"inputMuted", false}});
        // OBS addresses an item of a scene by a number, so the number is looked up by the source's
        // name first.
        auto id = must("GetSceneItemId", {{"sceneName", "Scene A"}, {"sourceName", "Red"}})["sceneItemId"];
        must("SetSceneItemEnabled", {{"sceneName", "Scene A"}, {"sceneItemId", id}, {"sceneItemEnabled", true}});
        ASSERT_TRUE(wait_until([&] { return m_core->obs->state_snapshot().current_scene == "Scene A"; }, 10s));
    }

    // Asks OBS itself and not the Core's snapshot, so the check proves that the effect reached
    // OBS.
    bool red_shown()
    {
        auto id = must("GetSceneItemId", {{"sceneName", "Scene A"}, {"sourceName", "Red"}})["sceneItemId"];
        return must("GetSceneItemEnabled", {{"sceneName", "Scene A"}, {"sceneItemId", id}})["sceneItemEnabled"] == true;
    }

    bool tone_muted() { return must("GetInputMute", {{"inputName", "Tone"}})["inputMuted"] == true; }

    // Filters the latest stored runs by automation. A failed read counts as no rows, which lets
    // the callers poll this inside wait_until.
    std::vector<AutomationRunRow> rows_of(const std::string& id)
    {
        std::vector<AutomationRunRow> out;
        for (const auto& r : m_store->list_automation_runs(2000).value_or(std::vector<AutomationRunRow>())) {
            if (r.automation_id == id) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Waits for the run of this automation, reported on the bus, and checks
    // its stored row says the same.
    json ran(EventLog& log, const std::string& id, std::chrono::seconds limit = 30s)
    {
        json seen;
        // The predicate keeps the data of the matching event, so the caller can check its detail
        // and outcome after the wait.
        bool came = log.wait_for(
            "automation.ran",
            [&](const json& d) {
                if (d["id"] == id) {
                    seen = d;
                    return true;
                }
                return false;
            },
            limit);
        EXPECT_TRUE(came) << id << " did not run";
        if (came) {
            // The event and the stored row are separate effects of a run, so the row gets up to 5
            // s to appear after the event was seen.
            EXPECT_TRUE(wait_until([&] { return !rows_of(id).empty(); }, 5s));
            auto rows = rows_of(id);
            EXPECT_FALSE(rows.empty());
            if (!rows.empty()) {
                EXPECT_EQ(rows.front().detail, seen["detail"]);
                EXPECT_EQ(rows.front().ok, seen["ok"]);
            }
        }
        return seen;
    }

    // Holds the background work that start_core sets going for this test's Core; TearDown stops
    // it.
    BackgroundWork m_work;
    static ObsStudio* s_obs;
};

ObsStudio* AutomationsWithObs::s_obs = nullptr;

}  // namespace

// One event drives two actions in a row, and the run's detail joins their results in the order of
// the action list. The rule names Scene B, so the switch to Scene A in reset_obs doesn't start it.
TEST_F(AutomationsWithObs, ASceneChangeMutesAndHides)
{
    start({rule("on_b", "obs.scene.changed", {{"scene", "Scene B"}},
                json::array({action("obs.mute_input", {{"input", "Tone"}}),
                             action("obs.set_source_visible",
                                    {{"scene", "Scene A"}, {"source", "Red"}, {"visible", false}})}))});
    reset_obs();
    EventLog log(m_core->events);
    // Without this check a Tone that was muted from the start would let the test pass with no
    // action done.
    ASSERT_FALSE(tone_muted());
    must("SetCurrentProgramScene", {{"sceneName", "Scene B"}});
    auto run = ran(log, "on_b");
    EXPECT_EQ(run["ok"], true);
    EXPECT_EQ(run["detail"], "Tone muted \xc2\xb7 Red hidden");
    EXPECT_TRUE(tone_muted());
    EXPECT_FALSE(red_shown());
}

// Chains three automations through OBS: the stream's start begins a recording, the recording's
// start switches the scene, and the stream's end stops the recording and opens its folder. The
// second half proves that a stream which fails to connect counts neither as started nor as
// stopped.
TEST_F(AutomationsWithObs, RecordingStreamingAndTheRecordingFolder)
{
    std::string error;
    auto sink = RtmpSink::start(s_obs->root(), &error);
    ASSERT_NE(sink, nullptr) << error;
    start({
        rule("rec_scene", "obs.record.started", nullptr,
             json::array({action("obs.switch_scene", {{"scene", "Scene A"}})}),
             json::array({{{"kind", "is_recording"}, {"params", {{"value", true}}}}})),
        rule("live_rec", "obs.stream.started", nullptr, json::array({action("obs.start_record")})),
        rule("end", "obs.stream.stopped", nullptr,
             json::array({action("obs.stop_record"), action("open_record_folder", json::object(), 3000)})),
    });
    reset_obs();
    EventLog log(m_core->events);
    // Starting from Scene B makes the later switch to Scene A a real change.
    must("SetCurrentProgramScene", {{"sceneName", "Scene B"}});
    must("SetStreamServiceSettings",
         {{"streamServiceType", "rtmp_custom"}, {"streamServiceSettings", {{"server", sink->url()}, {"key", "test"}}}});

    // Streaming starts the recording; the recording puts Scene A on air.
    must("StartStream");
    EXPECT_EQ(ran(log, "live_rec")["detail"], "Recording started");
    EXPECT_EQ(ran(log, "rec_scene")["detail"], "Scene \xe2\x86\x92 Scene A");
    EXPECT_EQ(must("GetRecordStatus")["outputActive"], true);
    EXPECT_EQ(must("GetCurrentProgramScene")["currentProgramSceneName"], "Scene A");

    // Ending the stream stops the recording and, 3 s later, opens its folder.
    std::this_thread::sleep_for(2s);
    auto stopped_at = std::chrono::steady_clock::now();
    must("StopStream");
    auto end = ran(log, "end", 40s);
    // The time was taken before StopStream, so it spans the stop and the 3000 ms delay of the
    // second action. It is a lower bound only.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 3s);
    std::string folder = must("GetRecordDirectory")["recordDirectory"];
    EXPECT_EQ(end["ok"], true) << end["detail"];
    EXPECT_EQ(end["detail"], "Recording stopped \xc2\xb7 Opened " + folder);
    // Comparing the whole list also proves that the folder was opened exactly once.
    EXPECT_EQ(m_opened, std::vector<std::string>{folder});
    // The run can be reported before OBS has finished the file, so the output is polled until it
    // is inactive, and only then is the folder searched.
    EXPECT_TRUE(wait_until([&] { return must("GetRecordStatus")["outputActive"] == false; }, 30s))
        << must("GetRecordStatus").dump();
    bool mkv = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        mkv = mkv || entry.path().extension() == ".mkv";
    }
    EXPECT_TRUE(mkv) << "no recording in " << folder;

    // A stream to a port nobody listens on never goes live: nothing ends.
    auto dead = "rtmp://127.0.0.1:" + std::to_string(free_port()) + "/live";
    must("SetStreamServiceSettings",
         {{"streamServiceType", "rtmp_custom"}, {"streamServiceSettings", {{"server", dead}, {"key", "test"}}}});
    std::this_thread::sleep_for(2500ms);  // past the cooldown of `end`
    // The first stream has already published its end, so the check compares against this count and
    // not against zero.
    auto before = log.of("obs.stream.stopped").size();
    must("StartStream");
    ASSERT_TRUE(
        wait_until([&] { return m_core->obs->state_snapshot().stream_state == "OBS_WEBSOCKET_OUTPUT_STOPPED"; }, 30s));
    // Absence can't be waited for, so this leaves a second for a wrong event to arrive.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(log.of("obs.stream.stopped").size(), before);
    EXPECT_EQ(rows_of("end").size(), 1u);
    EXPECT_EQ(rows_of("live_rec").size(), 1u);
}

// Covers the three triggers that come from the Core's own life: its start, the loss of OBS and its
// return. It ends with OBS running again and Scene B on air.
TEST_F(AutomationsWithObs, StartUpAndTheConnectionComingAndGoing)
{
    // The `back` rule refers to this profile by id, so it is stored before the Core starts.
    auto profile = call("profile_save", json{{"profile", {{"id", "prof_b"}, {"name", "B"}, {"scene", "Scene B"}}}});
    ASSERT_TRUE(profile.ok) << profile.text;
    start({rule("hello", "vantore.started", nullptr, json::array({action("notify", {{"title", "Started"}})})),
           rule("lost", "obs.disconnected", nullptr,
                json::array({action("notify", {{"title", "OBS went away"}, {"priority", "high"}})})),
           rule("back", "obs.connected", nullptr, json::array({action("apply_profile", {{"profile_id", "prof_b"}})}))},
          1500ms);
    EventLog log(m_core->events);
    // The first connection may come before the engine listens (OBS runs
    // already); whether it ran or not, the scene is put back to A.
    ASSERT_TRUE(wait_until([&] { return !rows_of("hello").empty(); }, 15s));
    must("SetCurrentProgramScene", {{"sceneName", "Scene A"}});
    ASSERT_TRUE(wait_until([&] { return m_core->obs->state_snapshot().current_scene == "Scene A"; }, 10s));
    // Zero or one, depending on whether the first connection was seen; the check after the restart
    // therefore expects one more than this.
    auto applied_before = rows_of("back").size();

    s_obs->kill();
    auto lost = ran(log, "lost");
    EXPECT_EQ(lost["detail"], "Notification shown");
    auto notes = m_store->list_notifications(20).value();
    bool told = false;
    for (const auto& n : notes) {
        // The category isn't part of the rule's parameters: it marks a notification as coming from
        // an automation, while title and priority are taken from the rule.
        told = told || (n["title"] == "OBS went away" && n["category"] == "automation" && n["priority"] == "high");
    }
    EXPECT_TRUE(told);

    std::string error;
    ASSERT_TRUE(s_obs->restart(&error)) << error;
    // The long limit covers OBS starting up, the Core connecting again and the profile being
    // applied.
    ASSERT_TRUE(wait_until([&] { return rows_of("back").size() == applied_before + 1; }, 120s));
    auto back = rows_of("back").front();
    EXPECT_TRUE(back.ok) << back.detail;
    EXPECT_EQ(back.detail, "B: Scene \xe2\x86\x92 Scene B");
    ASSERT_TRUE(wait_until([&] { return m_core->obs->status() == "connected"; }, 30s));
    EXPECT_EQ(must("GetCurrentProgramScene")["currentProgramSceneName"], "Scene B");

    // Started once, however often OBS came and went.
    EXPECT_EQ(rows_of("hello").size(), 1u);
    EXPECT_EQ(rows_of("hello").front().detail, "Notification shown");
}
