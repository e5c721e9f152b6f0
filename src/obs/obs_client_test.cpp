#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.h"
#include "obs/obs_client.h"
#include "obs/obs_protocol.h"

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

}  // namespace
}  // namespace vantore
