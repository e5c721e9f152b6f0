// The Studio page's preview, recording and going live through the
// dispatcher, on the stand-in engine with the program's real relay: its
// ingest is a real ffmpeg listening on a port of its own, and a stream that
// already arrives there is a real ffmpeg publishing to it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "app/state/going_live.h"
#include "commands/bodies.h"
#include "commands/stage_commands_test_support.h"
#include "core/text.h"
#include "multistream/relay.h"
#include "platform/paths.h"
#include "testing/rtmp_peers.h"

namespace vantore::testing {
namespace {

using namespace std::chrono_literals;

// A capture studio a test makes live; its shutdown is counted and notes how
// many engine requests had been made by then.
class TestCaptureStudio final : public CaptureStudio {
public:
    explicit TestCaptureStudio(std::shared_ptr<StandInStageSession> session) : m_session(std::move(session)) {}
    bool is_live() const override { return live.load(); }
    void shutdown() override
    {
        engine_calls_at_shutdown = static_cast<int>(m_session->log().size());
        ++shutdowns;
        live = false;
    }
    json load_settings() const override { return json::object(); }
    json status() const override { return json::object(); }
    boost::asio::awaitable<Result<void>> start(json) override { co_return ok(); }

    std::atomic<bool> live{false};
    std::atomic<int> shutdowns{0};
    std::atomic<int> engine_calls_at_shutdown{-1};

private:
    std::shared_ptr<StandInStageSession> m_session;
};

// Made before the stage that runs on them.
struct LiveParts {
    std::shared_ptr<StandInStageSession> m_session = std::make_shared<StandInStageSession>();
};

class StageLiveTest : protected LiveParts, public StageFixture {
protected:
    StageLiveTest()
        : StageFixture([this](EventBus events) {
              return stand_in_stage_engine(std::move(events), m_session, TimerSource::steady());
          })
    {
        RelayOptions options;
        options.port = free_port();
        m_relay = MultistreamRelay::create(m_core->events, m_store, *m_core->secrets, options);
        m_core->relay = m_relay;
        m_studio = std::make_shared<TestCaptureStudio>(m_session);
        m_core->studio = m_studio;
    }
    ~StageLiveTest() override { m_relay->stop(); }

    // One destination that can go live (enabled, with a server and a stored
    // key) to a port nobody listens on; multistreaming on or off.
    void ready_destination(bool multistream_on)
    {
        ok_json("multistream_save", ready_destination_save(multistream_on, free_port()));
        if (multistream_on) {
            ASSERT_TRUE(wait_until([this] { return m_relay->state() == "waiting"; }, 20s)) << m_relay->state();
        }
    }

    std::string ingest_url() const { return ingest_server(m_relay->ingest_port()); }

    // The going-live events published since the last look.
    std::vector<std::pair<std::string, json>> stream_events() { return received_events(m_events); }

    std::vector<std::string> stream_starts() const
    {
        std::vector<std::string> out;
        for (const auto& line : m_session->log()) {
            if (line.starts_with("stream ")) {
                out.push_back(line);
            }
        }
        return out;
    }

