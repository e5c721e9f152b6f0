#pragma once

// Stream title and category on the platforms.

#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantore {

class Core;

// The lane the application of stream info runs on: it waits on the platforms.
inline constexpr std::string_view STREAM_INFO_AREA = "stream_info";

// Applies the stored stream title and category to the connected platforms;
// in automatic mode (going live) only when the user asked for it on going
// live. Blocks; its per-platform results, never a failure. Until the
// platform accounts are built there is nothing to apply it to.
std::vector<nlohmann::json> apply_stream_info(const std::shared_ptr<Core>& core, bool automatic);

}  // namespace vantore
