#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "app/shell_wiring.h"
#include "app/state/core.h"
#include "obs/obs_client.h"
#include "obs/obs_protocol.h"
#include "obs/obs_test_support.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/peers/fake_obs_server.h"
#include "testing/stand_in_engine.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An idle engine whose preview image is whatever the test puts in frame; left unset, the pointer
// is null, which is the case without an image.
class FrameEngine final : public IdleStudioEngine {
public:
    std::shared_ptr<const std::vector<std::uint8_t>> frame;
    std::atomic<int>* shutdowns = nullptr;
    std::shared_ptr<const std::vector<std::uint8_t>> preview_frame() const override { return frame; }
    void shutdown() override
    {
        if (shutdowns != nullptr) {
            ++*shutdowns;
        }
    }
};

TEST(StageScheme, NoImageAnswers204WithOpenOrigin)
{
    FrameEngine engine;
    auto r = stage_response(engine);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.content_type.empty());
    // The whole header list is compared, so an extra header, such as the Cache-Control of the 200
    // answer, would fail here too.
    EXPECT_EQ(r.headers, (decltype(r.headers){{"Access-Control-Allow-Origin", "*"}}));
}

TEST(StageScheme, ImageAnswersTheSameBytesUncached)
{
    FrameEngine engine;
    // The zero byte in the middle would expose a copy that treats the image as text and stops
    // early.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xff, 0xd8, 0x00, 0x01, 0xd9});
    engine.frame = bytes;
    auto r = stage_response(engine);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "image/jpeg");
    EXPECT_EQ(r.headers, (decltype(r.headers){{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}}));
    EXPECT_EQ(r.body, *bytes);
}

TEST(CloseAction, OnlyJsonFalseExits)
{
    struct Case {
        const char* name;
        std::optional<json> value;
        CloseAction expected;
    };
    // The text "false", 0 and null are the near misses: a loose conversion could read them as
    // false, yet only the JSON boolean may exit. The object case passes a whole settings object
    // instead of the value itself.
    const Case cases[] = {
        {"absent", std::nullopt, CloseAction::HideToTray},
        {"true", json(true), CloseAction::HideToTray},
        {"false", json(false), CloseAction::Exit},
        {"text false", json("false"), CloseAction::HideToTray},
        {"zero", json(0), CloseAction::HideToTray},
        {"null", json(nullptr), CloseAction::HideToTray},
        {"object", json::object({{"close_to_tray", false}}), CloseAction::HideToTray},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(close_action_for(c.value), c.expected);
    }
}

TEST(CloseAction, WithoutATrayTheWindowIsMinimisedInstead)
{
    struct Case {
        std::optional<json> value;
        std::optional<bool> tray_shown;
        CloseAction expected;
    };
    // Each tray state is tried with an absent setting, where nullopt must act like false. The rows
    // with json(false) show that the tray has no say once the user chose to exit.
    const Case cases[] = {
        {std::nullopt, true, CloseAction::HideToTray},
        {std::nullopt, false, CloseAction::Minimize},
        {std::nullopt, std::nullopt, CloseAction::Minimize},
        {json(true), false, CloseAction::Minimize},
        {json(false), false, CloseAction::Exit},
        {json(false), true, CloseAction::Exit},
        {json("false"), false, CloseAction::Minimize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.value ? c.value->dump() : "absent") + " tray " +
                     (c.tray_shown ? (*c.tray_shown ? "shown" : "none") : "unknown"));
        EXPECT_EQ(close_action_for(c.value, c.tray_shown), c.expected);
    }
}

TEST(Arguments, MinimizedAndAutomationAreExactFlags)
{
    // The flag sits behind an unrelated argument, so the search has to go past the first one.
    const char* with[] = {"vantore", "--foo", "--minimized"};
    // Each entry misses a flag by one detail: letter case, a single dash, an attached value or a
    // longer name. A prefix or case-blind comparison would accept at least one of them.
    const char* near[] = {"vantore", "--Minimized", "-minimized", "--minimized=1", "--automation-mode"};
    const char* program_only[] = {"--minimized"};  // the program's own name never counts
    EXPECT_TRUE(has_minimized_arg(3, const_cast<char**>(with)));
    EXPECT_FALSE(has_minimized_arg(5, const_cast<char**>(near)));
    EXPECT_FALSE(has_automation_arg(5, const_cast<char**>(near)));
    EXPECT_FALSE(has_minimized_arg(1, const_cast<char**>(program_only)));
}

