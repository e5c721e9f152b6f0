#pragma once

#include <cstdint>

namespace vantore::testing {

// A port that was free a moment ago on 127.0.0.1, for a peer to listen on.
std::uint16_t free_port();

}  // namespace vantore::testing
