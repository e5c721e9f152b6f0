#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.h"
#include "obs/obs_client.h"
#include "obs/obs_protocol.h"
#include "obs/obs_test_support.h"

namespace vantore {
namespace {

// A request refused for want of a connection says why, and never beside a
// status that still reads "Connected" (the moment after a reconnect closed
// the old connection and before the status caught up).
TEST(ObsClientRequest, NotConnectedNeverSaysConnected)
{
    struct Case {
        std::string_view status;
        std::string_view detail;
        std::string expected;
    };
    const Case cases[] = {
        {"connected", obs_text::CONNECTED, "OBS isn't connected. Connection closed"},
        {"reconnecting", obs_text::LOST, "OBS isn't connected. " + std::string(obs_text::LOST)},
        {"disconnected", obs_text::AUTO_CONNECT_OFF, "OBS isn't connected. " + std::string(obs_text::AUTO_CONNECT_OFF)},
    };
    auto runtime = Runtime::start(Runtime::Options{1, 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status));
        auto client = std::make_shared<ObsClient>(EventBus::create(), ObsConfig{}, "");
        client->set_status(c.status, c.detail);
        auto reply = boost::asio::co_spawn(runtime->executor(), client->request("GetStats", nlohmann::json::object()),
                                           boost::asio::use_future)
                         .get();
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().message, c.expected);
        EXPECT_EQ(reply.error().message.find("Connected"), std::string::npos);
    }
    runtime->stop();
}

// The page reloads its snapshot when it hears a status event, so a new
// sentence under the same status is told too; the connected and disconnected
// events stay with the status itself.
TEST(ObsClientStatus, EveryNewSentenceIsPublished)
{
    struct Step {
        std::string_view status;
        std::string_view detail;
        int status_events;  // obs.status published by this step
        int connection_events;  // obs.connected / obs.disconnected
    };
    const Step steps[] = {
        {"connecting", obs_text::CONNECTING, 1, 0},   {"reconnecting", obs_text::NOT_RUNNING, 1, 1},
        {"reconnecting", obs_text::CONNECTING, 1, 0}, {"reconnecting", obs_text::CONNECTING, 0, 0},
        {"reconnecting", obs_text::NO_ANSWER, 1, 0},  {"connected", obs_text::CONNECTED, 1, 1},
        {"connected", obs_text::CONNECTED, 0, 0},     {"reconnecting", obs_text::LOST, 1, 1},
    };
    auto bus = EventBus::create();
    testing::EventLog log(bus);
    auto client = std::make_shared<ObsClient>(bus, ObsConfig{}, "");
    std::size_t statuses = 0;
    std::size_t connection = 0;
    auto connection_events = [&] { return log.of("obs.connected").size() + log.of("obs.disconnected").size(); };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.status) + ": " + std::string(step.detail));
        client->set_status(step.status, step.detail);
        // A marker after each step: once it is in, the step's events are too.
        auto marker = std::to_string(statuses) + "/" + std::string(step.detail);
        bus.publish("test.marker", nlohmann::json{{"m", marker}});
        ASSERT_TRUE(log.wait_for("test.marker", [&](const nlohmann::json& d) { return d["m"] == marker; }));
        statuses += static_cast<std::size_t>(step.status_events);
        connection += static_cast<std::size_t>(step.connection_events);
        auto published = log.of("obs.status");
        ASSERT_EQ(published.size(), statuses);
        if (step.status_events > 0) {
            EXPECT_EQ(published.back().data["status"], step.status);
            EXPECT_EQ(published.back().data["detail"], step.detail);
        }
        EXPECT_EQ(connection_events(), connection);
        EXPECT_EQ(client->state_snapshot().detail, step.detail);
    }
}

}  // namespace
}  // namespace vantore
