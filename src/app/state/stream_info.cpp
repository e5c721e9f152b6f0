/*
 * Has nothing to apply yet, so the result list is empty.
 */
#include "app/state/stream_info.h"

namespace vantore {

std::vector<nlohmann::json> apply_stream_info(const std::shared_ptr<Core>&, bool)
{
    return {};
}

}  // namespace vantore
