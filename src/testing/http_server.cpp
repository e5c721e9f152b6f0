/*
 * Answers scripted HTTP requests on a background thread, one connection at a time. The constructor
 * binds the port and starts the thread, which polls for connections, reads a request's head, looks
 * up its path and sends the reply. Routes and recorded paths are shared with the test's thread
 * under one mutex. The held connections need no lock, because the destructor touches them only
 * after joining the thread.
 */
#include "testing/http_server.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantore::testing {

namespace {

void send_all(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // `send` may take just a part, hence the loop. MSG_NOSIGNAL turns a client that has gone
        // into an error here instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

HttpServer::HttpServer()
{
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; `getsockname` below tells which port it was.
    addr.sin_port = 0;
    if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen_fd, 16) != 0) {
        throw std::runtime_error("test HTTP server cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
}

HttpServer::~HttpServer()
{
    // The thread uses both the listening socket and `m_held`, so it is joined before they are
    // closed.
    m_stop = true;
    m_thread.join();
    ::close(m_listen_fd);
    for (int fd : m_held) {
        ::close(fd);
    }
}

std::string HttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// May be called while the server runs; a path set again gets the new answer from the next lookup
// on.
void HttpServer::route(const std::string& path, Route route)
{
    std::lock_guard lock(m_mutex);
    m_routes[path] = std::move(route);
}

std::vector<std::string> HttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void HttpServer::serve()
{
    while (!m_stop) {
        pollfd p{m_listen_fd, POLLIN, 0};
        // The short timeout lets the loop notice `m_stop` when nobody connects.
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        int fd = ::accept(m_listen_fd, nullptr, nullptr);
        if (fd >= 0) {
            answer(fd);
        }
    }
}

void HttpServer::answer(int fd)
{
    std::string head;
    char buf[4096];
    // The whole head is searched each time, so a blank line split between two reads is found. The
    // 2 s limit applies to each wait, not to the whole request.
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) {
            ::close(fd);
            return;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        head.append(buf, static_cast<std::size_t>(n));
    }
    auto first_space = head.find(' ');
    auto second_space = head.find(' ', first_space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives two characters from 4: "/a". A
    // query string stays part of the path and must be in the route's key.
    std::string path = head.substr(first_space + 1, second_space - first_space - 1);

    Route route;
    bool found = false;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the lookup, so paths without a route are listed too. The route is
        // copied, so the lock isn't held while sending.
        m_requests.push_back(path);
        auto it = m_routes.find(path);
        if (it != m_routes.end()) {
            route = it->second;
            found = true;
        }
    }
    if (!found) {
        route.status = 404;
        route.body = "not found";
        route.content_type = "text/plain";
    }
    if (route.mode == Mode::Hang) {
        m_held.push_back(fd);
        return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nContent-Type: " + route.content_type +
                           "\r\nContent-Length: " + std::to_string(route.body.size()) + "\r\nConnection: close\r\n";
    if (!route.location.empty()) {
        response += "Location: " + route.location + "\r\n";
    }
    response += "\r\n";
    // The length announced above is that of the full body: for 10 bytes the client is promised 10,
    // gets 5 and then sees the connection close.
    if (route.mode == Mode::CutBody) {
        response += route.body.substr(0, route.body.size() / 2);
    } else {
        response += route.body;
    }
    send_all(fd, response);
    ::close(fd);
}

}  // namespace vantore::testing
