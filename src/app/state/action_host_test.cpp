// Core as the ActionHost, with the neighbours that are not built yet and
// small doubles where a test needs them to answer otherwise.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/state/core.h"
#include "app/state/going_live.h"
#include "automation/automation.h"
#include "automation/automation_run.h"
#include "multistream/destinations.h"
#include "notify/notifier.h"
#include "obs/obs_protocol.h"
#include "obs/obs_test_support.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/peers/fake_obs_server.h"
#include "testing/run_awaitable.h"
#include "testing/temp_dir.h"

using namespace vantore;
namespace asio = boost::asio;

namespace {

using vantore::testing::run_awaitable;

// Sets the process's TZ variable for the life of the object and then puts the earlier state back,
// so that a test of local time does not leak its zone into the tests that run after it. The
// environment is shared by the whole process, so nested objects must end in reverse order, as
// block scopes make them do.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz)
    {
        // The text is copied at once, because the pointer from getenv may no longer be good after
        // the setenv below.
        if (const char* old = std::getenv("TZ")) {
            m_old = old;
        }
        setenv("TZ", tz, 1);
    }
    ~ScopedTz()
    {
        // Unset and empty are different values for TZ, so "was not set" is kept as an empty
        // optional and restored with unsetenv, not by setting an empty string.
        if (m_old) {
            setenv("TZ", m_old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }

private:
    std::optional<std::string> m_old;
};

// A capture studio that goes live when asked, for the paths without OBS.
class LiveStudio final : public CaptureStudio {
public:
    bool is_live() const override { return live; }
    // Counts the calls besides clearing the flag, so that a test can tell one stop per stream from
    // none or several.
    void shutdown() override
    {
        live = false;
        ++shutdowns;
    }
    // Works as a marker: set_live has to hand these settings on to start, and the test compares
    // started_with against the same object.
    json load_settings() const override { return json{{"fps", 30}}; }
    json status() const override { return json::object(); }
    // Finishes without suspending, so the studio is already live when the caller resumes, and a
    // set_live(false) straight afterwards finds something to stop.
    asio::awaitable<Result<void>> start(json settings) override
    {
        started_with = settings;
        live = true;
        co_return ok();
    }
    bool live = false;
    int shutdowns = 0;
    json started_with;
};

// Runs a real Core over a store in a temporary directory, with secrets in memory and an opener
// that only records. The directory is declared before the store and Core, so it is removed after
// the fixture has let go of both.
class ActionHostTest : public ::testing::Test {
protected:
    ActionHostTest()
    {
        auto store = Store::open_in(m_dir.path());
        // An EXPECT, since the ASSERT macros return from the function they are in and cannot be
        // used in a constructor.
        EXPECT_TRUE(store.has_value());
        m_store = *store;
        auto secrets = std::make_unique<vantore::testing::MemorySecrets>(std::map<std::string, std::string>{});
        // The plain pointer is taken before ownership moves into Core. It lets a test change keys
        // behind Core's back, and is good only as long as Core holds the same secret store.
        m_secrets = secrets.get();
        // No sound server, so that audio answers the same on every machine.
        m_sound_env = std::make_unique<vantore::testing::ScopedEnv>(
            "PULSE_SERVER", ("unix:" + (m_dir.path() / "no-sound-server").string()).c_str());
        // Records each target in call order and reports success, so nothing is opened on the
        // machine and a test can compare the whole list with what it expected.
        m_core = Core::create(m_store, std::move(secrets), [this](const std::string& target) -> Result<void> {
            m_opened.push_back(target);
            return ok();
        });
    }

    ActionHost& host() { return *m_core; }

    // Always stores three enabled destinations and gives a stream key to the first `count` of
    // them: with 2, d0 and d1 have keys and d2 has none. It only adds keys, so a caller that goes
    // down from a higher count must delete the old ones first. A failed ASSERT in here ends this
    // helper, not the test that called it.
    void ready_destinations(int count)
    {
        json destinations = json::array();
        for (int i = 0; i < 3; ++i) {
            auto id = "d" + std::to_string(i);
            destinations.push_back(json{{"id", id},
                                        {"platform", "twitch"},
                                        {"name", id},
                                        {"server", "rtmp://127.0.0.1/live"},
                                        {"enabled", true},
                                        {"vertical", false},
                                        {"crop", "center"},
                                        {"bitrate", 4500}});
            if (i < count) {
                ASSERT_TRUE(m_secrets->set_secret(stream_key_secret(id), "key").has_value());
            }
        }
        ASSERT_TRUE(m_store->put_setting(MULTISTREAM_SETTING, json{{"enabled", true}, {"destinations", destinations}}));
    }

    vantore::testing::TempDir m_dir;
    std::unique_ptr<vantore::testing::ScopedEnv> m_sound_env;
    std::shared_ptr<Store> m_store;
    vantore::testing::MemorySecrets* m_secrets = nullptr;
    std::shared_ptr<Core> m_core;
    std::vector<std::string> m_opened;
};

// A studio that Core owns and that, while Core is being torn down, still
// asks Core to act: what a neighbour holding the host sees at shutdown.
class StudioAskingAtShutdown final : public CaptureStudio {
public:
    // Core is held by reference because Core owns this studio: an owning pointer back would be a
    // cycle, and Core would never be destroyed. The answers vector must outlive the studio, since
    // the destructor writes to it.
    StudioAskingAtShutdown(ActionHost& host, std::vector<std::string>& answers) : m_host(host), m_answers(answers) {}
    ~StudioAskingAtShutdown() override
    {
        // Both operations run to their end while the list is built, before the first answer is
        // stored. A success gets the prefix "ok: ", so it can never be mistaken for a refusal with
        // the same words.
        for (auto r : {run_awaitable(m_host.set_live(true)), run_awaitable(m_host.apply_profile("prof_x", true))}) {
            m_answers.push_back(r ? "ok: " + *r : r.error().message);
        }
    }
    bool is_live() const override { return false; }
    void shutdown() override {}
    json load_settings() const override { return json::object(); }
    json status() const override { return json::object(); }
    asio::awaitable<Result<void>> start(json) override { co_return ok(); }

private:
    ActionHost& m_host;
    std::vector<std::string>& m_answers;
};

// What an OBS reports of its stream output, around its answer to StartStream.
struct StreamScript {
    std::vector<std::string> at_connect;  // stream states sent once identified
    // Sent when StartStream has been read but not yet answered, so the client hears of them while
    // its request is still open.
    std::vector<std::string> before_answer;
    std::vector<std::string> after_answer;
};

// Takes the short state name used in the scripts: "STARTED" becomes OBS_WEBSOCKET_OUTPUT_STARTED
// with outputActive true, while "STARTING" and "STOPPED" carry outputActive false.
json stream_event(const std::string& state)
{
    bool active = state == "STARTED" || state == "RECONNECTING";
    json data = {{"outputState", "OBS_WEBSOCKET_OUTPUT_" + state}, {"outputActive", active}};
    return json{{"op", obs_op::EVENT}, {"d", {{"eventType", "StreamStateChanged"}, {"eventData", data}}}};
}

// Waits for each send before the next, so the states leave in script order. Both parameters are
// references that must stay valid across the suspensions; the caller awaits this directly, which
// keeps them alive.
asio::awaitable<void> send_states(vantore::testing::FakeObsPeer& peer, const std::vector<std::string>& states)
{
    for (const auto& state : states) {
        json message = stream_event(state);
        co_await peer.send(message);
    }
}

// An OBS that answers every request with success and tells the script's
// stream states.
vantore::testing::FakeObsServer::Script streaming_obs(StreamScript script)
{
    // The script is captured by value because the parameter is gone once streaming_obs returns. A
    // coroutine lambda reads its captures from the closure, not from its own frame, so the
    // returned function object has to outlive the session it runs.
    return [script](vantore::testing::FakeObsPeer& peer) -> asio::awaitable<void> {
        json hello = vantore::testing::fake_hello(false);
        co_await peer.send(hello);
        // The handshake has a fixed order: Hello from the server, Identify from the client, then
        // Identified. A client that sends no Identify ends the session here.
        auto identify = co_await peer.read(std::chrono::seconds(5));
        if (!identify) {
            co_return;
        }
        json identified = {{"op", obs_op::IDENTIFIED}, {"d", {{"negotiatedRpcVersion", 1}}}};
        co_await peer.send(identified);
        // Comes before the first request is read, so these states belong to a stream that was
        // there before the test asked for one.
        co_await send_states(peer, script.at_connect);
        for (;;) {
            auto message = co_await peer.read(std::chrono::seconds(60));
            if (!message) {
                co_return;
            }
            // Messages that are not requests get no answer; answering them would send the client a
            // response it has no request for.
            if ((*message)["op"] != obs_op::REQUEST) {
                continue;
            }
            bool start = (*message)["d"]["requestType"] == "StartStream";
            if (start) {
                co_await send_states(peer, script.before_answer);
            }
            // StartStream is answered with success like the rest, so a refusal seen by a test can
            // come only from the stream states and not from the response.
            json answer = vantore::testing::fake_response(*message, true, json::object());
            co_await peer.send(answer);
            if (start) {
                co_await send_states(peer, script.after_answer);
            }
        }
    };
}

}  // namespace

// Going live through OBS answers from the stream states OBS reports after
// the start was asked, waiting on the connection's timers; the mirror keeps
// what OBS said before.
TEST_F(ActionHostTest, GoingLiveInObsAnswersFromTheStreamStatesAfterTheStart)
{
    const std::string LIVE = "You're going live in OBS. Have a great stream!";
    const std::string REFUSED = "OBS couldn't start the stream. Check its stream settings.";
    struct Case {
        const char* name;
        StreamScript script;
        std::string answer;
        // True when no state settles the matter, so that set_live answers only once its limit has
        // passed and the test has to move the clock.
        bool waits_out_the_limit;
    };
    // Each script lists the states at connect, before the answer and after it. A STOPPED at
    // connect does not refuse the new stream, while a STOPPED after STARTING does. Silence counts
    // as success: with no STARTED and no STOPPED, the answer is still LIVE once the limit is over.
    const std::vector<Case> cases = {
        {"starting, then started", {{}, {}, {"STARTING", "STARTED"}}, LIVE, false},
        {"starting, then stopped", {{}, {}, {"STARTING", "STOPPED"}}, REFUSED, false},
        {"started before OBS's answer", {{}, {"STARTING", "STARTED"}, {}}, LIVE, false},
        {"an earlier stream's stop is not this one's", {{"STOPPED"}, {}, {"STARTING", "STARTED"}}, LIVE, false},
        {"an earlier stream's stop, then no word", {{"STOPPED"}, {}, {}}, LIVE, true},
        {"starting, then no word", {{}, {}, {"STARTING"}}, LIVE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = vantore::testing::FakeObsServer::start(streaming_obs(c.script));
        // Declared before the client that uses its timers, so it is destroyed after it. Each case
        // has its own server, time and client, and no state carries over.
        vantore::testing::TestTime time;
        vantore::testing::RunningClient obs(ObsConfig{"127.0.0.1", server->port(), true}, "", time.options());
        ASSERT_TRUE(obs.status_is("connected"));
        if (!c.script.at_connect.empty()) {
            // The states sent at connect must have arrived before the start is asked. Otherwise
            // the old STOPPED could come in after it and be taken as the end of the new stream.
            ASSERT_TRUE(vantore::testing::wait_until(
                [&] { return obs.client->stream_changes() == c.script.at_connect.size(); }));
        }
        auto before = obs.client->state_snapshot().stream_state;
        // Core's own client is kept aside and put back at the end of the case, so that Core does
        // not go on holding a client whose server has ended.
        auto own = m_core->obs;
        m_core->obs = obs.client;
        auto began = time.timers().now();

        // run_awaitable blocks until there is an answer, so it needs a thread of its own: this one
        // has to stay free to move the time or to watch the result.
        auto answer = std::async(std::launch::async, [&] { return run_awaitable(host().set_live(true)); });
        if (c.waits_out_the_limit) {
            // Nothing more comes: time is moved from wait to wait until the
            // answer, which comes when the 15 s limit has passed.
            ASSERT_TRUE(
                time.run_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
            EXPECT_GE(time.timers().now() - began, std::chrono::seconds(15));
        } else {
            // These 15 s are real time and only keep a hanging test from running forever. The
            // manual clock must not have moved at all, which shows that the answer came from a
            // stream state and not from a timer.
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(15)), std::future_status::ready);
            EXPECT_EQ(time.timers().now(), began);
        }
        auto got = answer.get();
        if (c.answer == LIVE) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, c.answer);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.answer);
        }
        // Holds for the one case with no states around the start: the mirror still tells of the
        // earlier stream's stop, although set_live has answered that the stream is going live.
        if (c.script.after_answer.empty() && c.script.before_answer.empty()) {
            // Nobody but OBS changes what the mirror says of the stream.
            EXPECT_EQ(obs.client->state_snapshot().stream_state, before);
        }
        m_core->obs = own;
    }
}