    void raw_sql(const std::string& sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir / "data" / "vantore.db").c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    std::shared_ptr<MultistreamRelay> m_relay;
    std::shared_ptr<TestCaptureStudio> m_studio;
    EventReceiver m_events = m_core->events.subscribe({"obs.stream.started", "obs.stream.stopped"});
};

const json STARTED = {{"source", "vantore_studio"}};

}  // namespace

// The bitrate asked for, clamped, reaches the engine with the ingest's
// address and the ingest key in force; each start is announced once, and
// the stop announces nothing itself (the engine does where the stream ends).
TEST_F(StageLiveTest, GoingLiveStartsTheStreamAtTheAskedBitrate)
{
    ASSERT_TRUE(m_store->put_setting(INGEST_KEY_SETTING, json("own_key-1")));
    ready_destination(true);
    ASSERT_TRUE(start_ready(5s));
    struct Case {
        json kbps;
        std::uint32_t want;
    };
    const Case cases[] = {{nullptr, 6000}, {800, 1500}, {50000, 20000}, {4500, 4500}, {1500, 1500}, {20000, 20000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kbps.dump());
        json args = c.kbps.is_null() ? json::object() : json{{"kbps", c.kbps}};
        auto reply = ok_json("stage_go_live", args);
        EXPECT_EQ(reply.at("status").at("streaming"), true);
        EXPECT_EQ(stream_starts(), std::vector<std::string>{format("stream {} own_key-1 {}", ingest_url(), c.want)});
        EXPECT_EQ(stream_events(), (std::vector<std::pair<std::string, json>>{{"obs.stream.started", STARTED}}));

        reply = ok_json("stage_stop_live");
        EXPECT_EQ(reply.at("status").at("streaming"), false);
        EXPECT_EQ(m_session->log().back(), "stop stream");
        EXPECT_TRUE(stream_events().empty()) << "the command itself announces no end";
        ok_json("stage_get");
        m_session->clear_log();
    }
    EXPECT_EQ(go_live_kbps(std::nullopt), DEFAULT_GO_LIVE_KBPS);

    // A stop with nothing live asks the engine and announces nothing.
    EXPECT_EQ(ok_json("stage_stop_live").at("status").at("streaming"), false);
    EXPECT_EQ(m_session->log(), std::vector<std::string>{"stop stream"});
    EXPECT_TRUE(stream_events().empty());
}

// Without a ready destination going live fails before anything is touched:
// the capture studio still live, the stored settings and the relay as they
// were, the engine not asked; the same while the engine already streams.
TEST_F(StageLiveTest, NoReadyDestinationTouchesNothing)
{
    // A destination without a key can't go live.
    json config = {{"enabled", false},
                   {"destinations", json::array({json{{"id", "a"},
                                                      {"platform", "custom"},
                                                      {"name", "A"},
                                                      {"server", "rtmp://127.0.0.1:1/live"},
                                                      {"enabled", true}}})}};
    ok_json("multistream_save", json{{"config", config}, {"keys", json::object()}});
    ASSERT_TRUE(start_ready(5s));
    m_studio->live = true;
    const auto stored = m_store->get_setting(std::string(MULTISTREAM_SETTING));
    const auto generation = m_relay->generation();

    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "while streaming" : "while not streaming");
        if (streaming) {
            ASSERT_TRUE(engine().start_stream("rtmp://127.0.0.1:1/live", "k", 3000));
        }
        m_session->clear_log();
        auto answer = call("stage_go_live", json{{"kbps", 4500}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, "Add a platform first: Multistream \u2192 Log in (or paste a stream key).");
        EXPECT_EQ(answer.code, GO_LIVE_NO_PLATFORM);
        EXPECT_TRUE(m_studio->live.load());
        EXPECT_EQ(m_studio->shutdowns.load(), 0);
        EXPECT_EQ(m_store->get_setting(std::string(MULTISTREAM_SETTING)), stored);
        EXPECT_EQ(m_relay->generation(), generation) << "the relay isn't restarted";
        EXPECT_EQ(m_relay->state(), "off");
        EXPECT_TRUE(m_session->log().empty());
        EXPECT_TRUE(stream_events().empty());
    }
}

// Going live again while the engine streams answers with the state at once:
// no second start, no second announcement, the capture studio left alone.
TEST_F(StageLiveTest, AlreadyStreamingAnswersAtOnce)
{
    ready_destination(true);
    ASSERT_TRUE(start_ready(5s));
    ok_json("stage_go_live");
    ASSERT_EQ(stream_events().size(), 1u);
    m_studio->live = true;
    auto reply = ok_json("stage_go_live", json{{"kbps", 9000}});
    EXPECT_EQ(reply.at("status").at("streaming"), true);
    EXPECT_EQ(stream_starts().size(), 1u);
    EXPECT_TRUE(stream_events().empty());
    EXPECT_EQ(m_studio->shutdowns.load(), 0);
}

// A live capture studio is stopped before the engine is asked to stream.
TEST_F(StageLiveTest, ALiveCaptureStudioIsStoppedFirst)
{
    ready_destination(true);
    ASSERT_TRUE(start_ready(5s));
    m_studio->live = true;
    ok_json("stage_go_live");
    EXPECT_EQ(m_studio->shutdowns.load(), 1);
    EXPECT_EQ(m_studio->engine_calls_at_shutdown.load(), 0) << "stopped before the stream started";
    EXPECT_EQ(stream_starts().size(), 1u);
    EXPECT_EQ(stream_events().size(), 1u);
}

