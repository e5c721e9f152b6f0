#include <gtest/gtest.h>

#include <atomic>

#include "app/state/core.h"
#include "app/shell_wiring.h"
#include "obs/obs_client.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using nlohmann::json;

class FrameEngine final : public StudioEngine {
public:
    std::shared_ptr<const std::vector<std::uint8_t>> frame;
    std::atomic<int>* shutdowns = nullptr;
    std::shared_ptr<const std::vector<std::uint8_t>> preview_frame() const override { return frame; }
    json status() const override { return json::object(); }
    bool streaming_or_recording() const override { return false; }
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
    EXPECT_EQ(r.headers, (decltype(r.headers){{"Access-Control-Allow-Origin", "*"}}));
}

TEST(StageScheme, ImageAnswersTheSameBytesUncached)
{
    FrameEngine engine;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xff, 0xd8, 0x00, 0x01, 0xd9});
    engine.frame = bytes;
    auto r = stage_response(engine);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "image/jpeg");
    EXPECT_EQ(r.headers,
              (decltype(r.headers){{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}}));
    EXPECT_EQ(r.body, *bytes);
}

TEST(CloseAction, OnlyJsonFalseExits)
{
    struct Case {
        const char* name;
        std::optional<json> value;
        CloseAction expected;
    };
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

TEST(Arguments, MinimizedAndAutomationAreExactFlags)
{
    const char* with[] = {"vantore", "--foo", "--minimized"};
    const char* near[] = {"vantore", "--Minimized", "-minimized", "--minimized=1", "--automation-mode"};
    const char* program_only[] = {"--minimized"};  // the program's own name never counts
    EXPECT_TRUE(has_minimized_arg(3, const_cast<char**>(with)));
    EXPECT_FALSE(has_minimized_arg(5, const_cast<char**>(near)));
    EXPECT_FALSE(has_automation_arg(5, const_cast<char**>(near)));
    EXPECT_FALSE(has_minimized_arg(1, const_cast<char**>(program_only)));
}

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto store = Store::open_in(m_dir.path());
        ASSERT_TRUE(store.has_value());
        m_core = Core::create(*store, std::make_unique<testing::MemorySecrets>(std::map<std::string, std::string>{}),
                              [](const std::string&) -> Result<void> { return ok(); });
    }
    testing::TempDir m_dir;
    std::shared_ptr<Core> m_core;
};

TEST_F(CoreFixture, GoingToTrayResetsCountersAndPublishesUiClosed)
{
    m_core->sysmon->visible_views = 3;
    m_core->obs->meter_listeners = 2;
    auto receiver = m_core->events.subscribe();
    went_to_tray(*m_core);
    EXPECT_EQ(m_core->sysmon->visible_views.load(), 0);
    EXPECT_EQ(m_core->obs->meter_listeners.load(), 0u);
    auto got = receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(got));
    EXPECT_EQ(std::get<EventPtr>(got)->kind, "ui.closed");
    EXPECT_EQ(std::get<EventPtr>(got)->data, json::object());
    EXPECT_TRUE(std::holds_alternative<TimedOut>(receiver.recv_for(std::chrono::milliseconds(0))));
}

// The stand-ins record the order in which "Quit VANTORE" stops things.
struct StopOrder {
    std::vector<std::string> steps;
};

class RecordingStudio final : public CaptureStudio {
public:
    explicit RecordingStudio(StopOrder& order) : m_order(order) {}
    bool is_live() const override { return false; }
    void shutdown() override { m_order.steps.push_back("studio"); }
    json load_settings() const override { return json::object(); }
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
    void stop() override { m_order.steps.push_back("relay"); }

private:
    StopOrder& m_order;
};

class RecordingEngine final : public StudioEngine {
public:
    explicit RecordingEngine(StopOrder& order) : m_order(order) {}
    std::shared_ptr<const std::vector<std::uint8_t>> preview_frame() const override { return nullptr; }
    json status() const override { return json::object(); }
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
    m_core->stage = std::make_shared<Stage>(m_core->events, std::make_unique<RecordingEngine>(order), json::object());
    stop_outputs(*m_core);
    EXPECT_EQ(order.steps, (std::vector<std::string>{"studio", "engine", "relay"}));
}

}  // namespace
}  // namespace vantore
