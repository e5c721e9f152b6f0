/*
 * Carries requests from the program's tasks to OBS, and brings answers, stream events and status
 * back, without touching the socket itself. A request registers a slot under its id, queues its
 * text in the current outbox and waits on the slot; the connection's writer pops the text, and its
 * reader hands the response to complete_request. install_writer opens this path, and at a
 * connection's end remove_writer must run before fail_requests. Each group of shared data has its
 * own mutex, and none is held across a co_await.
 */
#include "obs/obs_client.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "obs/obs_protocol.h"

namespace vantore {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// The one-shot reply of one request. A concurrent channel, because the
// response is delivered from the connection's strand while the request waits
// on whatever executor its caller runs on.
struct ObsReplySlot {
    explicit ObsReplySlot(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    // Room for one reply, so an answer that comes before the request has begun to receive is kept.
    asio::experimental::concurrent_channel<void(boost::system::error_code, ObsReply)> channel;

    void complete(ObsReply reply) { channel.try_send(boost::system::error_code(), std::move(reply)); }
};

// Rung once when a stream state event comes.
struct ObsStreamWaitSlot {
    explicit ObsStreamWaitSlot(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Error obs_not_connected(std::string reason)
{
    return Error::coded(std::string(OBS_NOT_CONNECTED), "OBS isn't connected. " + reason, reason);
}

Error obs_no_answer()
{
    return Error::coded(std::string(OBS_NO_ANSWER), "OBS didn't answer in time");
}

Error obs_refused(std::string comment)
{
    return Error::coded(std::string(OBS_REFUSED), "OBS refused: " + comment, comment);
}

json ObsState::to_json() const
{
    json out = json::object();
    out["status"] = status;
    out["detail"] = detail;
    out["obs_version"] = obs_version;
    out["current_scene"] = current_scene;
    out["preview_scene"] = preview_scene;
    out["studio_mode"] = studio_mode;
    out["scenes"] = scenes;
    out["streaming"] = streaming;
    out["stream_state"] = stream_state;
    out["recording"] = recording;
    out["record_paused"] = record_paused;
    out["record_path"] = record_path;
    out["transition"] = transition;
    out["transition_ms"] = transition_ms;
    out["transitions"] = transitions;
    out["inputs"] = inputs;
    out["special"] = special;
    out["stream_stats"] = stream_stats;
    out["stats"] = stats;
    // The default 0.0 is finite, so a client that has never connected gives 0.0 here, not null.
    out["connected_since"] = std::isfinite(connected_since) ? json(connected_since) : json(nullptr);
    return out;
}

// The bell is copied under the lock and rung after it is released, so a bell that calls back into
// the outbox can't deadlock. A message pushed before a bell is set still waits in the queue.
bool ObsOutbox::push(Message message)
{
    std::function<void()> ring;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return false;
        }
        m_queue.push_back(std::move(message));
        ring = m_ring;
    }
    if (ring) {
        ring();
    }
    return true;
}

// Doesn't look at m_closed: messages queued before close() can still be taken. An empty result may
// mean a pause or the end, so the writer asks is_closed() next.
std::optional<ObsOutbox::Message> ObsOutbox::pop()
{
    std::lock_guard lock(m_mutex);
    if (m_queue.empty()) {
        return std::nullopt;
    }
    auto message = std::move(m_queue.front());
    m_queue.pop_front();
    return message;
}

void ObsOutbox::close()
{
    std::function<void()> ring;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        ring = m_ring;
    }
    if (ring) {
        ring();
    }
}

bool ObsOutbox::is_closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void ObsOutbox::set_doorbell(std::function<void()> ring)
{
    std::lock_guard lock(m_mutex);
    m_ring = std::move(ring);
}

ObsClient::ObsClient(EventBus events, ObsConfig config, std::string password, ObsClientOptions options)
    : m_events(std::move(events)), m_config(std::move(config)), m_password(std::move(password)),
      m_options(std::move(options))
{}

ObsClient::~ObsClient() = default;

ObsState ObsClient::state_snapshot() const
{
    std::lock_guard lock(m_state_mutex);
    return m_state;
}

std::string ObsClient::status() const
{
    std::lock_guard lock(m_state_mutex);
    return m_state.status;
}

ObsConfig ObsClient::config() const
{
    std::lock_guard lock(m_config_mutex);
    return m_config;
}

// Only stores the settings. A running connection keeps the copy it started with, and the
// connection loop reads the new one before its next attempt.
void ObsClient::set_config(ObsConfig config)
{
    std::lock_guard lock(m_config_mutex);
    m_config = std::move(config);
}

void ObsClient::set_password(std::string password)
{
    std::lock_guard lock(m_password_mutex);
    m_password = std::move(password);
}

std::string ObsClient::password() const
{
    std::lock_guard lock(m_password_mutex);
    return m_password;
}

asio::awaitable<ObsReply> ObsClient::request(const char* request_type)
{
    // The coroutine starts only when awaited and reads the pointer then, so the text must live
    // until that moment; a string literal does.
    std::string type = request_type;
    json none = json::object();
    co_return co_await request(std::move(type), std::move(none));
}

asio::awaitable<ObsReply> ObsClient::request(std::string request_type, json request_data)
{
    std::shared_ptr<ObsOutbox> writer;
    {
        std::lock_guard lock(m_writer_mutex);
        writer = m_writer;
    }
    if (!writer) {
        std::string detail;
        {
            std::lock_guard lock(m_state_mutex);
            detail = m_state.detail;
        }
        // Between a closed connection and the status catching up, the state
        // may still say "Connected to OBS": never beside "isn't connected".
        if (detail == obs_text::CONNECTED) {
            detail = std::string(obs_text::CONNECTION_CLOSED);
        }
        co_return fail(obs_not_connected(detail));
    }

    // Ids run "c1", "c2" and so on. A request turned away above for want of a writer takes no
    // number, so requests_sent() doesn't count it.
    auto id = "c" + std::to_string(m_next_request_id.fetch_add(1));
    auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<ObsReplySlot>(executor);
    {
        // Registered before the push: once the text is queued, the response can come on another
        // thread at once, and it would find no waiter.
        std::lock_guard lock(m_waiters_mutex);
        m_waiters[id] = slot;
    }
    // Whatever way this ends (answer, time-out, the caller being cancelled),
    // the waiter goes with it.
    struct Forget {
        ObsClient* client;
        // Refers to the local id declared earlier. Locals are destroyed in reverse order, so the
        // string is still there when this guard runs.
        const std::string& id;
        ~Forget() { client->forget_request(id); }
    } forget{this, id};

    json message = {
        {"op", obs_op::REQUEST},
        {"d", {{"requestType", request_type}, {"requestId", id}, {"requestData", std::move(request_data)}}}};
    // Invalid UTF-8 in the request data becomes replacement characters; by default dump would
    // throw instead.
    auto text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!writer->push({false, std::move(text)})) {
        co_return fail(obs_not_connected(std::string(obs_text::CONNECTION_CLOSED)));
    }

