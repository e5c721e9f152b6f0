// Core as the ActionHost and the profile commands against a real OBS Studio
// (its test profile: "Scene A" holds "Red" and "Blue", the input "Tone"),
// streaming into a local RTMP sink. One OBS serves every test.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/state/core.h"
#include "commands/command_test_support.h"
#include "obs/obs_connection.h"
#include "obs/obs_test_support.h"
#include "platform/app_process.h"
#include "testing/peers/obs_studio.h"
#include "testing/run_awaitable.h"

using namespace vantore;
using namespace vantore::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// UTF-8 bytes of the warning sign U+26A0 and a space, the prefix that the apply log puts before a
// step OBS refused.
const std::string WARN = "\xe2\x9a\xa0 ";

// A capture studio that is live, to see what stopping ends.
class LiveStudio final : public CaptureStudio {
public:
    bool is_live() const override { return live; }
    // Ending the studio only clears the flag, so a test can read `live` afterwards to learn
    // whether stopping reached the studio.
    void shutdown() override { live = false; }
    json load_settings() const override { return json::object(); }
    json status() const override { return json::object(); }
    asio::awaitable<Result<void>> start(json) override
    {
        live = true;
        co_return ok();
    }
    // Starts out true, so set_live(false) finds a live studio without a start() first. Atomic
    // because the coroutine that ends it runs on the runtime while the test thread reads it.
    std::atomic<bool> live{true};
};

// Shares one OBS process and one RTMP sink across the suite, while the Core in m_core belongs to
// the single test. What a test changes in OBS therefore outlives it: SetUp puts the known state
// back, and TearDown ends any stream or recording.
class RealObsHost : public CommandFixture {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        // release() turns the owning pointer into a raw static one, so from here TearDownTestSuite
        // has to delete it. A failed start leaves null, and the assertion returns before root() is
        // called on it.
        s_obs = ObsStudio::start("prof-Pa55word", &error).release();
        ASSERT_NE(s_obs, nullptr) << error;
        s_sink = RtmpSink::start(s_obs->root(), &error).release();
        ASSERT_NE(s_sink, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        // The sink goes first, the reverse of the order of creation. Deleting null is harmless, so
        // this also works when the setup stopped halfway.
        delete s_sink;
        s_sink = nullptr;
        delete s_obs;
        s_obs = nullptr;
    }

    void SetUp() override
    {
        // Ends the setup if the suite has no OBS, before its port and password are read.
        ASSERT_NE(s_obs, nullptr);
        // Address and password are set before the connection task starts, so its first attempt
        // already has them.
        m_core->obs->set_config(ObsConfig{"127.0.0.1", s_obs->port(), true});
        m_core->obs->set_password(s_obs->password());
        start_obs_connection_task(*m_runtime, m_core->obs);
        // The connection is made in the background. reset_obs() sends requests straight away and
        // needs it to be up.
        ASSERT_TRUE(wait_until([&] { return m_core->obs->status() == "connected"; }, 20s));
        reset_obs();
    }

    void TearDown() override
    {
        // Without a connection there is nothing to send the stop requests over, and the wait below
        // could only run out its 15 seconds.
        if (s_obs != nullptr && m_core->obs->status() == "connected") {
            // Sent through request(), not must(): most tests leave no stream or recording running,
            // and OBS's refusal to stop an idle output must not fail them.
            request("StopStream");
            request("StopRecord");
            wait_until(
                [&] {
                    // Stopping takes effect some time after the request, so this waits for the
                    // mirror to show both outputs idle. Otherwise the next test could find OBS
                    // still live and its profile changes held back for confirmation.
                    auto s = m_core->obs->state_snapshot();
                    return !s.streaming && !s.recording;
                },
                15s);
        }
    }

    // Runs one ActionHost future on the runtime and waits for it.
    template <typename T>
    T on_runtime(asio::awaitable<T> work, std::chrono::seconds limit = 30s)
    {
        // Blocks the test thread until the coroutine has finished on the runtime's executor or the
        // limit is reached.
        return vantore::testing::run_on(m_runtime->executor(), std::move(work), limit);
    }

    // Hands back OBS's answer or refusal as it is and records no test failure, which suits
    // requests that may be refused. must() is the strict form.
    Result<json> request(const std::string& type, json data = json::object())
    {
        return on_runtime(m_core->obs_request(type, std::move(data)));
    }

    // A refusal is recorded as a failure but doesn't end the test, and the caller gets a null
    // json. Looking up a key in that null gives null again, so chained lookups such as
    // must(...)["outputActive"] don't throw; the comparison that follows simply fails.
    json must(const std::string& type, json data = json::object())
    {
        auto r = request(type, std::move(data));
        EXPECT_TRUE(r.has_value()) << type << ": " << r.error().message;
        return r ? *r : json();
    }

