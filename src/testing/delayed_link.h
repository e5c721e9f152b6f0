#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace vantore::testing {

// A slow line between a client and a server on 127.0.0.1: a TCP relay on a
// port of its own that hands every byte on `each_way` after it came, in both
// directions and in order, as a distant network would. It runs on a thread of
// its own; each accepted connection opens one to `target_port`.
class DelayedLink {
public:
    static std::unique_ptr<DelayedLink> start(std::uint16_t target_port, std::chrono::milliseconds each_way);
    virtual ~DelayedLink() = default;

    virtual std::uint16_t port() const = 0;
};

}  // namespace vantore::testing