TEST_F(ActionHostTest, OpenUrlPassesOnlyWebPagesAndSettingsPages)
{
    struct Case {
        const char* target;
        bool opens;
    };
    const Case cases[] = {
        {"https://x", true},     {"https://", true},          {"http://x", true},     {"HTTPS://x", false},
        {"HTTP://x", false},     {"ms-settings:sound", true}, {"ms-settings", false}, {"file:///etc/passwd", false},
        {"javascript:x", false}, {"data:text/html,x", false}, {" https://x", false},  {"", false},
    };
    std::vector<std::string> accepted;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = host().open_url(c.target);
        if (c.opens) {
            EXPECT_TRUE(r.has_value());
            accepted.push_back(c.target);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, WEB_LINKS_ONLY);
        }
    }
    // The opener saw the accepted targets and nothing else.
    EXPECT_EQ(m_opened, accepted);

    // open_path takes a local path as well as a web address. Each of the two calls must reach the
    // opener exactly once, hence the accepted count plus 2.
    EXPECT_TRUE(host().open_path("http://plain.example/").has_value());
    EXPECT_TRUE(host().open_path("/tmp").has_value());
    EXPECT_EQ(m_opened.back(), "/tmp");
    EXPECT_EQ(m_opened.size(), accepted.size() + 2);
}