    // The test profile as it starts: Scene A on air, Fade, Tone on at 0 dB, Red shown.
    void reset_obs()
    {
        must("SetCurrentProgramScene", {{"sceneName", "Scene A"}});
        must("SetCurrentSceneTransition", {{"transitionName", "Fade"}});
        must("SetInputMute", {{"inputName", "Tone"}, {"inputMuted", false}});
        must("SetInputVolume", {{"inputName", "Tone"}, {"inputVolumeDb", 0.0}});
        // OBS addresses an item in a scene by a number, not by its source's name, so the number is
        // looked up first.
        auto id = must("GetSceneItemId", {{"sceneName", "Scene A"}, {"sourceName", "Red"}})["sceneItemId"];
        must("SetSceneItemEnabled", {{"sceneName", "Scene A"}, {"sceneItemId", id}, {"sceneItemEnabled", true}});
        // Points OBS back at the local sink, because SetLiveStartsAndStopsObsStreams leaves it set
        // to a server that doesn't answer.
        must("SetStreamServiceSettings", {{"streamServiceType", "rtmp_custom"},
                                          {"streamServiceSettings", {{"server", s_sink->url()}, {"key", "test"}}}});
        // The mirror follows OBS's events.
        auto reset_seen = [&] {
            // Waits until the mirror shows the scene and transition set above. A plan made earlier
            // could still compare the profile with what the previous test left behind.
            auto s = m_core->obs->state_snapshot();
            return s.status == "connected" && s.current_scene == "Scene A" && s.transition == "Fade";
        };
        ASSERT_TRUE(wait_until(reset_seen, 20s))
            << m_core->obs->state_snapshot().current_scene << " / " << m_core->obs->state_snapshot().transition;
    }

    // Asks OBS itself instead of the mirror, so the answer shows what really happened to the item.
    // If a request fails, the null result compares unequal to true and this returns false, with
    // the failure recorded by must().
    bool red_shown()
    {
        auto id = must("GetSceneItemId", {{"sceneName", "Scene A"}, {"sourceName", "Red"}})["sceneItemId"];
        return must("GetSceneItemEnabled", {{"sceneName", "Scene A"}, {"sceneItemId", id}})["sceneItemEnabled"] == true;
    }

    // Stores the profile through the real command and returns the id it was given. On failure it
    // records the error and returns an empty string, so the test goes on to its next check.
    std::string save(json profile)
    {
        auto saved = call("profile_save", json{{"profile", profile}});
        EXPECT_TRUE(saved.ok) << saved.text;
        return saved.ok ? json::parse(saved.text)["id"].get<std::string>() : std::string();
    }

    // Static because gtest builds a new fixture object for each test, while these two must last
    // for the whole suite.
    static ObsStudio* s_obs;
    static RtmpSink* s_sink;
};

ObsStudio* RealObsHost::s_obs = nullptr;
RtmpSink* RealObsHost::s_sink = nullptr;

}  // namespace

TEST_F(RealObsHost, ReconnectGoesThroughReconnectingToConnected)
{
    // The log must exist before the reconnect is asked for, or the short-lived "reconnecting"
    // event could be missed.
    EventLog log(m_core->events);
    m_core->obs_reconnect();
    // Waits for the event and not for status(), which may still say "connected" from before the
    // reconnect.
    ASSERT_TRUE(log.wait_for(
        "obs.status", [](const json& d) { return d["status"] == "connected"; }, 20s));
    std::vector<std::string> statuses;
    for (const auto& e : log.of("obs.status")) {
        statuses.push_back(e.data["status"]);
    }
    // Fatal, because front() and back() below must not be called on an empty list. Two entries are
    // the least that can show both the way out and the way back; further states between them are
    // allowed.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.front(), "reconnecting");
    EXPECT_EQ(statuses.back(), "connected");
}

