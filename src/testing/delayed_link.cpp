/*
 * Relays TCP connections and holds back each piece of data for a fixed time. An accept loop pairs
 * every client with a new connection to the target and starts two independent directions for the
 * pair. In each direction a reader stamps what it receives with its due time and queues it, and a
 * writer sends it once that time has come. The coroutines share queues and sockets without locks
 * because a single thread runs the io_context.
 */
#include "testing/delayed_link.h"

#include <deque>
#include <string>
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

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantore::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as values instead of exceptions. The writer depends on this: a cancelled timer
// wait is its normal wake-up.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One direction of one connection. Everything runs on the link's one thread.
struct Direction {
    // The timers take their executor from the member `from`, as the parameter has been moved from
    // by then. This needs `from` to stay declared before them.
    Direction(std::shared_ptr<tcp::socket> from_, std::shared_ptr<tcp::socket> to_)
        : from(std::move(from_)), to(std::move(to_)), bell(from->get_executor()), due(from->get_executor())
    {}
    struct Chunk {
        Clock::time_point at;
        std::string bytes;
    };
    std::shared_ptr<tcp::socket> from;
    std::shared_ptr<tcp::socket> to;
    std::deque<Chunk> queue;
    bool ended = false;
    asio::steady_timer bell;  // rung when something was queued or the reading ended
    // Separate from `bell`, so that a newly queued chunk can't cut short the wait of the one at
    // the front.
    asio::steady_timer due;
};

// Reading goes on while earlier chunks wait, so the delays overlap instead of adding up: with 50
// ms each way, chunks read at 0 and 10 ms fall due at 50 and 60 ms.
asio::awaitable<void> read_side(std::shared_ptr<Direction> d, std::chrono::milliseconds each_way)
{
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        auto [ec, n] = co_await d->from->async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) {
            break;
        }
        d->queue.push_back({Clock::now() + each_way, buffer.substr(0, n)});
        d->bell.cancel();
    }
    d->ended = true;
    d->bell.cancel();
}

asio::awaitable<void> write_side(std::shared_ptr<Direction> d)
{
    for (;;) {
        if (d->queue.empty()) {
            // The end is looked at only when the queue is empty, so data read before it is still
            // delivered. Shutting down just the sending half passes the end on and leaves the
            // opposite direction working.
            if (d->ended) {
                boost::system::error_code ignored;
                d->to->shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            // This wait has no end of its own; `cancel` wakes it. No wake-up gets lost, since the
            // reader can't run between the check of the queue and the start of the wait.
            d->bell.expires_at(Clock::time_point::max());
            co_await d->bell.async_wait(use_tuple);
            continue;
        }
        // Due times never decrease along the queue, so the front one is enough. If it has already
        // passed, the wait completes at once.
        d->due.expires_at(d->queue.front().at);
        co_await d->due.async_wait(use_tuple);
        // The chunk stays in the queue during the write, which uses its bytes in place. The reader
        // may append meanwhile, as `push_back` on a deque leaves references to elements valid.
        auto [ec, n] = co_await asio::async_write(*d->to, asio::buffer(d->queue.front().bytes), use_tuple);
        d->queue.pop_front();
        if (ec) {
            boost::system::error_code ignored;
            // The opposite direction uses the same two sockets, so closing both ends its reading
            // too.
            d->from->close(ignored);
            d->to->close(ignored);
            co_return;
        }
    }
}

// Both coroutines hold the `Direction`, which lives until the later one finishes.
void carry(const std::shared_ptr<tcp::socket>& from, const std::shared_ptr<tcp::socket>& to,
           std::chrono::milliseconds each_way)
{
    auto d = std::make_shared<Direction>(from, to);
    auto ex = from->get_executor();
    asio::co_spawn(ex, read_side(d, each_way), asio::detached);
    asio::co_spawn(ex, write_side(d), asio::detached);
}

asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t target_port,
                            std::chrono::milliseconds each_way)
{
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto client = std::make_shared<tcp::socket>(ex);
        auto [ec] = co_await acceptor->async_accept(*client, use_tuple);
        if (ec) {
            co_return;
        }
        auto server = std::make_shared<tcp::socket>(ex);
        tcp::endpoint target(asio::ip::address_v4::loopback(), target_port);
        auto [connect_ec] = co_await server->async_connect(target, use_tuple);
        if (connect_ec) {
            continue;  // the client's socket closes with `client`
        }
        // Without this, small chunks could be held back by the TCP stack on top of the intended
        // delay.
        client->set_option(tcp::no_delay(true));
        server->set_option(tcp::no_delay(true));
        carry(client, server, each_way);
        carry(server, client, each_way);
    }
}

class Link final : public DelayedLink {
public:
    Link(std::uint16_t target_port, std::chrono::milliseconds each_way)
        : m_acceptor(std::make_shared<tcp::acceptor>(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)))
    {
        m_port = m_acceptor->local_endpoint().port();
        // The accept loop is queued before the thread starts; with no work, `run` would return
        // immediately.
        asio::co_spawn(m_io, serve(m_acceptor, target_port, each_way), asio::detached);
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~Link() override
    {
        // Stopping drops chunks that are not due yet, so the join doesn't wait for them. The
        // thread has to be finished before `m_io` is destroyed.
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const override { return m_port; }

private:
    asio::io_context m_io;
    std::shared_ptr<tcp::acceptor> m_acceptor;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<DelayedLink> DelayedLink::start(std::uint16_t target_port, std::chrono::milliseconds each_way)
{
    return std::make_unique<Link>(target_port, each_way);
}

}  // namespace vantore::testing
