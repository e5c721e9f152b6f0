#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vantore {

class ObsClient;

// Applies one OBS event (the `d` of an Event message) to the mirror and
// publishes what it means on the bus. Runs inside the read loop, so it never
// waits for OBS: list changes start a refresh task on `executor` instead.
void handle_obs_event(const std::shared_ptr<ObsClient>& client, const nlohmann::json& d,
                      const boost::asio::any_io_executor& executor);

// Re-reads scenes, studio mode, outputs, transitions, special inputs and
// inputs from OBS, all requests at once, then publishes `obs.state`. A failed
// request leaves its fields as they were.
boost::asio::awaitable<void> refresh_obs_state(std::shared_ptr<ObsClient> client);

// Re-reads OBS's audio inputs with their mute state and volume into the
// mirror: the list, then every input's two reads at once.
boost::asio::awaitable<void> list_obs_inputs(std::shared_ptr<ObsClient> client);

// The statistics task of one connection: the first full refresh, the
// "connected" status, then GetStats and GetStreamStatus every few seconds.
boost::asio::awaitable<void> poll_obs_stats(std::shared_ptr<ObsClient> client);

}  // namespace vantore