TEST_F(RealObsHost, SetLiveStartsAndStopsObsStreams)
{
    // No capture studio is live here, so going live means starting the stream in OBS. The next
    // check asks OBS itself and doesn't rely on the returned text.
    auto started = on_runtime(m_core->set_live(true));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_EQ(*started, "You're going live in OBS. Have a great stream!");
    EXPECT_EQ(must("GetStreamStatus")["outputActive"], true);

    // A live capture studio beside OBS: stopping ends only the studio.
    auto studio = std::make_shared<LiveStudio>();
    // The Core's own studio is kept aside and put back below, so that the second stop no longer
    // finds a live studio.
    auto kept = m_core->studio;
    m_core->studio = studio;
    auto stopped = on_runtime(m_core->set_live(false));
    ASSERT_TRUE(stopped.has_value());
    // The text is the same whether the studio or OBS was stopped. Only the two checks after it
    // tell which one ended: the studio is off and OBS still streams.
    EXPECT_EQ(*stopped, "Stream ended. GG!");
    EXPECT_FALSE(studio->live);
    EXPECT_EQ(must("GetStreamStatus")["outputActive"], true);
    m_core->studio = kept;

    // With the live studio out of the way, the same call now reaches the OBS stream.
    stopped = on_runtime(m_core->set_live(false));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    EXPECT_EQ(*stopped, "Stream ended. GG!");
    // The output may need a moment to wind down after the stop is accepted, so OBS is polled, and
    // then the mirror, before the next start is tried.
    EXPECT_TRUE(wait_until([&] { return must("GetStreamStatus")["outputActive"] == false; }, 15s));
    EXPECT_TRUE(wait_until([&] { return !m_core->obs->state_snapshot().streaming; }, 15s));

    // A server nobody listens on: OBS accepts StartStream, then stops.
    auto dead = "rtmp://127.0.0.1:" + std::to_string(free_port()) + "/live";
    must("SetStreamServiceSettings",
         {{"streamServiceType", "rtmp_custom"}, {"streamServiceSettings", {{"server", dead}, {"key", "test"}}}});
    // OBS accepting StartStream is not enough for success: set_live has to notice that the stream
    // never came up and return the error instead of the cheerful text.
    auto refused = on_runtime(m_core->set_live(true));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "OBS couldn't start the stream. Check its stream settings.");
}

TEST_F(RealObsHost, ApplyingAProfileChangesObsAndIsReadBack)
{
    EventLog log(m_core->events);
    // Each value differs from what reset_obs() set, so each one must show up as a change. The
    // additional braces around "sources" and "inputs" make them arrays of one object.
    auto id = save(json{{"name", "Evening"},
                        {"scene", "Scene B"},
                        {"transition", "Cut"},
                        {"sources", {{{"scene", "Scene A"}, {"source", "Red"}, {"visible", false}}}},
                        {"inputs", {{{"name", "Tone"}, {"muted", true}, {"volume_db", -12}}}}});

    auto plan = call("profile_plan", json{{"id", id}});
    ASSERT_TRUE(plan.ok) << plan.text;
    auto p = json::parse(plan.text);
    EXPECT_EQ(p["live"], false);
    // Five changes from four settings: scene, transition and Red give one each, and Tone gives
    // two, one for muting and one for its volume. Fatal, since the entries are then read by index.
    ASSERT_EQ(p["changes"].size(), 5u) << plan.text;
    EXPECT_EQ(p["changes"][0],
              (json{{"area", "obs"}, {"what", "Scene"}, {"from", "Scene A"}, {"to", "Scene B"}, {"on_air", true}}));
    EXPECT_EQ(p["changes"][1]["what"], "Transition");
    EXPECT_EQ(p["changes"][2]["what"], "Red in Scene A");
    // The mute and the volume of one input are separate lines, in this order. The plan labels the
    // input "Tone (OBS)", while the apply log below calls it just "Tone".
    EXPECT_EQ(p["changes"][3],
              (json{{"area", "obs"}, {"what", "Tone (OBS)"}, {"from", "on"}, {"to", "muted"}, {"on_air", true}}));
    EXPECT_EQ(p["changes"][4]["from"], "0.0 dB");
    EXPECT_EQ(p["changes"][4]["to"], "-12.0 dB");

    auto applied = call("profile_apply", json{{"id", id}, {"allowLive", false}});
    ASSERT_TRUE(applied.ok) << applied.text;
    // The order of work differs from the order of the plan: the plan lists the scene first, but
    // applying switches to it last, once the transition, Tone and Red are set. The escapes are the
    // UTF-8 bytes of the arrow and the middle dot.
    EXPECT_EQ(json::parse(applied.text)["log"],
              "Evening: Transition \xe2\x86\x92 Cut \xc2\xb7 Tone muted \xc2\xb7 Tone \xe2\x86\x92 -12.0 dB \xc2\xb7 "
              "Red hidden \xc2\xb7 Scene \xe2\x86\x92 Scene B");
    // From here to the scene check the values are read back from OBS, so a log line written
    // without a real change would be caught.
    EXPECT_EQ(must("GetCurrentSceneTransition")["transitionName"], "Cut");
    EXPECT_EQ(must("GetInputMute", {{"inputName", "Tone"}})["inputMuted"], true);
    // Compared with a tolerance because the volume read back from OBS need not be exactly -12.
    EXPECT_NEAR(must("GetInputVolume", {{"inputName", "Tone"}})["inputVolumeDb"].get<double>(), -12.0, 0.01);
    EXPECT_FALSE(red_shown());
    EXPECT_EQ(must("GetCurrentProgramScene")["currentProgramSceneName"], "Scene B");
    // The event data is compared as a whole, so a further field beside id and name would fail this
    // check.
    ASSERT_TRUE(log.wait_for(
        "profile.applied",
        [&](const json& d) {
            return d == json{{"id", id}, {"name", "Evening"}};
        },
        5s));

    auto list = json::parse(call("profiles_list").text);
    EXPECT_EQ(list["active"], id);
    // A new Core on the same database reads the active profile back.
    auto again = Core::create(m_store, std::make_unique<MemorySecrets>(), [](const std::string&) { return ok(); });
    EXPECT_EQ(again->active_profile(), id);
    // Deleting keeps the active id.
    EXPECT_TRUE(call("profile_delete", json{{"id", id}}).ok);
    list = json::parse(call("profiles_list").text);
    EXPECT_EQ(list["profiles"], json::array());
    EXPECT_EQ(list["active"], id);
}

