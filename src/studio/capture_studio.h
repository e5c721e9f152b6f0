#pragma once

// The ffmpeg capture studio as the rest of the program sees it.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/event_bus.h"
#include "core/result.h"

namespace vantore {

class CaptureStudio {
public:
    virtual ~CaptureStudio() = default;
    virtual bool is_live() const = 0;
    // Ends capture and output; harmless when nothing runs.
    virtual void shutdown() = 0;
    // The stored studio settings (the setting `studio`), with their defaults
    // when there are none.
    virtual nlohmann::json load_settings() const = 0;
    // Goes live without OBS with these settings.
    virtual boost::asio::awaitable<Result<void>> start(nlohmann::json settings) = 0;
};

// The area's studio (capture_studio_*.cpp).
class Store;

std::shared_ptr<CaptureStudio> create_capture_studio(EventBus events, std::shared_ptr<Store> db);

}  // namespace vantore
