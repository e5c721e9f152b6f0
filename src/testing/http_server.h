#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantore::testing {

// A small HTTP/1.1 server on 127.0.0.1 with a port the system picks, for
// tests of code that downloads: each path answers as scripted, and every
// request path is recorded.
class HttpServer {
public:
    enum class Mode {
        Normal,  // status, headers and the whole body
        Hang,  // accept and never answer
        CutBody,  // announce the whole body, send half, close
    };
    struct Route {
        Route() = default;
        Route(int status_, std::string body_, std::string content_type_ = "application/octet-stream",
              Mode mode_ = Mode::Normal)
            : status(status_), body(std::move(body_)), content_type(std::move(content_type_)), mode(mode_)
        {}

        int status = 200;
        std::string body;
        std::string content_type = "application/octet-stream";
        Mode mode = Mode::Normal;
        std::string location;  // for redirects
    };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url(const std::string& path) const;
    void route(const std::string& path, Route route);
    std::vector<std::string> requests() const;

private:
    void serve();
    void answer(int fd);

    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::map<std::string, Route> m_routes;
    std::vector<std::string> m_requests;
    std::vector<int> m_held;  // connections left hanging until the server goes
    std::thread m_thread;
};

}  // namespace vantore::testing
