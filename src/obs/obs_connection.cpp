// The obs-websocket 5 client on Boost.Beast. Everything of one connection
// (the socket, its writer, its statistics task) runs on one strand; the rest
// of the program reaches it only through ObsClient.

#include "obs/obs_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/clock.h"
#include "core/runtime.h"
#include "logging/log.h"
#include "obs/obs_client.h"
#include "obs/obs_mirror.h"
#include "obs/obs_protocol.h"

namespace vantore {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Ws = websocket::stream<beast::tcp_stream>;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int BACKOFF_MAX = 30;

// A timer on the connection's strand that other threads may cut short. They
// post the cancel to the strand, so it never races the wait it ends.
struct StrandTimer {
    explicit StrandTimer(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;

    static std::function<void()> ringer(const std::shared_ptr<StrandTimer>& target)
    {
        return [weak = std::weak_ptr<StrandTimer>(target)] {
            if (auto t = weak.lock()) {
                asio::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
            }
        };
    }
};

// How an attempt or a connection ended.
struct Outcome {
    enum class Kind { AuthFailed, Closed, Failed } kind = Kind::Failed;
    std::string text;  // Failed: the failure's own text; Closed: the status detail
    bool exiting = false;
    ObsFailure failure = ObsFailure::Other;  // Failed: what kind of failure
};

Outcome failed(std::string text, ObsFailure failure = ObsFailure::Other)
{
    return {Outcome::Kind::Failed, std::move(text), false, failure};
}

Outcome timed_out(std::string text = "timed out")
{
    return failed(std::move(text), ObsFailure::TimedOut);
}

// A failed socket operation, classified by its error code.
Outcome socket_failed(const beast::error_code& ec)
{
    auto failure = classify_socket_error(ec);
    return failure == ObsFailure::TimedOut ? timed_out() : failed(ec.message(), failure);
}

// Waits until the wake or the deadline (none: until the wake), whichever
// comes first. A cancel left over from an earlier wake never cuts a later
// wait short: only a pending wake or the deadline end it.
asio::awaitable<bool> wait_for_wake(ObsClient& client, StrandTimer& waiter,
                                    std::optional<TimerSource::time_point> deadline)
{
    auto& timers = client.timers();
    for (;;) {
        if (client.take_wake()) {
            co_return true;
        }
        if (deadline && timers.now() >= *deadline) {
            co_return false;
        }
        waiter.timer.expires_at(SteadyClock::time_point::max());
        if (deadline) {
            auto woken = waiter.timer.async_wait(use_tuple);
            auto expiry = timers.wait_until(*deadline);
            co_await (std::move(woken) || std::move(expiry));
        } else {
            co_await waiter.timer.async_wait(use_tuple);
        }
    }
}

// The time limit of one step of the handshake, or of OBS's reply to our close.
// When the limit comes first it cancels what the socket is doing, so the step
// ends with an error and `expired()` says why; `on_expiry` runs just before
// that cancel. Everything here runs on the connection's strand.
class StepLimit {
public:
    StepLimit(ObsClient& client, std::shared_ptr<Ws> ws, std::function<void()> on_expiry = {})
        : m_client(client), m_ws(std::move(ws)), m_on_expiry(std::move(on_expiry))
    {}
    ~StepLimit() { disarm(); }
    StepLimit(const StepLimit&) = delete;
    StepLimit& operator=(const StepLimit&) = delete;

    // Starts a new limit from now, ending the one before.
    void arm(std::chrono::milliseconds limit)
    {
        disarm();
        m_watch = std::make_shared<Watch>();
        auto timers = m_client.options().timers;
        auto deadline = timers->now() + limit;
        asio::co_spawn(m_ws->get_executor(), watch(std::move(timers), deadline, m_ws, m_watch, m_on_expiry),
                       asio::bind_cancellation_slot(m_watch->stop.slot(), [w = m_watch](std::exception_ptr) {}));
    }
    void disarm()
    {
        if (m_watch) {
            m_watch->disarmed = true;
            m_watch->stop.emit(asio::cancellation_type::terminal);
        }
    }
    bool expired() const { return m_watch && m_watch->expired; }

private:
    struct Watch {
        asio::cancellation_signal stop;
        bool disarmed = false;  // a limit that came after its step ended does nothing
        bool expired = false;
    };