TEST_F(RealObsHost, MissingScenesAndInputsGiveObsRefusalsAndLaterStepsRun)
{
    // The scene of the source and the input don't exist, but Scene B does. Two steps must fail and
    // one must work.
    auto id = save(json{{"name", "Broken"},
                        {"scene", "Scene B"},
                        {"sources", {{{"scene", "No such scene"}, {"source", "Red"}, {"visible", false}}}},
                        {"inputs", {{{"name", "No such input"}, {"muted", true}}}}});
    auto applied = call("profile_apply", json{{"id", id}, {"allowLive", false}});
    // Applying counts as a success although two steps were refused, because the scene change went
    // through. When no step works the command fails instead, as CommandsWithObsDisconnected shows.
    ASSERT_TRUE(applied.ok) << applied.text;
    auto log = json::parse(applied.text)["log"].get<std::string>();
    // rfind with position 0 tests for a prefix, so the first step in the log must be a refusal.
    // The next check finds the second refusal by the separator in front of it. The rest of OBS's
    // wording is left open.
    EXPECT_EQ(log.rfind("Broken: " + WARN + "OBS refused: ", 0), 0u) << log;
    EXPECT_NE(log.find(" \xc2\xb7 " + WARN + "OBS refused: "), std::string::npos) << log;
    EXPECT_NE(log.find("Scene \xe2\x86\x92 Scene B"), std::string::npos) << log;
    EXPECT_EQ(must("GetCurrentProgramScene")["currentProgramSceneName"], "Scene B");
}

