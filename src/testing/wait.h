#pragma once

// Waiting in tests for something another thread or process does: a
// condition, a port. Every wait has a limit, so a hang fails the test instead
// of stopping the run.

#include <chrono>
#include <cstdint>
#include <functional>

namespace vantore::testing {

// Looks at `done` every `step` until it holds or `limit` has passed, and once
// more at the end; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Whether something accepts TCP connections on 127.0.0.1:port (connects once).
bool port_open(std::uint16_t port);

// Whether a socket that 127.0.0.1 reaches listens on the port, read from the
// kernel's tables without connecting: some peers take the first connection as
// their one client.
bool port_listens(std::uint16_t port);

// Waits until a socket listens on the port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace vantore::testing