// An automation's "Open a web page" through Core, as the rule engine runs it:
// the same addresses as web shortcuts and link launchers, the same sentence.
TEST_F(ActionHostTest, AnAutomationOpensOnlyHttpAndHttpsPages)
{
    struct Case {
        const char* name;
        json params;
        bool opens;
    };
    // Stricter than open_url on the host, which lets "ms-settings:sound" through: here it is
    // refused like a script or a file. A missing address or the number 5 must end in the same
    // sentence, not in an exception.
    const Case cases[] = {
        {"http", {{"url", "http://example.org/a"}}, true},
        {"https", {{"url", "https://example.org/b?q=1#c"}}, true},
        {"http in capitals", {{"url", "HTTP://example.org/"}}, false},
        {"javascript", {{"url", "javascript:alert(document.cookie)"}}, false},
        {"file", {{"url", "file:///etc/passwd"}}, false},
        {"data", {{"url", "data:text/html,<script>alert(1)</script>"}}, false},
        {"about", {{"url", "about:blank"}}, false},
        {"settings page", {{"url", "ms-settings:sound"}}, false},
        {"empty", {{"url", ""}}, false},
        {"white space first", {{"url", " https://example.org/"}}, false},
        {"no url", json::object(), false},
        {"url not text", {{"url", 5}}, false},
    };
    // The actions are run directly with this context and not by an engine, so the trigger set
    // below is only there to complete the record.
    RunContext context{m_store, m_core->events, m_core, std::make_shared<ManualClock>(), steady_delay_timer()};
    std::vector<std::string> opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Automation automation;
        automation.id = "auto_1";
        automation.name = "Open the page";
        automation.trigger = {"obs.connected", nullptr};
        automation.actions = {Action{"open_url", c.params, 0}};
        auto outcome = run_awaitable(run_automation_actions(context, automation, json::object()));
        if (c.opens) {
            // Read only in the cases that open: in the others the field may be a number or
            // missing, which does not convert to a string.
            std::string url = c.params["url"];
            EXPECT_TRUE(outcome.ok);
            EXPECT_EQ(outcome.detail, "Opened " + url);
            opened.push_back(url);
        } else {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.detail, std::string("\xe2\x9a\xa0 open_url: ") + WEB_LINKS_ONLY);
        }
    }
    // Compares the order as well as the content, so a refused address that reached the opener
    // would show here even though its outcome was right.
    EXPECT_EQ(m_opened, opened);
}

