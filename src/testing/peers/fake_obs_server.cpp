/*
 * Runs a scripted WebSocket server on loopback for tests. The server owns an io_context and the
 * one thread that runs it; its accept loop notes the time of each connection and spawns a
 * coroutine that does the upgrade and hands the peer to the script. Connections share that thread,
 * so peers need no locks, while the accept times and the ping count, which tests read from
 * outside, sit behind a mutex and an atomic. The free functions at the end build messages and a
 * ready-made script.
 */
#include "testing/peers/fake_obs_server.h"

#include "obs/obs_protocol.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantore::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Errors arrive as the first tuple element instead of being thrown, so a lost client shows up in a
// script as a return value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class Peer final : public FakeObsPeer {
public:
    Peer(tcp::socket socket, int number, std::shared_ptr<std::atomic<int>> pings)
        : m_ws(std::move(socket)), m_number(number)
    {
        // Beast calls this while it reads frames, so a ping that arrives during hold() isn't
        // counted unless a later read gets to it.
        m_ws.control_callback([pings](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) {
                ++*pings;
            }
        });
    }

    asio::awaitable<bool> accept()
    {
        // The decorator edits the handshake response, so it has to be set before async_accept
        // sends it.
        m_ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
        }));
        auto [ec] = co_await m_ws.async_accept(use_tuple);
        m_ws.text(true);
        co_return !ec;
    }

    asio::awaitable<bool> send_text(std::string text) override
    {
        // `text` is a by-value parameter and lives in the coroutine frame, which keeps the buffer
        // valid until the write completes.
        auto [ec, n] = co_await m_ws.async_write(asio::buffer(text), use_tuple);
        co_return !ec;
    }

    asio::awaitable<std::optional<json>> read(std::chrono::milliseconds limit) override
    {
        // The deadline belongs to the TCP stream: when it passes, the socket is closed, so after a
        // timeout the peer can't be read again.
        beast::get_lowest_layer(m_ws).expires_after(limit);
        beast::flat_buffer buffer;
        auto [ec, n] = co_await m_ws.async_read(buffer, use_tuple);
        // Clears the deadline, which would otherwise still be running during later operations such
        // as idle().
        beast::get_lowest_layer(m_ws).expires_never();
        if (ec) {
            co_return std::nullopt;
        }
        auto text = beast::buffers_to_string(buffer.data());
        try {
            co_return json::parse(text);
        } catch (const json::exception&) {
            co_return json(text);
        }
    }

    asio::awaitable<void> close(std::uint16_t code) override
    {
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::seconds(2));
        co_await m_ws.async_close(websocket::close_reason(code), use_tuple);
    }

    asio::awaitable<void> close_frame_only(std::uint16_t code) override
    {
        // FIN and close, two bytes of payload (the code, big-endian); a
        // server's frames are not masked.
        std::array<std::uint8_t, 4> frame{0x88, 0x02, static_cast<std::uint8_t>(code >> 8),
                                          static_cast<std::uint8_t>(code & 0xff)};
        // Written to the TCP socket directly, so the WebSocket stream doesn't know a close was
        // sent. Code 4009 (0x0FA9) goes out as 88 02 0F A9.
        co_await asio::async_write(beast::get_lowest_layer(m_ws).socket(), asio::buffer(frame), use_tuple);
    }

    void drop() override
    {
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }

    asio::awaitable<void> idle() override
    {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await m_ws.async_read(buffer, use_tuple);
            if (ec) {
                co_return;
            }
        }
    }

    asio::awaitable<void> hold(std::function<bool()> until) override
    {
        // Waiting on a timer gives the thread back between checks, so other connections go on.
        // `until` runs on the server's thread, so state it shares with the test needs
        // synchronising.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!until()) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(use_tuple);
        }
    }

    int number() const override { return m_number; }

private:
    websocket::stream<beast::tcp_stream> m_ws;
    int m_number;
};

