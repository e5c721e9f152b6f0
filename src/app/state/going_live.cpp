#include "app/state/going_live.h"

#include "app/state/core.h"
#include "app/state/stream_info.h"
#include "core/runtime.h"
#include "multistream/destinations.h"
#include "multistream/relay.h"
#include "store/store.h"

namespace vantore {

namespace asio = boost::asio;

namespace {

// Plain function objects for the lanes: g++ 12 mishandles closures held by
// coroutine frames.

// Switches multistreaming on when it is off: stored first, then the relay
// restarted on the new setting. Run on the multistream lane, in order with
// the saves of the destinations.
struct SwitchMultistreamOn {
    std::shared_ptr<Core> core;
    Result<void> operator()() const
    {
        auto stored = load_stored_multistream(*core->db);
        if (stored.config.enabled) {
            return ok();
        }
        stored.config.enabled = true;
        json value = multistream_config_json(stored.config);
        // Destinations that don't read stay stored, as a save of the list
        // keeps them.
        for (auto& bad : stored.unreadable) {
            value["destinations"].push_back(std::move(bad.stored));
        }
        TRY(core->db->put_setting(MULTISTREAM_SETTING, value));
        core->relay->restart();
        return ok();
    }
};

struct ApplyStreamInfo {
    std::shared_ptr<Core> core;
    std::vector<json> operator()() const { return apply_stream_info(core, true); }
};

}  // namespace

IngestAddress ingest_address(Core& core)
{
    return IngestAddress{ingest_server(core.relay->ingest_port()), ingest_key(*core.db)};
}

asio::awaitable<Result<void>> need_ready_platform(std::shared_ptr<Core> core)
{
    std::size_t ready = co_await core->blocking_ready_count();
    if (ready == 0) {
        co_return fail(Error::coded(std::string(GO_LIVE_NO_PLATFORM), std::string(NO_PLATFORM_READY)));
    }
    co_return ok();
}

asio::awaitable<Result<void>> prepare_relay(std::shared_ptr<Core> core, Runtime& runtime)
{
    if (core->relay->receiving()) {
        co_return fail(Error::coded(std::string(GO_LIVE_INGEST_BUSY), std::string(INGEST_ALREADY_RECEIVING)));
    }
    SwitchMultistreamOn switch_on{core};
    auto switched = co_await runtime.run_in_lane(MULTISTREAM_AREA, std::move(switch_on));
    if (!switched) {
        co_return fail(std::move(switched.error()));
    }
    // The ingest's ffmpeg takes a moment to listen; after the last look the
    // producer goes on regardless and its own start tells what went wrong.
    auto timers = core->timers;
    for (int look = 0; look < INGEST_LOOKS; ++look) {
        if (core->relay->state() == "waiting") {
            break;
        }
        auto deadline = timers->now() + INGEST_LOOK_STEP;
        (void)co_await timers->wait_until(deadline);
    }
    // Whatever the platforms answer, going live goes on.
    ApplyStreamInfo apply{core};
    (void)co_await runtime.run_in_lane(STREAM_INFO_AREA, std::move(apply));
    co_return ok();
}

}  // namespace vantore