// While a stream already arrives at the ingest (OBS publishing there), going
// live refuses, after stopping a live capture studio: the engine isn't asked.
TEST_F(StageLiveTest, AStreamAlreadyArrivingAtTheIngestRefuses)
{
    ready_destination(true);
    ASSERT_TRUE(start_ready(5s));
    PublisherOptions small;
    small.size = "320x180";
    small.fps = 15;
    auto publisher = start_publisher(ingest_url() + "/" + ingest_key(*m_store), small);
    ASSERT_TRUE(publisher) << publisher.error().message;
    ASSERT_TRUE(wait_until([this] { return m_relay->receiving(); }, 30s)) << m_relay->state();
    m_studio->live = true;

    auto answer = call("stage_go_live");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "OBS is already streaming through VANTORE. Stop it in OBS first.");
    EXPECT_EQ(answer.code, GO_LIVE_INGEST_BUSY);
    EXPECT_EQ(m_studio->shutdowns.load(), 1);
    EXPECT_TRUE(stream_starts().empty());
    EXPECT_TRUE(stream_events().empty());
    EXPECT_TRUE(m_relay->receiving()) << "OBS's stream goes on";
    (*publisher)->terminate();
}

// With multistreaming off, going live switches it on, stores that (the
// destinations as they were) and restarts the relay once; the engine starts
// once the ingest listens. With it on, the relay isn't restarted.
TEST_F(StageLiveTest, MultistreamOffIsSwitchedOnAndTheRelayRestartedOnce)
{
    ready_destination(false);
    ASSERT_TRUE(start_ready(5s));
    const auto before = load_multistream_config(*m_store);
    ASSERT_FALSE(before.enabled);
    const auto generation = m_relay->generation();
    ASSERT_EQ(m_relay->state(), "off");

    ok_json("stage_go_live");
    auto after = load_multistream_config(*m_store);
    EXPECT_TRUE(after.enabled);
    EXPECT_EQ(after.destinations, before.destinations);
    EXPECT_EQ(m_relay->generation(), generation + 1) << "one restart";
    EXPECT_EQ(m_relay->state(), "waiting") << "the stream started once the ingest listened";
    EXPECT_EQ(stream_starts().size(), 1u);

    ok_json("stage_stop_live");
    ok_json("stage_go_live");
    EXPECT_EQ(m_relay->generation(), generation + 1) << "already on: no restart";
    EXPECT_EQ(stream_starts().size(), 2u);
    EXPECT_TRUE(load_multistream_config(*m_store).enabled) << "stays on after the stream";
}

// A store that refuses the switch fails going live with its sentence: the
// relay isn't restarted and the engine isn't asked.
TEST_F(StageLiveTest, AStoreThatRefusesTheSwitchFailsWithItsSentence)
{
    ready_destination(false);
    ASSERT_TRUE(start_ready(5s));
    const auto generation = m_relay->generation();
    raw_sql("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'multistream' "
            "BEGIN SELECT RAISE(FAIL, 'disk is full'); END;");
    auto answer = call("stage_go_live");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "database error: disk is full");
    EXPECT_EQ(m_relay->generation(), generation);
    EXPECT_EQ(m_relay->state(), "off");
    EXPECT_FALSE(load_multistream_config(*m_store).enabled);
    EXPECT_TRUE(stream_starts().empty());
    EXPECT_TRUE(stream_events().empty());
}

namespace {

// A relay whose ingest is forever coming up: the real one can't be held
// there.
class StartingRelay final : public Relay {
public:
    std::string state() const override { return "starting"; }
    void stop() override {}
    void restart() override { ++restarts; }
    json status_json() const override { return json{{"ingest", "starting"}}; }
    bool receiving() const override { return false; }
    std::uint16_t ingest_port() const override { return 1; }

    std::atomic<int> restarts{0};
};

}  // namespace

// An ingest that never comes to listen is looked at 40 times, 150 ms apart;
// then going live goes on regardless.
TEST_F(StageLiveTest, AnIngestThatNeverListensIsWaitedForThenPassed)
{
    auto timers = std::make_shared<ManualTimerSource>();
    m_core->timers = timers;
    auto relay = std::make_shared<StartingRelay>();
    m_core->relay = relay;
    ready_destination(false);
    ASSERT_TRUE(start_ready(5s));
    const int restarts = relay->restarts.load();
    TestCall go;
    m_dispatcher->invoke(go.make("stage_go_live", json::object(), m_app));
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(wait_until([&] { return timers->waiting() == 1; })) << "look " << i;
        EXPECT_TRUE(stream_starts().empty());
        auto from = timers->now();
        ASSERT_TRUE(timers->wake_next_sleeper());
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(timers->now() - from));
    }
    auto answer = go.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->text;
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(40, 150ms));
    EXPECT_EQ(relay->restarts.load(), restarts + 1);
    EXPECT_EQ(stream_starts(), std::vector<std::string>{format("stream rtmp://127.0.0.1:1/live {} 6000", INGEST_KEY)});
    EXPECT_EQ(stream_events().size(), 1u);
}