TEST_F(RealObsHost, WhileObsRecordsOnAirChangesNeedConfirmation)
{
    // Hiding Red in the scene on air is the single visible change, which is the 1 in the refusal
    // text below.
    auto id = save(json{{"name", "One"}, {"sources", {{{"scene", "Scene A"}, {"source", "Red"}, {"visible", false}}}}});
    must("StartRecord");
    // StartRecord returns before the mirror has heard of the recording. Planning earlier could
    // still report that nothing is live.
    ASSERT_TRUE(wait_until([&] { return m_core->obs->state_snapshot().recording; }, 15s));
    auto plan = json::parse(call("profile_plan", json{{"id", id}}).text);
    // Recording alone makes the plan live; no stream runs in this test.
    EXPECT_EQ(plan["live"], true);
    auto refused = call("profile_apply", json{{"id", id}, {"allowLive", false}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text,
              "You're live. Applying \"One\" would change 1 thing(s) viewers can see or hear. Confirm to go ahead.");
    // The refusal must come before any step is carried out, so Red is still shown.
    EXPECT_TRUE(red_shown());
    // The same profile with allowLive set goes through while the recording is still running.
    auto allowed = call("profile_apply", json{{"id", id}, {"allowLive", true}});
    ASSERT_TRUE(allowed.ok) << allowed.text;
    EXPECT_EQ(json::parse(allowed.text)["log"], "One: Red hidden");
    EXPECT_FALSE(red_shown());
}

TEST_F(RealObsHost, CaptureListsWhatIsThereAndStoresNothing)
{
    // Three devices for three cases: "mic" is active and complete, "old" is unplugged and must be
    // left out, and "spk" is active but reports no volume or mute state.
    m_core->audio->replace({json{{"id", "mic"},
                                 {"name", "Headset Mic"},
                                 {"flow", "input"},
                                 {"state", "active"},
                                 {"volume", 0.4},
                                 {"muted", false}},
                            json{{"id", "old"},
                                 {"name", "Old"},
                                 {"flow", "output"},
                                 {"state", "unplugged"},
                                 {"volume", 1.0},
                                 {"muted", false}},
                            json{{"id", "spk"}, {"name", "Speakers"}, {"flow", "output"}, {"state", "active"}}});
    auto captured = call("profile_capture", json{{"name", "Evening"}});
    ASSERT_TRUE(captured.ok) << captured.text;
    auto c = json::parse(captured.text);
    EXPECT_EQ(c["name"], "Evening");
    EXPECT_EQ(c["scene"], "Scene A");
    EXPECT_EQ(c["transition"], "Fade");
    // Tone is searched for by name, so other inputs or another order in OBS don't matter. The flag
    // makes the test fail if it is missing, which the loop alone would not do.
    bool tone = false;
    for (const auto& input : c["inputs"]) {
        if (input["name"] == "Tone") {
            tone = true;
            EXPECT_EQ(input["muted"], false);
            EXPECT_NEAR(input["volume_db"].get<double>(), 0.0, 0.01);
        }
    }
    EXPECT_TRUE(tone) << captured.text;
    // The unplugged device is gone, and the values that "spk" didn't report come back as null, not
    // as made-up defaults. The flow and state fields are dropped.
    EXPECT_EQ(c["devices"],
              (json::array({json{{"id", "mic"}, {"name", "Headset Mic"}, {"volume", 0.4}, {"muted", false}},
                            json{{"id", "spk"}, {"name", "Speakers"}, {"volume", nullptr}, {"muted", nullptr}}})));
    // Sources, apps and the launch group are not filled in from the current state; they come back
    // empty.
    EXPECT_EQ(c["sources"], json::array());
    EXPECT_EQ(c["apps"], json::array());
    EXPECT_EQ(c["launch_group"], nullptr);
    // Capturing only returns a draft. Nothing is in the store until profile_save is called with
    // it.
    EXPECT_EQ(*m_store->count_records("profiles"), 0);
    // Saved unchanged, it gets a fresh id, an empty icon and sort 0.
    auto saved = json::parse(call("profile_save", json{{"profile", c}}).text);
    EXPECT_EQ(saved["id"].get<std::string>().rfind("prof_", 0), 0u);
    EXPECT_EQ(saved["icon"], "");
    EXPECT_EQ(saved["sort"], 0);
}

// Without OBS: a fresh Core whose connection never started.
class NoObs : public CommandFixture {};

TEST_F(NoObs, CommandsWithObsDisconnected)
{
    auto empty = json::parse(call("profiles_list").text);
    EXPECT_EQ(empty, (json{{"profiles", json::array()}, {"unreadable", json::array()}, {"active", nullptr}}));
    // Deleting an id that was never stored succeeds, so a repeated delete does no harm.
    EXPECT_EQ(call("profile_delete", json{{"id", "nope"}}).text, R"({"ok":true})");
    EXPECT_EQ(call("profile_plan", json{{"id", "nope"}}).text, "That profile doesn't exist.");

    auto saved =
        call("profile_save", json{{"profile",
                                   {{"name", "P"},
                                    {"scene", "Scene B"},
                                    {"transition", "Cut"},
                                    {"sources", {{{"scene", "Scene A"}, {"source", "Red"}, {"visible", true}}}}}}});
    ASSERT_TRUE(saved.ok) << saved.text;
    auto id = json::parse(saved.text)["id"].get<std::string>();
    auto plan = json::parse(call("profile_plan", json{{"id", id}}).text);
    EXPECT_EQ(plan["live"], false);
    // Of the three OBS settings only the source is listed while OBS is away; scene and transition
    // get no line.
    ASSERT_EQ(plan["changes"].size(), 1u);
    EXPECT_EQ(plan["changes"][0]["what"], "Red in Scene A");

    // Only OBS settings, OBS away: nothing applied, so nothing is marked.
    auto applied = call("profile_apply", json{{"id", id}, {"allowLive", false}});
    EXPECT_FALSE(applied.ok);
    // The three skipped settings share one message instead of one each.
    EXPECT_EQ(applied.text, "Couldn't apply \"P\": OBS isn't connected, so OBS settings were skipped");
    EXPECT_EQ(json::parse(call("profiles_list").text)["active"], nullptr);

    // A stored row that is not a profile is listed as unreadable, deletable, and switching says why.
    ASSERT_TRUE(m_store->put_record("profiles", "junk", 0, json{{"name", json::array()}}));
    auto listed = json::parse(call("profiles_list").text);
    EXPECT_EQ(listed["profiles"].size(), 1u);
    EXPECT_EQ(
        listed["unreadable"],
        json::parse(R"([{"id":"junk","problem":"invalid type: array, expected a string for `name` in a Profile"}])"));
    // Applying reports the same reading problem as the list, word for word, even with allowLive
    // set.
    auto junk = call("profile_apply", json{{"id", "junk"}, {"allowLive", true}});
    EXPECT_EQ(junk.text, "invalid type: array, expected a string for `name` in a Profile");
    EXPECT_TRUE(call("profile_delete", json{{"id", "junk"}}).ok);
    // The first bad app id is the one reported, here the integer 1; the 2 after it isn't
    // mentioned.
    auto bad = call("profile_save", json{{"profile", {{"name", "X"}, {"apps", {1, 2}}}}});
    EXPECT_EQ(bad.text, "Invalid profile: invalid type: integer `1`, expected a string for an app id in `apps`");
}

// Profiles too big to read quickly are listed and previewed from the
// profiles' lane, never on the calling (window) thread; small ones are
// answered at once. The answers are the same either way.
TEST_F(NoObs, BigProfilesAreReadOffTheCallingThread)
{
    // The number of sources sets how big the stored profile is. Each is visible in Scene A and
    // becomes one line of the plan, so plans can be checked by count.
    auto save = [this](const std::string& name, int sources) {
        json list = json::array();
        for (int i = 0; i < sources; ++i) {
            list.push_back(json{{"scene", "Scene A"}, {"source", "Source " + std::to_string(i)}, {"visible", true}});
        }
        auto saved = call("profile_save", json{{"profile", {{"name", name}, {"sources", std::move(list)}}}});
        EXPECT_TRUE(saved.ok) << saved.text;
        return saved.ok ? json::parse(saved.text)["id"].get<std::string>() : std::string();
    };
    const auto here = std::this_thread::get_id();
    auto small = save("Small", 2);

    auto listed = call("profiles_list");
    // `thread` is the thread on which the answer arrived. Equal to `here` means that the command
    // answered before returning to its caller.
    EXPECT_EQ(listed.thread, here);
    EXPECT_EQ(json::parse(listed.text)["profiles"].size(), 1u);
    auto plan = call("profile_plan", json{{"id", small}});
    EXPECT_EQ(plan.thread, here);
    EXPECT_EQ(json::parse(plan.text)["changes"].size(), 2u);

    auto big = save("Big", 2000);
    listed = call("profiles_list");
    // One big profile is enough to move the whole list off the calling thread, the small one
    // included.
    EXPECT_NE(listed.thread, here);
    auto profiles = json::parse(listed.text)["profiles"];
    // Only the start of the answer is printed on failure, as the full text holds 2000 sources.
    ASSERT_EQ(profiles.size(), 2u) << listed.text.substr(0, 200);
    EXPECT_EQ(profiles[1]["name"], "Big");
    // The count and the last entry together show that nothing was cut off or reordered on the way
    // through the lane.
    EXPECT_EQ(profiles[1]["sources"].size(), 2000u);
    EXPECT_EQ(profiles[1]["sources"][1999]["source"], "Source 1999");

    // A preview weighs its own profile only.
    EXPECT_EQ(call("profile_plan", json{{"id", small}}).thread, here);
    plan = call("profile_plan", json{{"id", big}});
    EXPECT_NE(plan.thread, here);
    auto changes = json::parse(plan.text)["changes"];
    ASSERT_EQ(changes.size(), 2000u);
    EXPECT_EQ(changes[1999]["what"], "Source 1999 in Scene A");

    // Unreadable big rows are told as unreadable from the lane too.
    ASSERT_TRUE(
        m_store->put_record("profiles", "junk", 9, json{{"name", json::array()}, {"icon", std::string(20000, 'x')}}));
    // The long icon makes this row big as well, so its faulty name has to be reported from the
    // lane and not on the calling thread.
    listed = call("profiles_list");
    EXPECT_NE(listed.thread, here);
    EXPECT_EQ(json::parse(listed.text)["unreadable"][0]["id"], "junk");
    EXPECT_EQ(call("profile_plan", json{{"id", "junk"}}).text,
              "invalid type: array, expected a string for `name` in a Profile");
}

// The plan looks at the processes for the profile's apps: an app whose
// program runs now gets no line; one that doesn't run, or that the launcher
// doesn't hold, is opened.
TEST_F(NoObs, ThePlanOpensOnlyTheAppsThatDontRun)
{
    // A real process that outlasts the test, so that "app_sleep", whose path is this same program,
    // counts as running.
    auto sleeper = vantore::testing::ChildProcess::spawn({"/usr/bin/sleep", "60"}, {}, m_dir.path() / "sleep.log");
    ASSERT_TRUE(sleeper.has_value());
    // Builds a complete app record whose name equals its id, so the names in the plan can be
    // compared with the ids directly.
    auto app = [](const std::string& id, const std::string& path) {
        return json{{"id", id},       {"name", id},      {"path", path},   {"args", json::array()},
                    {"cwd", nullptr}, {"icon", nullptr}, {"category", ""}, {"auto_start", false},
                    {"sort", 0}};
    };
    ASSERT_TRUE(m_store->put_record("apps", "app_sleep", 0, app("app_sleep", "/usr/bin/sleep")));
    ASSERT_TRUE(m_store->put_record("apps", "app_gone", 1, app("app_gone", (m_dir.path() / "nothing").string())));
    // "app_unknown" has no record in the store and stands for an app that was removed from the
    // launcher.
    auto saved =
        call("profile_save", json{{"profile", {{"name", "Apps"}, {"apps", {"app_sleep", "app_gone", "app_unknown"}}}}});
    ASSERT_TRUE(saved.ok) << saved.text;
    auto id = json::parse(saved.text)["id"].get<std::string>();

    auto plan = json::parse(call("profile_plan", json{{"id", id}}).text);
    json opened = json::array();
    for (const auto& change : plan["changes"]) {
        EXPECT_EQ(change["what"], "Open app");
        opened.push_back(change["to"]);
    }
    // The running app is left out and the others keep the order of the profile. An app without a
    // record is shown by its id, for want of a name.
    EXPECT_EQ(opened, (json{"app_gone", "app_unknown"}));
}

// The real launcher, counting its looks at the processes.
class CountingLauncher final : public Launcher {
public:
    // Wraps the launcher it is given and forwards each call to it. Calls that the real launcher
    // makes on itself don't pass through here and are not counted.
    explicit CountingLauncher(std::shared_ptr<Launcher> real) : m_real(std::move(real)) {}

    std::vector<json> load_apps() override { return m_real->load_apps(); }
    json running_apps(const std::vector<json>& apps) override
    {
        // Counted together with look_at_running_apps(), since either one is a fresh look at the
        // processes.
        ++looks;
        return m_real->running_apps(apps);
    }
    std::shared_ptr<const json> recent_running_apps(std::chrono::milliseconds max_age) override
    {
        // Not counted: this asks for a look no older than max_age, so a plan answered from a kept
        // one leaves `looks` as it was.
        return m_real->recent_running_apps(max_age);
    }
    std::shared_ptr<const json> look_at_running_apps() override
    {
        ++looks;
        return m_real->look_at_running_apps();
    }
    Result<long> start_launcher_app(const json& app) override
    {
        // Counts attempts, not successes. An app whose program is missing still adds one.
        ++starts;
        return m_real->start_launcher_app(app);
    }
    asio::awaitable<Result<std::vector<std::string>>> run_launch_group(std::string id) override
    {
        return m_real->run_launch_group(std::move(id));
    }
    Result<ordered_json> apps_list() override { return m_real->apps_list(); }
    Result<ordered_json> app_save(const json& app) override { return m_real->app_save(app); }
    Result<void> app_delete(const std::string& id) override { return m_real->app_delete(id); }
    Result<ordered_json> group_save(const json& group) override { return m_real->group_save(group); }
    Result<void> group_delete(const std::string& id) override { return m_real->group_delete(id); }
    Result<long> app_launch(const std::string& id) override { return m_real->app_launch(id); }
    Result<std::size_t> app_close(const std::string& id, bool confirmed) override
    {
        return m_real->app_close(id, confirmed);
    }
    ordered_json apps_detect() override { return m_real->apps_detect(); }
    void refresh_watched_processes() override { m_real->refresh_watched_processes(); }
    void attach_runtime(Runtime* runtime) override { m_real->attach_runtime(runtime); }

    // Atomic because looks can be taken on the blocking pool while the test thread reads the
    // count.
    std::atomic<int> looks{0};
    std::atomic<int> starts{0};

private:
    // Keeps the real launcher alive after this wrapper has taken its place in the Core.
    std::shared_ptr<Launcher> m_real;
};

// Launcher apps of programs copied into the test's folder, so that no other
// process on the machine runs them.
class AppsWithoutObs : public NoObs {
protected:
    AppsWithoutObs()
    {
        // The wrapper takes hold of the launcher before replacing it, and does so before any
        // command runs, so no look is missed. The fixture keeps its own pointer to read the
        // counts.
        m_launcher = std::make_shared<CountingLauncher>(m_core->launcher);
        m_core->launcher = m_launcher;
        std::filesystem::create_directories(m_dir.path() / "bin");
    }

    // Stores an app of this name running a copy of sleep (none: a path with nothing there).
    std::string program(const std::string& name, bool exists = true)
    {
        auto path = m_dir.path() / "bin" / name;
        if (exists) {
            // copy_file throws if the target already exists, so each name can be used only once
            // with a real program in a test.
            std::filesystem::copy_file("/usr/bin/sleep", path);
        }
        json app{{"id", name},     {"name", name},    {"path", path.string()}, {"args", json::array()},
                 {"cwd", nullptr}, {"icon", nullptr}, {"category", ""},        {"auto_start", false},
                 {"sort", 0}};
        EXPECT_TRUE(m_store->put_record("apps", name, 0, app));
        return path.string();
    }

    // Starts the program for 60 seconds. The caller should keep the returned object for as long as
    // the process has to count as running.
    std::optional<vantore::testing::ChildProcess> run(const std::string& path)
    {
        auto child = vantore::testing::ChildProcess::spawn({path, "60"}, {}, m_dir.path() / "child.log");
        EXPECT_TRUE(child.has_value());
        if (child) {
            // Running once its program file is the copy.
            pid_t pid = child->pid();
            // Right after the spawn the new process may still show the test's own executable. A
            // look taken then would not recognise the app, so this waits until the path matches.
            EXPECT_TRUE(wait_until([&] { return process_executable(pid) == path; }, 10s));
        }
        return child;
    }

    std::string save_apps(json apps)
    {
        auto saved = call("profile_save", json{{"profile", {{"name", "Apps"}, {"apps", std::move(apps)}}}});
        EXPECT_TRUE(saved.ok) << saved.text;
        return saved.ok ? json::parse(saved.text)["id"].get<std::string>() : std::string();
    }

    // `at_once`: whether the plan was answered on the calling thread.
    json opened_by_plan(const std::string& id, bool* at_once = nullptr)
    {
        // The answer's thread is compared with the test's own, which tells a plan answered
        // immediately from one that had to wait for a look elsewhere.
        auto answer = call("profile_plan", json{{"id", id}});
        if (at_once != nullptr) {
            *at_once = answer.thread == std::this_thread::get_id();
        }
        auto plan = json::parse(answer.text);
        json opened = json::array();
        for (const auto& change : plan["changes"]) {
            // These profiles hold nothing but apps, so a line of another kind would be a mistake.
            EXPECT_EQ(change["what"], "Open app");
            opened.push_back(change["to"]);
        }
        return opened;
    }

    // The full error for a profile named "Apps" when the missing program "gone" is the first thing
    // to fail. Both tests below build on it.
    std::string gone_text()
    {
        return "Couldn't apply \"Apps\": gone isn't at " + (m_dir.path() / "bin" / "gone").string() +
               " any more. Edit the app to point at its new location.";
    }

    std::shared_ptr<CountingLauncher> m_launcher;
};

// Several apps: the plan and applying each look at the processes once, and
// both count a real running program as running.
TEST_F(AppsWithoutObs, ThePlanAndApplyingLookOnceForAllApps)
{
    // The two processes are held in variables until the end of the test, so they still count as
    // running when the profile is applied.
    auto first = run(program("first"));
    auto second = run(program("second"));
    program("gone", false);
    auto id = save_apps({"first", "second", "gone", "unknown"});

    EXPECT_EQ(opened_by_plan(id), (json{"gone", "unknown"}));
    // Four apps, one look: the plan doesn't look again for each app.
    EXPECT_EQ(m_launcher->looks.load(), 1);

    // Only the two that don't run are started: "gone" fails, "unknown" isn't
    // in the launcher, so nothing applied.
    auto applied = call("profile_apply", json{{"id", id}, {"allowLive", false}});
    EXPECT_FALSE(applied.ok);
    EXPECT_EQ(applied.text, gone_text() + " \xc2\xb7 That app isn't in your launcher any more.");
    // One look for the plan and one for applying. The plan's result is not reused, even though it
    // is only moments old.
    EXPECT_EQ(m_launcher->looks.load(), 2);
    // "gone" was handed to the launcher and failed there. "unknown" has no record to start, so it
    // adds an error to the text but no attempt.
    EXPECT_EQ(m_launcher->starts.load(), 1);
}

// The plan may show what the processes were a moment ago; applying decides
// on a look of its own.
TEST_F(AppsWithoutObs, ApplyingNeverDecidesOnTheKeptLook)
{
    // With an hour allowed, the first look stays usable for the rest of the test, until the limit
    // is changed below.
    m_core->running_apps_max_age = std::chrono::hours(1);
    auto later = program("later");
    program("gone", false);
    auto id = save_apps({"later", "gone"});
    // The first plan waits for a look on the blocking pool; the next one is
    // answered at once from it, as the caller's thread asked.
    bool at_once = true;
    EXPECT_EQ(opened_by_plan(id, &at_once), (json{"later", "gone"}));
    EXPECT_FALSE(at_once);
    EXPECT_EQ(m_launcher->looks.load(), 1);

    auto child = run(later);
    // The program runs by now, but the plan still lists it because it answers from the look taken
    // before the start. The unchanged count confirms that no new one was taken.
    EXPECT_EQ(opened_by_plan(id, &at_once), (json{"later", "gone"}));
    EXPECT_TRUE(at_once);
    EXPECT_EQ(m_launcher->looks.load(), 1);

    auto applied = call("profile_apply", json{{"id", id}, {"allowLive", false}});
    // Had applying used the kept look, it would have started "later" a second time and made two
    // attempts. Its own look sees the program running, so only "gone" is tried and only its error
    // is reported.
    EXPECT_EQ(applied.text, gone_text());
    EXPECT_EQ(m_launcher->starts.load(), 1);

    // With no look young enough the plan takes a new one.
    m_core->running_apps_max_age = std::chrono::milliseconds(0);
    // The new look finds "later" running, so only "gone" is left in the plan.
    EXPECT_EQ(opened_by_plan(id), (json{"gone"}));
}