TEST_F(ActionHostTest, LocalMinutesFollowTheClockAndTheTimeZone)
{
    auto clock = std::make_shared<ManualClock>(0.0);
    m_core->clock = clock;
    // 2026-03-02 13:45:30 UTC.
    const double at = 1772459130.0;
    // 13:45 is 13 * 60 + 45 = 825 minutes after midnight, and the 30 seconds are dropped. The
    // cases below shift this same instant.
    clock->set(at);
    {
        ScopedTz tz("UTC");
        EXPECT_EQ(host().local_minutes(), 825u);
    }
    {
        ScopedTz tz("Asia/Kolkata");  // +05:30
        // 825 + 330 = 1155, which is 19:15 on the same day. Each zone has its own block, so the
        // earlier one is restored before the next is set.
        EXPECT_EQ(host().local_minutes(), (825u + 330u) % 1440u);
    }
    {
        ScopedTz tz("America/New_York");  // -05:00 in March before the change
        // 825 - 300 = 525, or 08:45, so the day does not change here either.
        EXPECT_EQ(host().local_minutes(), 825u - 300u);
    }
    ScopedTz tz("UTC");
    // The last minute of the day is 23 * 60 + 59 = 1439. Half a minute later the count starts
    // again at 0 and does not reach 1440, so the result stays within 0 to 1439.
    clock->set(at + 10 * 3600 + 14 * 60);  // 23:59:30
    EXPECT_EQ(host().local_minutes(), 1439u);
    clock->set(at + 10 * 3600 + 14 * 60 + 30);  // midnight
    EXPECT_EQ(host().local_minutes(), 0u);
}

