#pragma once

#include <cstdint>

namespace vantore::testing {

// A port that was free a moment ago on 127.0.0.1, for a peer to listen on.
std::uint16_t free_port();

// Listens on 127.0.0.1:`port` for as long as it lives (accepting no one),
// as another program holding the port would.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool holding() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace vantore::testing
