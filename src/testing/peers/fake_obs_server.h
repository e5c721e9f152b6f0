#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vantore::testing {

// One accepted connection of the fake server, as its script sees it.
class FakeObsPeer {
public:
    virtual ~FakeObsPeer() = default;
    // Sends a text message; false when the socket is gone.
    virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
    boost::asio::awaitable<bool> send(const nlohmann::json& message) { return send_text(message.dump()); }
    // The next text message as JSON (a non-JSON text reads as a string
    // value); none when the client closed or nothing came in time.
    virtual boost::asio::awaitable<std::optional<nlohmann::json>> read(std::chrono::milliseconds limit) = 0;
    // A close frame with this code; waits briefly for the client's reply.
    virtual boost::asio::awaitable<void> close(std::uint16_t code) = 0;
    // Writes a close frame with this code straight to the socket and
    // returns: the client's reply is never read and the TCP connection stays
    // open (follow with `hold`).
    virtual boost::asio::awaitable<void> close_frame_only(std::uint16_t code) = 0;
    // Drops the TCP connection without a close frame.
    virtual void drop() = 0;
    // Keeps the connection open until the client goes, answering its pings.
    virtual boost::asio::awaitable<void> idle() = 0;
    // Keeps the connection open without reading until `until` holds (looked
    // at every 10 ms): the client's pings and its close go unanswered.
    virtual boost::asio::awaitable<void> hold(std::function<bool()> until) = 0;
    // The n-th connection of the server, from 1.
    virtual int number() const = 0;
};

// A scripted obs-websocket server on 127.0.0.1, on a port of its own, with a
// thread of its own. Every accepted connection runs the script.
class FakeObsServer {
public:
    using Script = std::function<boost::asio::awaitable<void>(FakeObsPeer&)>;
    enum class Mode {
        WebSocket,  // accept the upgrade, then run the script
        NeverUpgrade,  // accept TCP and never answer the upgrade request
    };

    static std::unique_ptr<FakeObsServer> start(Script script, Mode mode = Mode::WebSocket);
    virtual ~FakeObsServer() = default;

    virtual std::uint16_t port() const = 0;
    // TCP connections accepted so far, and when (steady clock).
    virtual std::vector<std::chrono::steady_clock::time_point> accepted() const = 0;
    // The pings read from clients so far, over all connections.
    virtual int pings() const = 0;
};

// Script helpers: a Hello (with a challenge when `auth` is set), and an
// answer to a request with the given data.
nlohmann::json fake_hello(bool auth);
nlohmann::json fake_response(const nlohmann::json& request, bool ok, const nlohmann::json& data = nullptr,
                             const std::string& comment = {});

// A peer script: says hello, takes the Identify and answers every request
// until `stalled` is set; from then on it reads every request (a read that
// timed out would drop the connection) and answers none.
boost::asio::awaitable<void> answer_until_stalled(FakeObsPeer& peer, std::atomic<bool>* stalled);

}  // namespace vantore::testing