TEST_F(ActionHostTest, NotifyIsNeverDeduplicated)
{
    // Subscribes before the first call, because the bus does not keep events for those who come
    // later.
    auto events = m_core->events.subscribe();
    host().notify("system", "normal", "Same title", "body");
    host().notify("system", "normal", "Same title", "body");
    // The limit of 10 lies well above the two expected, so an extra notification would be seen and
    // not cut off.
    auto stored = m_store->list_notifications(10);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 2u);
    int published = 0;
    // Takes what is already queued without waiting and stops at the first result that is not an
    // event. That is enough only because notify has published by the time it returns. Events of
    // other kinds are passed over.
    while (true) {
        auto got = events.try_recv();
        auto* e = std::get_if<EventPtr>(&got);
        if (e == nullptr) {
            break;
        }
        published += (*e)->kind == "notification" ? 1 : 0;
    }
    EXPECT_EQ(published, 2);
}

TEST_F(ActionHostTest, FixedRefusalsNeighboursNotBuiltYetAndTheProcessReport)
{
    // These three operations answer with a fixed sentence, and callers show it as it stands, so
    // the tests compare the whole text.
    auto storage = run_awaitable(host().storage_report());
    EXPECT_EQ(storage.error().message, "Storage checks work in the Quorvane AI app.");
    auto say = run_awaitable(host().chat_say("hi"));
    EXPECT_EQ(say.error().message, "Posting in chat works from the Quorvane AI app with Fennorack's chat on.");
    auto poll = run_awaitable(host().chat_poll("q", {"a", "b"}, 60));
    EXPECT_EQ(poll.error().message, "Polls work from the Quorvane AI app with Fennorack's chat on.");

    // The process report comes from the PC monitor, on the blocking pool.
    auto report = run_awaitable(host().top_processes());
    ASSERT_TRUE(report.has_value()) << report.error().message;
    // Only the presence of the keys is checked, since the values depend on the machine the test
    // runs on.
    for (const char* key : {"by_cpu", "by_mem", "disks", "ram_used", "ram_total"}) {
        EXPECT_TRUE(report->contains(key)) << key;
    }
    EXPECT_EQ(run_awaitable(host().save_clip("hype")).error().message, "Saving clips isn't built yet.");
    // Depends on the fixture pointing PULSE_SERVER at a socket that does not exist; with a real
    // sound server the answer would differ from machine to machine.
    EXPECT_EQ(host().set_audio_device("dev", 0.5f, true).error().message, "No sound server found.");
    EXPECT_TRUE(host().audio_devices().empty());

    // Apps and groups through the launcher: a web shortcut goes to the opener.
    std::ofstream(m_dir / "site.url") << "[InternetShortcut]\nURL=https://example.org/chat\n";
    ASSERT_TRUE(m_store->put_record("apps", "app_1", 0,
                                    json{{"id", "app_1"}, {"name", "Chat"}, {"path", (m_dir / "site.url").string()}}));
    // The group names app_1 twice with an unknown id between. The expected line has "Started Chat"
    // twice: a repeated app is started again, and an id without a record is skipped without a word
    // or an error.
    ASSERT_TRUE(m_store->put_record(
        "launch_groups", "grp_1", 0,
        json{{"id", "grp_1"}, {"name", "Go"}, {"app_ids", {"app_1", "gone", "app_1"}}, {"delay_ms", 0}}));
    ASSERT_TRUE(m_store->put_record("launch_groups", "grp_2", 0,
                                    json{{"id", "grp_2"}, {"name", "Empty"}, {"app_ids", json::array()}}));
    EXPECT_EQ(run_awaitable(host().launch_app("nope")).error().message, "That app isn't in your launcher any more.");
    EXPECT_EQ(*run_awaitable(host().launch_app("app_1")), "Started Chat");
    EXPECT_EQ(run_awaitable(host().launch_group("nope")).error().message, "That launch group doesn't exist.");
    EXPECT_EQ(*run_awaitable(host().launch_group("grp_1")), "Started Chat \xc2\xb7 Started Chat");
    // A group without apps is a success with an empty line, unlike a group that does not exist.
    EXPECT_EQ(*run_awaitable(host().launch_group("grp_2")), "");
    // One opening from launch_app and two from grp_1; the refused launches and the empty group add
    // none.
    EXPECT_EQ(m_opened.size(), 3u);
    // The web shortcut was handed to the opener and has no process of its own, so it does not
    // count as running even after being started. An unknown id gives the same answer and no error.
    EXPECT_FALSE(host().app_running("app_1"));
    EXPECT_FALSE(host().app_running("nope"));
}

