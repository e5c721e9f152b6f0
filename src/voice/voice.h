#pragma once

// The voice area's state that Core holds: the speech model's descriptor and
// the microphone capture's stop flag.

#include <atomic>
#include <cstdint>
#include <string>

namespace vantore {

// The speech model's descriptor and, when loaded, when it was last used.
struct SpeechModelCache {
    std::string file_name = "ggml-base.en.bin";
    std::uint64_t min_size = 100'000'000;
};

// Microphone capture state.
struct Voice {
    std::atomic<bool> stop{false};
};

}  // namespace vantore
