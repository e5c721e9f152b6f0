// The capture studio until its area is built: never live, nothing to stop.

#include "studio/capture_studio.h"

namespace vantore {

namespace {

class NotBuiltCaptureStudio final : public CaptureStudio {
public:
    bool is_live() const override { return false; }
    void shutdown() override {}
};

}  // namespace

std::shared_ptr<CaptureStudio> create_capture_studio(EventBus)
{
    return std::make_shared<NotBuiltCaptureStudio>();
}

}  // namespace vantore
