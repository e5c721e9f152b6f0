#pragma once

#include <cstdint>

#include <sys/types.h>

namespace vantore {

// Whether a TCP socket listens where a client on this machine reaches
// 127.0.0.1:`port` (the loopback address or every address, IPv4 or IPv6),
// read from the kernel's socket tables: connecting to find out would hand the
// listener a client that sends nothing.
bool tcp_listening_on_loopback(std::uint16_t port);

// The same, for a socket that process `pid` holds open: another program
// listening on the port doesn't count.
bool tcp_listening_on_loopback(std::uint16_t port, pid_t pid);

}  // namespace vantore