    const bool screenshot = request_type == "GetSourceScreenshot" || request_type == "SaveSourceScreenshot";
    auto& timers = *m_options.timers;
    // The clock starts once the text is queued, so time spent waiting in the outbox counts too: 5
    // s for "GetStats", 60 s for a screenshot.
    auto deadline = timers.now() + (screenshot ? OBS_SCREENSHOT_TIMEOUT : OBS_REQUEST_TIMEOUT);
    auto answer = slot->channel.async_receive(asio::use_awaitable);
    auto expiry = timers.wait_until(deadline);
    // Whichever ends first cancels the other. Index 0 is the reply, which may itself be an error
    // from OBS or from fail_requests.
    auto got = co_await (std::move(answer) || std::move(expiry));
    if (got.index() == 0) {
        co_return std::get<0>(std::move(got));
    }
    co_return fail(obs_no_answer());
}

void ObsClient::forget_request(const std::string& request_id)
{
    std::lock_guard lock(m_waiters_mutex);
    m_waiters.erase(request_id);
}

bool ObsClient::complete_request(const std::string& request_id, ObsReply reply)
{
    // Answered and dropped under the lock: the waiting request holds the other
    // reference to its slot, so the slot's channel is only ever destroyed by
    // that request, never here after the request's io_context is gone. The
    // answer is posted to the request's executor, never run inline.
    std::lock_guard lock(m_waiters_mutex);
    auto it = m_waiters.find(request_id);
    if (it == m_waiters.end()) {
        // Also the end of a response that comes after its request timed out: the waiter has gone,
        // so the answer is dropped.
        return false;
    }
    it->second->complete(std::move(reply));
    m_waiters.erase(it);
    return true;
}

// Called after remove_writer has closed the outbox. A request whose push succeeded before that is
// already in the map and is failed here; one that pushes later gets false and fails by itself. In
// the other order, a request queued in between would wait out its whole time limit.
void ObsClient::fail_requests(std::string_view text)
{
    std::lock_guard lock(m_waiters_mutex);
    for (auto& [id, slot] : m_waiters) {
        slot->complete(fail(obs_not_connected(std::string(text))));
    }
    m_waiters.clear();
}

void ObsClient::set_status(std::string_view status, std::string_view detail)
{
    bool changed = false;
    bool reworded = false;
    {
        std::lock_guard lock(m_state_mutex);
        changed = m_state.status != status;
        reworded = m_state.detail != detail;
        m_state.status = std::string(status);
        m_state.detail = std::string(detail);
        // Cleared in the same locked step as the status, so no snapshot shows the new status with
        // the old flags.
        if (status != "connected") {
            m_state.streaming = false;
            m_state.recording = false;
        }
    }
    if (!changed && !reworded) {
        return;
    }
    // A new sentence under the same status is told as well, so that what the
    // page shows never lags behind why the connection waits.
    log_info("obs", std::string("status ") + std::string(status) + ": " + std::string(detail));
    json data = {{"status", status}, {"detail", detail}};
    m_events.publish("obs.status", data);
    // Going from "reconnecting" with one sentence to "reconnecting" with another ends here, with
    // only obs.status published.
    if (!changed) {
        return;
    }
    if (status == "connected") {
        m_events.publish("obs.connected", json::object());
    } else if (status == "auth_failed" || status == "reconnecting" || status == "disconnected") {
        m_events.publish("obs.disconnected", data);
    }
}

