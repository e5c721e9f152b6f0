#pragma once

// The ffmpeg capture studio as the rest of the program sees it.

#include <memory>

#include "core/event_bus.h"

namespace vantore {

class CaptureStudio {
public:
    virtual ~CaptureStudio() = default;
    virtual bool is_live() const = 0;
    // Ends capture and output; harmless when nothing runs.
    virtual void shutdown() = 0;
};

// The area's studio (capture_studio_*.cpp).
std::shared_ptr<CaptureStudio> create_capture_studio(EventBus events);

}  // namespace vantore