    static asio::awaitable<void> watch(std::shared_ptr<TimerSource> timers, TimerSource::time_point deadline,
                                       std::shared_ptr<Ws> ws, std::shared_ptr<Watch> state,
                                       std::function<void()> on_expiry)
    {
        // (Awaited on a line of its own: g++ 12 miscompiles a co_await inside
        // a condition with &&.)
        bool came = co_await timers->wait_until(deadline);
        if (came && !state->disarmed) {
            state->expired = true;
            if (on_expiry) {
                on_expiry();
            }
            beast::get_lowest_layer(*ws).cancel();
        }
    }

    ObsClient& m_client;
    std::shared_ptr<Ws> m_ws;
    std::function<void()> m_on_expiry;
    std::shared_ptr<Watch> m_watch;
};

// What the connection knows of the line to OBS once identified. Only the
// connection's strand touches it.
struct Line {
    explicit Line(TimerSource::time_point now) : heard(now) {}
    TimerSource::time_point heard;  // when anything last came from OBS: a frame, a ping, a pong
    bool gave_up = false;  // OBS stayed silent past a limit; the socket was closed
};

// Ends an identified connection whose OBS stayed silent past a limit. The
// socket is closed, not only cancelled: a WebSocket close in progress waits
// for the peer to hang up and goes on waiting through a cancel.
void give_up(Line& line, Ws& ws)
{
    line.gave_up = true;
    beast::get_lowest_layer(ws).close();
}

// Keeps an eye on an identified connection: after half the idle limit without
// a word from OBS it sends a ping; after the whole limit it gives the
// connection up.
asio::awaitable<void> watch_line(std::shared_ptr<TimerSource> timers, std::shared_ptr<Line> line,
                                 std::shared_ptr<Ws> ws, std::shared_ptr<ObsOutbox> outbox)
{
    std::optional<TimerSource::time_point> pinged;  // the silence a ping went out for, by its start
    for (;;) {
        auto heard = line->heard;
        bool asked = pinged == heard;
        bool came = co_await timers->wait_until(heard + (asked ? OBS_IDLE_TIMEOUT : OBS_IDLE_TIMEOUT / 2));
        if (!came) {
            co_return;  // the connection ended
        }
        if (line->heard != heard) {
            continue;  // OBS spoke meanwhile: measure from then
        }
        if (!asked) {
            outbox->push({false, {}, true});
            pinged = heard;
            continue;
        }
        give_up(*line, *ws);
        co_return;
    }
}

// The writer task of one connection: sends what is queued, one message at a
// time, until the outbox closes, a send fails or it has sent a close. OBS has
// the handshake limit to answer our close; then the socket is cancelled.
asio::awaitable<void> write_obs_socket(std::shared_ptr<ObsClient> client, std::shared_ptr<Ws> ws,
                                       std::shared_ptr<ObsOutbox> outbox, std::shared_ptr<StrandTimer> bell,
                                       std::shared_ptr<Line> line)
{
    for (;;) {
        auto message = outbox->pop();
        if (!message) {
            if (outbox->is_closed()) {
                co_return;
            }
            bell->timer.expires_at(SteadyClock::time_point::max());
            co_await bell->timer.async_wait(use_tuple);
            continue;
        }
        if (message->close) {
            StepLimit limit(*client, ws, [line, weak = std::weak_ptr<Ws>(ws)] {
                if (auto w = weak.lock()) {
                    give_up(*line, *w);
                }
            });
            limit.arm(OBS_HANDSHAKE_TIMEOUT);
            co_await ws->async_close(websocket::close_code::none, use_tuple);
            co_return;
        }
        if (message->ping) {
            auto [ec] = co_await ws->async_ping({}, use_tuple);
            if (ec) {
                co_return;
            }
            continue;
        }
        auto [ec, n] = co_await ws->async_write(asio::buffer(message->text), use_tuple);
        if (ec) {
            co_return;
        }
    }
}

std::optional<json> parse_object(const beast::flat_buffer& buffer, std::string* error = nullptr)
{
    auto data = buffer.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    try {
        auto value = json::parse(text);
        if (!value.is_object()) {
            if (error) {
                *error = "not a JSON object";
            }
            return std::nullopt;
        }
        return value;
    } catch (const json::exception& e) {
        if (error) {
            *error = e.what();
        }
        return std::nullopt;
    }
}

asio::awaitable<std::optional<tcp::resolver::results_type>> resolve(TimerSource& timers, const ObsConfig& config,
                                                                    Outcome& failure)
{
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    std::string port = std::to_string(config.port);
    auto resolved = resolver.async_resolve(config.host, port, use_tuple);
    auto expiry = timers.wait_until(timers.now() + OBS_HANDSHAKE_TIMEOUT);
    auto got = co_await (std::move(resolved) || std::move(expiry));
    if (got.index() == 1) {
        failure = timed_out();
        co_return std::nullopt;
    }
    auto [ec, results] = std::get<0>(std::move(got));
    if (ec) {
        failure = socket_failed(ec);
        co_return std::nullopt;
    }
    co_return results;
}

// One identified connection, from Identified to its end.
asio::awaitable<Outcome> serve_connection(const std::shared_ptr<ObsClient>& client, std::shared_ptr<Ws> ws,
                                          const json& hello)
{
    auto ex = co_await asio::this_coro::executor;
    auto outbox = std::make_shared<ObsOutbox>();
    auto bell = std::make_shared<StrandTimer>(ex);
    outbox->set_doorbell(StrandTimer::ringer(bell));
    client->install_writer(outbox);

    auto version = json_text(json_member(hello, "d"), "obsWebSocketVersion");
    client->update_state([&](ObsState& s) {
        s.obs_version = version;
        s.connected_since = unix_now();
    });
    if (client->meter_listeners.load() > 0) {
        client->reidentify();
    }

    // From here on the connection watches the line on the client's timers:
    // it pings when OBS has been silent for half the idle time and gives up
    // after the whole of it (`watch_line`), and it never waits longer than
    // the handshake limit for OBS's reply to our close (the writer), nor for
    // OBS to hang up after it sent a close. Anything read counts as a word
    // from OBS, control frames included.
    auto timers = client->options().timers;
    auto line = std::make_shared<Line>(timers->now());
    beast::get_lowest_layer(*ws).expires_never();
    StepLimit hang_up(*client, ws, [line, weak = std::weak_ptr<Ws>(ws)] {
        if (auto w = weak.lock()) {
            give_up(*line, *w);
        }
    });
    ws->control_callback([line, timers, &hang_up](websocket::frame_type kind, beast::string_view) {
        line->heard = timers->now();
        if (kind == websocket::frame_type::close) {
            hang_up.arm(OBS_HANDSHAKE_TIMEOUT);
        }
    });

    auto writer_stop = std::make_shared<asio::cancellation_signal>();
    auto stats_stop = std::make_shared<asio::cancellation_signal>();
    auto line_stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, write_obs_socket(client, ws, outbox, bell, line),
                   asio::bind_cancellation_slot(writer_stop->slot(), [writer_stop](std::exception_ptr) {}));
    asio::co_spawn(ex, poll_obs_stats(client),
                   asio::bind_cancellation_slot(stats_stop->slot(), [stats_stop](std::exception_ptr) {}));
    asio::co_spawn(ex, watch_line(timers, line, ws, outbox),
                   asio::bind_cancellation_slot(line_stop->slot(), [line_stop](std::exception_ptr) {}));