class Server final : public FakeObsServer {
public:
    Server(Script script, Mode mode)
        : m_script(std::move(script)), m_mode(mode),
          m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        // Binding to port 0 lets the system pick a free port; the real number is read back here.
        m_port = m_acceptor.local_endpoint().port();
        // Queued before the thread starts, because run() returns at once when it has no work.
        asio::co_spawn(m_io, accept_loop(), asio::detached);
        m_thread = std::thread([this] { m_io.run(); });
    }

    ~Server() override
    {
        // Makes run() return without finishing suspended scripts, so code after their current
        // co_await doesn't run. The join must come before the members are destroyed.
        m_io.stop();
        m_thread.join();
    }

    std::uint16_t port() const override { return m_port; }
    int pings() const override { return m_pings->load(); }

    std::vector<std::chrono::steady_clock::time_point> accepted() const override
    {
        std::lock_guard lock(m_mutex);
        return m_accepted;
    }

private:
    asio::awaitable<void> accept_loop()
    {
        for (int number = 1;; ++number) {
            auto got = co_await m_acceptor.async_accept(use_tuple);
            if (std::get<0>(got)) {
                co_return;
            }
            tcp::socket socket = std::move(std::get<1>(got));
            {
                std::lock_guard lock(m_mutex);
                m_accepted.push_back(std::chrono::steady_clock::now());
            }
            if (m_mode == Mode::NeverUpgrade) {
                m_silent.push_back(std::move(socket));  // held open, never read
                continue;
            }
            auto peer = std::make_shared<Peer>(std::move(socket), number, m_pings);
            // Spawned rather than awaited, so a long script doesn't keep the loop from accepting
            // the next connection.
            asio::co_spawn(m_io, serve(peer, m_script), asio::detached);
        }
    }

    // The script is taken by value so that a lambda's captures stay alive in this frame while the
    // coroutine it returned is suspended.
    static asio::awaitable<void> serve(std::shared_ptr<Peer> peer, Script script)
    {
        bool accepted = co_await peer->accept();
        if (!accepted) {
            co_return;
        }
        if (script) {
            // Once the script returns, the peer is released and its socket closes; a script that
            // wants the connection kept open has to end in idle() or hold().
            co_await script(*peer);
        }
    }

    Script m_script;
    Mode m_mode;
    // Declared before the acceptor and the silent sockets, which use it and so must be destroyed
    // first.
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
    // Shared because ping callbacks can outlive this member: suspended coroutines, and the peers
    // they hold, are destroyed with m_io, which goes later.
    std::shared_ptr<std::atomic<int>> m_pings = std::make_shared<std::atomic<int>>(0);
    std::vector<tcp::socket> m_silent;
    mutable std::mutex m_mutex;
    std::vector<std::chrono::steady_clock::time_point> m_accepted;
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<FakeObsServer> FakeObsServer::start(Script script, Mode mode)
{
    return std::make_unique<Server>(std::move(script), mode);
}

json fake_hello(bool auth)
{
    json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
    if (auth) {
        d["authentication"] = {{"challenge", "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="},
                               {"salt", "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI="}};
    }
    return json{{"op", obs_op::HELLO}, {"d", d}};
}

json fake_response(const json& request, bool ok, const json& data, const std::string& comment)
{
    const auto& d = request.at("d");
    json status = {{"result", ok}, {"code", ok ? 100 : 600}};
    if (!comment.empty()) {
        status["comment"] = comment;
    }
    json out = {{"requestType", d.at("requestType")}, {"requestId", d.at("requestId")}, {"requestStatus", status}};
    // Null leaves responseData out altogether, while an empty object is sent as {}.
    if (!data.is_null()) {
        out["responseData"] = data;
    }
    return json{{"op", obs_op::REQUEST_RESPONSE}, {"d", out}};
}

boost::asio::awaitable<void> answer_until_stalled(FakeObsPeer& peer, std::atomic<bool>* stalled)
{
    json hello = fake_hello(false);
    co_await peer.send(hello);
    std::chrono::milliseconds limit{5000};
    auto identify = co_await peer.read(limit);
    if (!identify) {
        co_return;
    }
    json identified = {{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}};
    co_await peer.send(identified);
    // Ten minutes; a read that reaches it returns none and ends the script.
    std::chrono::milliseconds forever{600000};
    for (;;) {
        auto request = co_await peer.read(forever);
        if (!request) {
            co_return;
        }
        // The flag is looked at after each read, so setting it also affects a request already on
        // its way. Messages with another op get no answer in either state.
        if (!stalled->load() && (*request)["op"] == 6) {
            json answer = fake_response(*request, true, json::object());
            co_await peer.send(answer);
        }
    }
}

}  // namespace vantore::testing
