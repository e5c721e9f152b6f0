#pragma once

// The relay's side of going live, the same for every producer of the program
// that publishes to the relay's ingest (the Studio engine, the capture
// studio), in this order:
// 1. `need_ready_platform`: at least one destination can go live.
// (the producer's own checks and stops come here)
// 2. `prepare_relay`: no stream arrives at the ingest yet; multistreaming is
//    on (switched on, stored and the relay restarted once when it was off);
//    the ingest listens (waited for, then on regardless); the stream
//    information is applied in its going-live mode.
// 3. The producer publishes to `ingest_address`.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace vantore {

class Core;
class Runtime;

inline constexpr std::string_view NO_PLATFORM_READY =
    "Add a platform first: Multistream \u2192 Log in (or paste a stream key).";
inline constexpr std::string_view INGEST_ALREADY_RECEIVING =
    "OBS is already streaming through VANTORE. Stop it in OBS first.";

// Failures that callers tell apart.
inline constexpr std::string_view GO_LIVE_NO_PLATFORM = "golive.no_platform";
inline constexpr std::string_view GO_LIVE_INGEST_BUSY = "golive.ingest_busy";

// How long prepare_relay waits for the ingest to listen: this many looks at
// its state, one step apart, on Core's timers.
inline constexpr int INGEST_LOOKS = 40;
inline constexpr std::chrono::milliseconds INGEST_LOOK_STEP{150};

// Where a producer publishes: the relay's ingest on this machine and the
// ingest key in force.
struct IngestAddress {
    std::string server;
    std::string key;
};

// Reads the key's setting (one small read of the store).
IngestAddress ingest_address(Core& core);

// Fails with NO_PLATFORM_READY when no destination can go live; counted (and
// kept for the stage state) on the multistream lane, since it reads the
// keyring.
boost::asio::awaitable<Result<void>> need_ready_platform(std::shared_ptr<Core> core);

// Fails with INGEST_ALREADY_RECEIVING while a stream arrives at the ingest;
// switches multistreaming on when it is off (a store failure fails with the
// store's sentence and leaves the relay alone) and restarts the relay once,
// both on the multistream lane; waits for the ingest to listen; applies the
// stream information on its own lane and goes on whatever it gives.
boost::asio::awaitable<Result<void>> prepare_relay(std::shared_ptr<Core> core, Runtime& runtime);

}  // namespace vantore
