#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vantore {

class ObsClient;
class Runtime;

// The connection task: connects, authenticates, keeps one connection open,
// routes responses and events, and reconnects with a back-off. Never returns;
// it ends only with the runtime.
boost::asio::awaitable<void> run_obs_connection(std::shared_ptr<ObsClient> client);

// Starts the connection task on the runtime. There is one per process.
void start_obs_connection_task(Runtime& runtime, std::shared_ptr<ObsClient> client);

}  // namespace vantore
