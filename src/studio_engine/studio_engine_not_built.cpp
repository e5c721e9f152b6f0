// The engine until its area is built: always off.

#include "studio_engine/studio_engine.h"

namespace vantore {

std::unique_ptr<StudioEngine> create_studio_engine(EventBus)
{
    return std::make_unique<IdleStudioEngine>();
}

}  // namespace vantore