    Outcome outcome{Outcome::Kind::Closed, std::string(obs_text::LOST), false};
    beast::flat_buffer buffer;
    for (;;) {
        // One message, read piece by piece so that a long one keeps the line
        // heard while it arrives. (No structured binding here: g++ 12
        // miscompiles one awaited inside this loop.)
        buffer.clear();
        beast::error_code ec;
        for (;;) {
            auto got = co_await ws->async_read_some(buffer, 0, use_tuple);
            ec = std::get<0>(got);
            if (ec) {
                break;
            }
            line->heard = timers->now();
            if (ws->is_message_done()) {
                break;
            }
        }
        if (ec) {
            if (ec == websocket::error::message_too_big) {
                outcome.text = "Lost the connection to OBS: it sent a message too large to read. Reconnecting…";
            } else if (line->gave_up) {
                outcome.text = "Lost the connection to OBS: it stopped answering. Reconnecting…";
            }
            log_info("obs",
                     "connection ended: " + (line->gave_up ? std::string("OBS stopped answering") : ec.message()));
            break;
        }
        if (!ws->got_text()) {
            continue;
        }
        std::string error;
        auto message = parse_object(buffer, &error);
        if (!message) {
            // Something that isn't obs-websocket speaks on this port, or OBS is
            // broken: start over rather than guess.
            log_warn("obs", "unreadable message from OBS: " + error);
            outcome.text = "Lost the connection to OBS: it sent a message that isn't JSON. Reconnecting…";
            break;
        }
        auto op = json_member(*message, "op");
        auto d = json_member(*message, "d");
        if (op == obs_op::EVENT) {
            if (json_text(d, "eventType") == "ExitStarted") {
                outcome.exiting = true;
            }
            handle_obs_event(client, d, ex);
        } else if (op == obs_op::REQUEST_RESPONSE) {
            auto id = json_text(d, "requestId");
            auto status = json_member(d, "requestStatus");
            ObsReply reply = json_member(d, "responseData");
            if (!(status.is_object() && status.contains("result") && status["result"] == true)) {
                auto comment = json_member(status, "comment");
                auto why = comment.is_string() ? comment.get<std::string>() : std::string("request failed");
                reply = fail(obs_refused(std::move(why)));
            }
            client->complete_request(id, std::move(reply));
        }
    }

