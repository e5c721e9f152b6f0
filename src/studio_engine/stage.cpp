#include "studio_engine/studio_engine.h"

namespace vantore {

nlohmann::json IdleStudioEngine::status() const
{
    return nlohmann::json{{"state", "off"}, {"detail", "Press Start Studio"}};
}

nlohmann::json Stage::collection() const
{
    std::lock_guard lock(m_mutex);
    return m_collection;
}

}  // namespace vantore