TEST_F(ActionHostTest, SetLiveWithoutObs)
{
    // Nothing live, OBS not connected.
    EXPECT_EQ(run_awaitable(host().set_live(false)).error().message, "You're not live right now.");
    // Going live without OBS goes through the capture studio, which needs a
    // platform to stream to.
    EXPECT_EQ(run_awaitable(host().set_live(true)).error().message, NO_PLATFORM_READY);

    // Replaces Core's own studio only after the refusal above has been seen. The double never asks
    // for a ready platform, which makes the case with 0 platforms possible.
    auto studio = std::make_shared<LiveStudio>();
    m_core->studio = studio;
    struct Case {
        int ready;
        const char* text;
    };
    // The wording is singular for 1 and plural for 2 and for 0. The last case starts all the same,
    // because refusing to start without a platform is up to the studio and not to this sentence.
    const Case cases[] = {
        {1, "You're going live with VANTORE Studio, no OBS needed, on 1 platform. Have a great stream!"},
        {2, "You're going live with VANTORE Studio, no OBS needed, on 2 platforms. Have a great stream!"},
        {0, "You're going live with VANTORE Studio, no OBS needed, on 0 platforms. Have a great stream!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ready);
        // Keys from the case before would still count: going from 2 to 0 without these deletions
        // would leave two platforms ready. d2 needs none, as no case gives it a key.
        m_secrets->delete_secret(stream_key_secret("d0"));
        m_secrets->delete_secret(stream_key_secret("d1"));
        ready_destinations(c.ready);
        auto started = run_awaitable(host().set_live(true));
        ASSERT_TRUE(started.has_value()) << started.error().message;
        EXPECT_EQ(*started, c.text);
        EXPECT_EQ(studio->started_with, (json{{"fps", 30}}));
        // Stopping ends the studio.
        auto stopped = run_awaitable(host().set_live(false));
        ASSERT_TRUE(stopped.has_value());
        EXPECT_EQ(*stopped, "Stream ended. GG!");
        EXPECT_FALSE(studio->live);
    }
    // One shutdown for each of the three cases. The set_live(false) at the top came before the
    // double was in place and is not among them.
    EXPECT_EQ(studio->shutdowns, 3);
}

TEST_F(ActionHostTest, OperationsNeedingCoreAnswerThatItIsClosingOnceItIsGone)
{
    std::vector<std::string> answers;
    m_core->studio = std::make_shared<StudioAskingAtShutdown>(*m_core, answers);
    // Nothing may be recorded while Core is alive; the answers have to come from its destruction
    // alone.
    EXPECT_TRUE(answers.empty());
    // The fixture holds the last owning reference, so Core and the studio it owns are destroyed
    // within this call and the answers are complete when it returns.
    m_core.reset();
    EXPECT_EQ(answers, (std::vector<std::string>{"VANTORE is closing.", "VANTORE is closing."}));
}

// Every action of the catalogue, run by the automation engine through Core
// and the neighbours' stand-ins, with its params missing, empty, filled and
// of the wrong types: each run ends with a line per action, never a crash.
TEST_F(ActionHostTest, EveryCatalogueActionRunsThroughTheRealHost)
{
    // The app and the group use the ids that `filled` puts in below, so both launch actions have
    // something to start and can succeed.
    std::ofstream(m_dir / "site.url") << "[InternetShortcut]\nURL=https://example.org/chat\n";
    ASSERT_TRUE(m_store->put_record("apps", "app_1", 0,
                                    json{{"id", "app_1"}, {"name", "Chat"}, {"path", (m_dir / "site.url").string()}}));
    ASSERT_TRUE(m_store->put_record("launch_groups", "grp_1", 0,
                                    json{{"id", "grp_1"}, {"name", "Go"}, {"app_ids", {"app_1"}}, {"delay_ms", 0}}));
    const std::string warn = "\xe2\x9a\xa0 ";
    const std::string obs_off = "OBS isn't connected. Not connected yet";
    // The line of each action with its fields filled.
    const std::map<std::string, std::string> filled_line = {
        {"obs.switch_scene", warn + "obs.switch_scene: " + obs_off},
        {"obs.set_source_visible", warn + "obs.set_source_visible: " + obs_off},
        {"obs.mute_input", warn + "obs.mute_input: " + obs_off},
        {"obs.start_record", warn + "obs.start_record: " + obs_off},
        {"obs.stop_record", warn + "obs.stop_record: " + obs_off},
        {"obs.reconnect", "Reconnecting to OBS"},
        {"launch_app", "Started Chat"},
        {"launch_group", "Started Chat"},
        {"apply_profile", warn + "apply_profile: That profile doesn't exist."},
        {"open_record_folder", warn + "open_record_folder: " + obs_off},
        {"notify", "Notification shown"},
        {"fennorack.clip", warn + "fennorack.clip: Saving clips isn't built yet."},
        {"open_url", "Opened https://example.org/"},
    };
    // Builds params that fit the catalogue's field types: a list of choices gives its first, and
    // the named types give a value that exists in this test. Whatever is not named gets text made
    // from the field's own name, so a field "title" becomes "reason title".
    auto filled = [](const json& fields) {
        json params = json::object();
        for (const auto& [name, type] : fields.items()) {
            if (type.is_array()) {
                params[name] = type[0];
            } else if (type == "bool") {
                params[name] = true;
            } else if (type == "https") {
                params[name] = "https://example.org/";
            } else if (type == "app") {
                params[name] = "app_1";
            } else if (type == "group") {
                params[name] = "grp_1";
            } else {
                params[name] = "reason " + name;
            }
        }
        return params;
    };
    // Core's own engine, so the actions reach the host through the same reference they have in the
    // program.
    auto engine = m_core->automations();
    ASSERT_TRUE(engine);
    const json actions = automation_catalog()["actions"];
    ASSERT_EQ(actions.size(), filled_line.size());
    int n = 0;
    for (const auto& entry : actions) {
        const std::string kind = entry["kind"];
        ASSERT_TRUE(filled_line.count(kind)) << kind;
        json wrong_types = json::object();
        const json fields = entry.value("params", json::object());
        for (const auto& [name, type] : fields.items()) {
            // A list holding a number and an object is neither text nor a yes or no, so code that
            // reads a field without checking its type would throw here.
            wrong_types[name] = json::array({1, {{"deep", nullptr}}});
        }
        for (const json& params : {json(nullptr), json::object(), filled(fields), wrong_types}) {
            // Counts on across all actions, so each record has an id of its own and no run meets
            // what an earlier one left behind.
            const std::string id = "auto_" + std::to_string(++n);
            json record = {{"id", id},
                           {"name", "Every action"},
                           {"enabled", true},
                           {"trigger", {{"kind", "obs.connected"}}},
                           {"actions", {{{"kind", kind}, {"params", params}}}},
                           {"cooldown_s", 10}};
            // Compared by value and not by place in the list: for an action without fields the
            // empty object equals the filled one, so its exact line is checked for both.
            const bool whole = params == filled(fields);
            auto saved = save_automation(*m_store, record);
            if (!saved) {
                // The reader may refuse what is missing or of the wrong type.
                EXPECT_FALSE(whole) << kind << ": " << saved.error().message;
                continue;
            }
            // Runs the saved automation by its id, as no OBS connects here to set off its trigger.
            auto ran = run_awaitable(engine->test(id));
            ASSERT_TRUE(ran.has_value()) << kind << " " << params.dump() << ": " << ran.error().message;
            EXPECT_FALSE(ran->detail.empty()) << kind << " " << params.dump();
            if (whole) {
                EXPECT_EQ(ran->detail, filled_line.at(kind)) << params.dump();
            }
        }
    }
}