// Gives each test a fresh Core on a store in a temporary directory, with secrets held in memory
// and a callback that just answers ok.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto store = Store::open_in(m_dir.path());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null m_core.
        ASSERT_TRUE(store.has_value());
        m_core = Core::create(*store, std::make_unique<testing::MemorySecrets>(std::map<std::string, std::string>{}),
                              [](const std::string&) -> Result<void> { return ok(); });
    }
    // Declared before m_core so that it is destroyed after it: the directory outlasts the
    // fixture's hold on Core.
    testing::TempDir m_dir;
    std::shared_ptr<Core> m_core;
};

TEST_F(CoreFixture, GoingToTrayResetsCountersAndPublishesUiClosed)
{
    m_core->sysmon->visible_views = 3;
    m_core->obs->meter_listeners = 2;
    // Subscribed before the call, so the event is waiting in the receiver when try_recv looks for
    // it.
    auto receiver = m_core->events.subscribe();
    went_to_tray(*m_core);
    EXPECT_EQ(m_core->sysmon->visible_views.load(), 0);
    EXPECT_EQ(m_core->obs->meter_listeners.load(), 0u);
    auto got = receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(got));
    EXPECT_EQ(std::get<EventPtr>(got)->kind, "ui.closed");
    EXPECT_EQ(std::get<EventPtr>(got)->data, json::object());
    // A second look with no waiting time finds nothing, so exactly one event was published.
    EXPECT_TRUE(std::holds_alternative<TimedOut>(receiver.recv_for(std::chrono::milliseconds(0))));
}

json identified_message()
{
    return json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}};
}

json meters_event()
{
    return json{
        {"op", 5},
        {"d",
         {{"eventType", "InputVolumeMeters"}, {"eventData", {{"inputs", json::array({json{{"inputName", "Mic"}}})}}}}}};
}

// Against a scripted OBS that, like OBS, sends audio levels only while the
// last Identify or Reidentify asked for them.
TEST_F(CoreFixture, GoingToTrayAsksObsToStopItsMeters)
{
    // The server's coroutine writes masks while the test polls it, so both sides lock. Mutex and
    // list are declared before the server, whose script refers to them, and so are destroyed after
    // it.
    std::mutex mutex;
    std::vector<std::uint32_t> masks;
    auto server = testing::FakeObsServer::start([&](testing::FakeObsPeer& p) -> boost::asio::awaitable<void> {
        co_await p.send(testing::fake_hello(false));
        auto identify = co_await p.read(5s);
        if (!identify) {
            co_return;
        }
        co_await p.send(identified_message());
        std::uint32_t mask = (*identify)["d"].value("eventSubscriptions", 0u);
        for (;;) {
            // The short limit also sets the pace: with no message the loop still turns about every
            // 20 ms and can send the next audio levels.
            auto m = co_await p.read(20ms);
            // Only Reidentify messages are recorded. The mask of the first Identify is used but
            // not listed, which is why the test expects two entries and not three.
            if (m && (*m)["op"] == 3) {
                mask = (*m)["d"]["eventSubscriptions"].get<std::uint32_t>();
                std::lock_guard lock(mutex);
                masks.push_back(mask);
            } else if (m && (*m)["op"] == 6) {
                co_await p.send(testing::fake_response(*m, true, json::object()));
            }
            // A failed send means the client is gone, and that ends the script.
            if (mask == OBS_EVENTS_WITH_METERS && !co_await p.send(meters_event())) {
                co_return;
            }
        }
    });
    testing::RunningClient obs(ObsConfig{"127.0.0.1", server->port(), true}, "");
    ASSERT_TRUE(obs.status_is("connected"));
    // From here on Core talks to the scripted OBS through this client.
    m_core->obs = obs.client;

    // The OBS page asks for meters, as `obs_meters` does.
    m_core->obs->meter_listeners = 1;
    m_core->obs->reidentify();
    // Levels must really be flowing first; otherwise their absence after going to the tray would
    // prove nothing.
    ASSERT_TRUE(obs.log.wait_for("obs.meters"));

    went_to_tray(*m_core);
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(mutex);
        return masks.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(masks, (std::vector<std::uint32_t>{OBS_EVENTS_WITH_METERS, OBS_EVENTS}));
    }
    // Whatever was on its way arrives; then no more levels come.
    std::this_thread::sleep_for(200ms);
    // Counted after the pause, so late arrivals are included. At one message per 20 ms, some 15
    // more would come in the next 300 ms if OBS were still sending.
    auto before = obs.log.of("obs.meters").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(obs.log.of("obs.meters").size(), before);

    // With no listener, going to the tray again asks OBS nothing.
    went_to_tray(*m_core);
    // The counter was already 0, so no third Reidentify may follow; the pause gives a wrong one
    // time to arrive.
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(masks.size(), 2u);
}

