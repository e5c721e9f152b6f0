/*
 * Polls conditions against a deadline; wait_for_port runs the same loop over port_listens, while
 * port_open makes a real connection.
 */
#include "testing/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/tcp_ports.h"

namespace vantore::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step)
{
    // The sleep isn't cut short at the deadline: with a limit of 15 ms and a step of 10, an
    // instant check runs at about 0, 10 and 20 ms.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(step);
    }
    // Catches a condition that came true during the last sleep, and gives a zero limit its one
    // check.
    return done();
}

bool port_open(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Failing to get a socket reads the same as a closed port.
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return open;
}

bool port_listens(std::uint16_t port)
{
    return tcp_listening_on_loopback(port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit)
{
    return wait_until([port] { return port_listens(port); }, limit, std::chrono::milliseconds(100));
}

}  // namespace vantore::testing