// Before the Studio is started each of the four attempts fails; the waits
// after them grow by 0.8 s, and the last failure is the command's.
TEST_F(StageLiveTest, BeforeTheStudioStartsFourAttemptsThenTheLastError)
{
    auto timers = std::make_shared<ManualTimerSource>();
    m_core->timers = timers;
    ready_destination(true);
    TestCall go;
    m_dispatcher->invoke(go.make("stage_go_live", json::object(), m_app));
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(wait_until([&] { return timers->waiting() == 1; })) << "wait " << i;
        EXPECT_EQ(go.count(), 0u);
        auto from = timers->now();
        ASSERT_TRUE(timers->wake_next_sleeper());
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(timers->now() - from));
    }
    auto answer = go.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->text, "Couldn't go live: Start the Studio first");
    EXPECT_EQ(answer->code, ENGINE_NOT_STARTED);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{800ms, 1600ms, 2400ms, 3200ms}));
    EXPECT_EQ(timers->waiting(), 0u);
    EXPECT_TRUE(stream_events().empty());
}

// A start that fails and then works: the stream goes live on the later
// attempt, announced once.
TEST_F(StageLiveTest, AStartThatFailsOnceIsTriedAgain)
{
    auto timers = std::make_shared<ManualTimerSource>();
    m_core->timers = timers;
    ready_destination(true);
    ASSERT_TRUE(start_ready(5s));
    m_session->refuse_stream = Error("The stream didn't start. Check the address and your connection.");
    TestCall go;
    m_dispatcher->invoke(go.make("stage_go_live", json::object(), m_app));
    ASSERT_TRUE(wait_until([&] { return timers->waiting() == 1; }));
    m_session->refuse_stream.reset();
    ASSERT_TRUE(timers->wake_next_sleeper());
    auto answer = go.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->text;
    EXPECT_EQ(stream_starts().size(), 2u);
    EXPECT_EQ(stream_events(), (std::vector<std::pair<std::string, json>>{{"obs.stream.started", STARTED}}));
}

// A recording goes to a new file named by the local time in the recordings
// folder; the engine's refusal is the command's; a stop never fails.
TEST_F(StageLiveTest, RecordingOnAndOff)
{
    auto answer = call("stage_record", json{{"on", true}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Start the Studio first");
    EXPECT_EQ(answer.code, ENGINE_NOT_STARTED);
    EXPECT_EQ(ok_json("stage_record", json{{"on", false}}).at("status").at("recording"), false);

    ASSERT_TRUE(start_ready(5s));
    auto reply = ok_json("stage_record", json{{"on", true}});
    ASSERT_EQ(m_session->log().size(), 1u);
    const std::string path = m_session->log()[0].substr(std::string("record ").size());
    const std::string folder = recordings_dir() + "/";
    ASSERT_TRUE(path.starts_with(folder)) << path;
    EXPECT_TRUE(
        std::regex_match(path.substr(folder.size()), std::regex(R"(VANTORE \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.mkv)")))
        << path;
    EXPECT_EQ(reply.at("status").at("recording"), true);
    EXPECT_EQ(reply.at("status").at("record_path"), path);

    reply = ok_json("stage_record", json{{"on", false}});
    EXPECT_EQ(reply.at("status").at("recording"), false);
    EXPECT_EQ(m_session->log().back(), "stop recording");

    m_session->refuse_recording = Error("Couldn't make the folder " + folder);
    answer = call("stage_record", json{{"on", true}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Couldn't make the folder " + folder);
    EXPECT_EQ(state().at("status").at("recording"), false);
    EXPECT_TRUE(stream_events().empty());
}

// The preview's switch answers true whether or not the engine runs; set
// before the start it is what the engine finds.
TEST_F(StageLiveTest, PreviewAnswersTrueWithAndWithoutTheEngine)
{
    auto reply = call("stage_preview", json{{"on", true}});
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "true");
    ASSERT_TRUE(start_ready(5s));
    ASSERT_NE(m_session->shared, nullptr);
    EXPECT_TRUE(m_session->shared->preview_on.load());
    EXPECT_EQ(ok_json("stage_preview", json{{"on", false}}), json(true));
    EXPECT_FALSE(m_session->shared->preview_on.load());
    EXPECT_EQ(ok_json("stage_preview", json{{"on", true}}), json(true));
    EXPECT_TRUE(m_session->shared->preview_on.load());
}

}  // namespace vantore::testing