    ws->control_callback();  // it refers to `hang_up`, which ends with this function
    line_stop->emit(asio::cancellation_type::terminal);
    stats_stop->emit(asio::cancellation_type::terminal);
    writer_stop->emit(asio::cancellation_type::terminal);
    client->remove_writer(outbox);
    client->fail_requests(obs_text::CONNECTION_CLOSED);
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).close();
    co_return outcome;
}

// One attempt: connect, Hello, Identify, Identified, then the connection.
// Each step has the handshake limit, counted on the client's timers.
asio::awaitable<Outcome> attempt(const std::shared_ptr<ObsClient>& client, const ObsConfig& config)
{
    auto ex = co_await asio::this_coro::executor;

    Outcome failure;
    auto endpoints = co_await resolve(client->timers(), config, failure);
    if (!endpoints) {
        co_return failure;
    }

    auto ws = std::make_shared<Ws>(ex);
    auto& stream = beast::get_lowest_layer(*ws);
    StepLimit limit(*client, ws);
    limit.arm(OBS_HANDSHAKE_TIMEOUT);
    {
        auto [ec, endpoint] = co_await stream.async_connect(*endpoints, use_tuple);
        if (limit.expired()) {
            co_return timed_out();
        }
        if (ec) {
            co_return socket_failed(ec);
        }
    }
    ws->read_message_max(client->options().message_max_bytes);
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
    }));
    limit.arm(OBS_HANDSHAKE_TIMEOUT);
    {
        auto host = config.host + ":" + std::to_string(config.port);
        auto [ec] = co_await ws->async_handshake(host, "/", use_tuple);
        if (limit.expired()) {
            co_return timed_out();
        }
        if (ec) {
            co_return socket_failed(ec);
        }
    }

    beast::flat_buffer buffer;
    limit.arm(OBS_HANDSHAKE_TIMEOUT);
    {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        if (ec || !ws->got_text()) {
            co_return failed(std::string(obs_text::NO_GREETING));
        }
    }
    json hello;
    {
        auto data = buffer.data();
        try {
            hello = json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
        } catch (const json::exception& e) {
            co_return failed(e.what());
        }
    }
    auto hello_data = json_member(hello, "d");
    if (!hello_data.is_object()) {
        hello_data = json::object();
    }

    std::string password;
    if (hello_data.contains("authentication")) {
        password = client->password();
        if (password.empty()) {
            co_return Outcome{Outcome::Kind::AuthFailed, {}, false};
        }
    }
    ws->text(true);
    {
        // The message holds only the answer to the challenge, never the password.
        auto identify = obs_identify_message(hello_data, password).dump();
        limit.arm(OBS_HANDSHAKE_TIMEOUT);
        auto [ec, n] = co_await ws->async_write(asio::buffer(identify), use_tuple);
        if (limit.expired()) {
            co_return timed_out();
        }
        if (ec) {
            co_return socket_failed(ec);
        }
    }

    buffer.clear();
    limit.arm(OBS_HANDSHAKE_TIMEOUT);
    {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        if (ec == websocket::error::closed && ws->reason().code == OBS_CLOSE_AUTHENTICATION_FAILED) {
            co_return Outcome{Outcome::Kind::AuthFailed, {}, false};
        }
        if (ec == websocket::error::closed) {
            co_return failed("OBS closed the connection while identifying us (code " +
                             std::to_string(ws->reason().code) + ")");
        }
        if (limit.expired()) {
            co_return timed_out("timed out waiting for OBS to accept us");
        }
        if (ec) {
            co_return socket_failed(ec);
        }
        auto identified = ws->got_text() ? parse_object(buffer) : std::nullopt;
        if (!identified || json_member(*identified, "op") != obs_op::IDENTIFIED) {
            co_return failed("OBS answered our identification with something else");
        }
    }
    limit.disarm();

    co_return co_await serve_connection(client, ws, hello);
}

