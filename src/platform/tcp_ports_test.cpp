/*
 * Checks both forms of tcp_listening_on_loopback against real sockets that the test process opens
 * itself. The helper binds to a port the kernel picks and closes the socket when its scope ends,
 * so each test asks while the socket is open and again after the inner block. The second test adds
 * a child process without such a socket, to tell a listener's holder from a bystander.
 */
#include "platform/tcp_ports.h"

#include "platform/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vantore {
namespace {

// A socket bound to `address` on a free port; listening when asked.
struct Socket {
    int fd = -1;
    std::uint16_t port = 0;

    Socket(int family, const char* address, bool listen)
    {
        fd = ::socket(family, SOCK_STREAM, 0);
        // Large enough for either family; the port stays zero, which makes bind() pick a free one.
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &in->sin_addr);
            size = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &in6->sin6_addr);
            size = sizeof(sockaddr_in6);
        }
        // A failed socket() ends here too, as bind() refuses descriptor -1. The tests check fd for
        // the failure, and the destructor then closes nothing.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || (listen && ::listen(fd, 1) != 0)) {
            ::close(fd);
            fd = -1;
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~Socket()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

TEST(TcpPorts, AListenerThatLoopbackReachesIsSeenAndGoneOnceClosed)
{
    struct Case {
        const char* name;
        int family;
        const char* address;
        bool listen;
        bool seen;
    };
    const Case cases[] = {
        {"IPv4 loopback", AF_INET, "127.0.0.1", true, true},
        {"IPv4 every address", AF_INET, "0.0.0.0", true, true},
        {"IPv6 loopback", AF_INET6, "::1", true, true},
        {"IPv6 every address", AF_INET6, "::", true, true},
        {"another loopback address", AF_INET, "127.0.0.2", true, false},
        {"bound, not listening", AF_INET, "127.0.0.1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        {
            Socket socket(c.family, c.address, c.listen);
            if (socket.fd < 0) {
                continue;  // no IPv6 on this machine
            }
            port = socket.port;
            EXPECT_EQ(tcp_listening_on_loopback(port), c.seen);
        }
        EXPECT_FALSE(tcp_listening_on_loopback(port));
    }
}

// The relay waits for its own ingest child to listen: a socket that another
// process holds on the port is not that child's.
TEST(TcpPorts, AListenerCountsForTheProcessThatHoldsItOnly)
{
    // Started before the socket exists, so the child can't inherit a descriptor of it and count as
    // a holder.
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    auto other = ChildProcess::spawn(options);
    ASSERT_TRUE(other.has_value()) << other.error().message;
    std::uint16_t port = 0;
    {
        Socket socket(AF_INET, "127.0.0.1", true);
        ASSERT_GE(socket.fd, 0);
        port = socket.port;
        EXPECT_TRUE(tcp_listening_on_loopback(port, ::getpid()));
        // The port does have a listener here, so the answer turns on the child's fd folder having
        // no link to that socket's inode.
        EXPECT_FALSE(tcp_listening_on_loopback(port, (*other)->pid()));
    }
    EXPECT_FALSE(tcp_listening_on_loopback(port, ::getpid()));
    (*other)->terminate();
}

}  // namespace
}  // namespace vantore