std::uint64_t ObsClient::stream_changes() const
{
    std::lock_guard lock(m_stream_mutex);
    return m_stream_change.number;
}

void ObsClient::note_stream_change(bool active, std::string state)
{
    // Rung and dropped under the lock, as requests are answered: each waiter
    // holds its own slot until it ends.
    std::lock_guard lock(m_stream_mutex);
    m_stream_change.number += 1;
    m_stream_change.active = active;
    m_stream_change.state = std::move(state);
    for (auto& slot : m_stream_waiters) {
        slot->channel.try_send(boost::system::error_code());
    }
    m_stream_waiters.clear();
}

// A change already past the mark is returned at once, even when the deadline has gone by. Take the
// mark before asking OBS for something, or a quick event is missed. With mark 3 and events 4 and 5
// already in, the caller gets 5; event 4 isn't reported separately.
asio::awaitable<std::optional<ObsStreamChange>> ObsClient::stream_change_after(std::uint64_t mark,
                                                                               TimerSource::time_point deadline)
{
    auto executor = co_await asio::this_coro::executor;
    auto& timers = *m_options.timers;
    for (;;) {
        auto slot = std::make_shared<ObsStreamWaitSlot>(executor);
        {
            std::lock_guard lock(m_stream_mutex);
            if (m_stream_change.number > mark) {
                co_return m_stream_change;
            }
            if (timers.now() >= deadline) {
                co_return std::nullopt;
            }
            // Added under the same lock as the check above, so no event can slip in between the
            // check and the wait.
            m_stream_waiters.push_back(slot);
        }
        // However this wait ends, even by its coroutine being destroyed, the
        // slot leaves the list before this frame lets go of it.
        struct Leave {
            ObsClient* client;
            const std::shared_ptr<ObsStreamWaitSlot>& slot;
            ~Leave()
            {
                std::lock_guard lock(client->m_stream_mutex);
                std::erase(client->m_stream_waiters, slot);
            }
        } leave{this, slot};
        auto rung = slot->channel.async_receive(asio::use_awaitable);
        auto expiry = timers.wait_until(deadline);
        auto got = co_await (std::move(rung) || std::move(expiry));
        if (got.index() == 1) {
            // An event may have come just as the time ran out, so the number is checked once more
            // before giving up. After a ring the loop goes round and the check at its top returns
            // the change.
            std::lock_guard lock(m_stream_mutex);
            if (m_stream_change.number > mark) {
                co_return m_stream_change;
            }
            co_return std::nullopt;
        }
    }
}

void ObsClient::close_connection()
{
    std::shared_ptr<ObsOutbox> writer;
    {
        std::lock_guard lock(m_writer_mutex);
        // Taking the writer out at once makes new requests fail as not connected, while messages
        // queued earlier still go out ahead of the close. A second call finds no writer and does
        // nothing.
        writer.swap(m_writer);
    }
    if (writer) {
        writer->push({true, {}});
    }
}

void ObsClient::reidentify()
{
    std::lock_guard lock(m_writer_mutex);
    if (!m_writer) {
        return;
    }
    auto mask = meter_listeners.load() > 0 ? OBS_EVENTS_WITH_METERS : OBS_EVENTS;
    json message = {{"op", obs_op::REIDENTIFY}, {"d", {{"eventSubscriptions", mask}}}};
    // The bell rings here with m_writer_mutex held, so it must not call anything that takes that
    // lock. The connection's bell only posts to its strand.
    m_writer->push({false, message.dump()});
}

void ObsClient::wake()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_wake_mutex);
        // Set before the hook runs, so the woken task finds the wake when it calls take_wake.
        m_wake_pending = true;
        hook = m_wake_hook;
    }
    if (hook) {
        hook();
    }
}

bool ObsClient::take_wake()
{
    std::lock_guard lock(m_wake_mutex);
    bool pending = m_wake_pending;
    m_wake_pending = false;
    return pending;
}

void ObsClient::set_wake_hook(std::function<void()> hook)
{
    std::lock_guard lock(m_wake_mutex);
    m_wake_hook = std::move(hook);
}

void ObsClient::install_writer(std::shared_ptr<ObsOutbox> outbox)
{
    std::lock_guard lock(m_writer_mutex);
    m_writer = std::move(outbox);
}

void ObsClient::remove_writer(const std::shared_ptr<ObsOutbox>& outbox)
{
    {
        std::lock_guard lock(m_writer_mutex);
        // After a close_connection, or once a newer connection has installed its own outbox, the
        // pointers differ and m_writer is left alone. The outbox is closed all the same, so
        // requests still holding a copy get false from push.
        if (m_writer == outbox) {
            m_writer.reset();
        }
    }
    outbox->close();
}

}  // namespace vantore