asio::awaitable<void> connection_loop(std::shared_ptr<ObsClient> client)
{
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<StrandTimer>(ex);
    client->set_wake_hook(StrandTimer::ringer(waiter));
    auto& timers = client->timers();

    int backoff = 1;
    for (;;) {
        auto config = client->config();
        if (!config.auto_connect) {
            client->set_status("disconnected", obs_text::AUTO_CONNECT_OFF);
            co_await wait_for_wake(*client, *waiter, std::nullopt);
            config = client->config();
        }
        client->set_status(client->status() == "disconnected" ? "connecting" : "reconnecting", obs_text::CONNECTING);

        auto outcome = co_await attempt(client, config);
        switch (outcome.kind) {
        case Outcome::Kind::AuthFailed:
            // Trying the same password again cannot help: wait for the user.
            client->set_status("auth_failed", obs_text::AUTH_FAILED);
            co_await wait_for_wake(*client, *waiter, std::nullopt);
            continue;
        case Outcome::Kind::Closed:
            if (outcome.exiting) {
                client->set_status("stopped", obs_text::STOPPED);
                backoff = 2;
            } else {
                backoff = 1;
                client->set_status("reconnecting", outcome.text);
            }
            break;
        case Outcome::Kind::Failed:
            log_info("obs", "connection attempt failed: " + outcome.text);
            client->set_status("reconnecting", obs_failure_sentence(outcome.failure, outcome.text));
            break;
        }

        if (client->options().on_backoff) {
            client->options().on_backoff(backoff);
        }
        bool woke = co_await wait_for_wake(*client, *waiter, timers.now() + OBS_BACKOFF_UNIT * backoff);
        backoff = woke ? 2 : std::min(backoff * 2, BACKOFF_MAX);
    }
}

}  // namespace

asio::awaitable<void> run_obs_connection(std::shared_ptr<ObsClient> client)
{
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto loop = connection_loop(std::move(client));
    co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
}

void start_obs_connection_task(Runtime& runtime, std::shared_ptr<ObsClient> client)
{
    runtime.spawn(run_obs_connection(std::move(client)));
}

}  // namespace vantore