// The stand-ins record the order in which "Quit VANTORE" stops things.
struct StopOrder {
    std::vector<std::string> steps;
    // When set, what the engine's status said as the relay was stopped.
    std::function<std::string()> engine_state;
    std::string engine_at_relay_stop;
};

// Only shutdown leaves a trace; the other methods give quiet fixed answers.
class RecordingStudio final : public CaptureStudio {
public:
    explicit RecordingStudio(StopOrder& order) : m_order(order) {}
    bool is_live() const override { return false; }
    void shutdown() override { m_order.steps.push_back("studio"); }
    json load_settings() const override { return json::object(); }
    json status() const override { return json::object(); }
    boost::asio::awaitable<Result<void>> start(json) override { co_return ok(); }

private:
    StopOrder& m_order;
};

class RecordingRelay final : public Relay {
public:
    explicit RecordingRelay(StopOrder& order) : m_order(order) {}
    std::string state() const override { return "off"; }
    void restart() override {}
    json status_json() const override { return json::object(); }
    bool receiving() const override { return false; }
    std::uint16_t ingest_port() const override { return 0; }
    void stop() override
    {
        m_order.steps.push_back("relay");
        // Asked inside stop itself, so the answer is the engine's state at that very moment and
        // not after quitting has finished. An empty function skips the question.
        if (m_order.engine_state) {
            m_order.engine_at_relay_stop = m_order.engine_state();
        }
    }

private:
    StopOrder& m_order;
};

// Claims to be streaming or recording, so quitting is tested with an output in progress.
class RecordingEngine final : public IdleStudioEngine {
public:
    explicit RecordingEngine(StopOrder& order) : m_order(order) {}
    bool streaming_or_recording() const override { return true; }
    void shutdown() override { m_order.steps.push_back("engine"); }

private:
    StopOrder& m_order;
};

TEST_F(CoreFixture, QuitStopsCaptureStudioThenEngineThenRelay)
{
    StopOrder order;
    m_core->studio = std::make_shared<RecordingStudio>(order);
    m_core->relay = std::make_shared<RecordingRelay>(order);
    m_core->stage = std::make_shared<Stage>(m_core->events, m_core->db, std::make_unique<RecordingEngine>(order),
                                            default_collection());
    stop_outputs(*m_core);
    EXPECT_EQ(order.steps, (std::vector<std::string>{"studio", "engine", "relay"}));
}

// The relay stops only once the engine thread has taken everything down and
// published "off", however long that takes.
TEST_F(CoreFixture, QuitStopsTheRelayOnlyOnceTheEngineIsOff)
{
    StopOrder order;
    auto session = std::make_shared<testing::StandInStageSession>();
    // Keeps the session's close waiting until the test opens `closing`, which stands for an engine
    // that is slow to stop.
    session->hold_close = true;
    m_core->studio = std::make_shared<RecordingStudio>(order);
    m_core->relay = std::make_shared<RecordingRelay>(order);
    m_core->stage = std::make_shared<Stage>(
        m_core->events, m_core->db, testing::stand_in_stage_engine(m_core->events, session, TimerSource::steady()),
        default_collection());
    auto& engine = m_core->stage->engine();
    order.engine_state = [&engine] { return engine.status().state; };
    // Subscribed before the engine starts, so the list of states begins with "starting".
    auto off = m_core->events.subscribe({"engine.status"});
    ASSERT_TRUE(engine.start(default_collection()));
    ASSERT_TRUE(testing::wait_until([&engine] { return engine.status().state == "ready"; }));

    // stop_outputs blocks until the engine is off, so it needs a thread of its own while this one
    // holds and then releases the close.
    auto quitting = std::async(std::launch::async, [this] { stop_outputs(*m_core); });
    // Without this wait, the timeout below could merely mean that the new thread had not got that
    // far.
    ASSERT_TRUE(testing::wait_until([&session] { return session->waiting_to_close.load() == 1; }));
    EXPECT_EQ(quitting.wait_for(300ms), std::future_status::timeout) << "the relay waits for the engine";
    session->closing.open();
    // Waits for the other thread to finish, so order can be read below without a lock.
    quitting.get();
    // This engine does not write to StopOrder, so only the studio and the relay appear.
    EXPECT_EQ(order.steps, (std::vector<std::string>{"studio", "relay"}));
    EXPECT_EQ(order.engine_at_relay_stop, "off");
    std::vector<std::string> states;
    // Takes events until none is waiting.
    while (true) {
        auto got = off.try_recv();
        if (!std::holds_alternative<EventPtr>(got)) {
            break;
        }
        states.push_back(std::get<EventPtr>(got)->data.at("state").get<std::string>());
    }
    EXPECT_EQ(states, (std::vector<std::string>{"starting", "ready", "off"}));
}

}  // namespace
}  // namespace vantore
