#pragma once

// Saving a clip through the clip app, as the rest of the program sees it.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/event_bus.h"
#include "core/result.h"

namespace vantore {

class ClipSaver {
public:
    virtual ~ClipSaver() = default;
    // Asks the clip app to save a clip: its answer for the user.
    virtual boost::asio::awaitable<Result<std::string>> save_clip(std::string reason) = 0;
};

// The area's clip saver (clips_*.cpp).
std::shared_ptr<ClipSaver> create_clip_saver(EventBus events);

}  // namespace vantore
