#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantore {

using json = nlohmann::json;

// One event of the bus.
struct CoreEvent {
    std::string kind;  // dotted lower case, e.g. "obs.stream.started"
    json data;
    double ts = 0.0;  // Unix seconds with fraction at publishing
};

using EventPtr = std::shared_ptr<const CoreEvent>;

// The receiver fell behind: `missed` events were overwritten before it read
// them; its next receive yields the oldest event still held.
struct Lagged {
    std::uint64_t missed = 0;
};

// Every sending side is gone and nothing is left to read.
struct Closed {};

// A receive that waited as long as it was allowed to and found nothing.
struct TimedOut {};

using Received = std::variant<EventPtr, Lagged, Closed, TimedOut>;

namespace detail {
struct BusState;
struct Reader;
}  // namespace detail

class EventReceiver;

// Broadcast channel of CoreEvent with a fixed ring of slots: every subscriber
// sees every event of the kinds it listens to published after it subscribed,
// in one total order; a slow subscriber loses the oldest events; an event
// that no subscriber listens to is dropped. A subscriber is woken only for
// the kinds it listens to. A sender is a handle that keeps the channel open.
class EventBus {
public:
    static constexpr std::size_t CAPACITY = 1024;

    // A new channel with its first sending side.
    static EventBus create(std::size_t capacity = CAPACITY);

    EventBus(const EventBus& other);
    EventBus& operator=(const EventBus& other);
    EventBus(EventBus&& other) noexcept;
    EventBus& operator=(EventBus&& other) noexcept;
    ~EventBus();

    // Stamps the time and sends the event to every current subscriber.
    // Never fails and never waits for a subscriber.
    void publish(std::string_view kind, json data) const;
    void publish_at(std::string_view kind, json data, double ts) const;

    // A subscriber to every kind.
    EventReceiver subscribe() const;
    // A subscriber to these kinds only (exact names); the others never wake
    // it nor count against it when it falls behind.
    EventReceiver subscribe(std::vector<std::string> kinds) const;

    std::size_t subscriber_count() const;

    // Wakes every receiver waiting in recv_until so that it looks at its stop
    // flag again. Holds the channel without keeping it open; after the
    // channel is gone it does nothing. Any thread.
    std::function<void()> waker() const;

private:
    explicit EventBus(std::shared_ptr<detail::BusState> state);
    void drop();
    std::shared_ptr<detail::BusState> m_state;
};

// Convenience for the usual call: stamps the event with unix_now().
void publish_event(const EventBus& bus, std::string_view kind, json data);

// One subscriber's read position. Not shared between threads.
class EventReceiver {
public:
    EventReceiver(EventReceiver&& other) noexcept;
    EventReceiver& operator=(EventReceiver&& other) noexcept;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();

    // Waits until there is something to yield.
    Received recv();
    // Waits at most `timeout`; yields TimedOut when nothing came.
    Received recv_for(std::chrono::milliseconds timeout);
    // Waits until there is something to yield or `stop` is set; a set stop
    // yields TimedOut when nothing is there. Whoever sets `stop` then calls
    // the bus's waker(), so the wait needs no time-out.
    Received recv_until(const std::atomic<bool>& stop);
    // Never waits.
    Received try_recv();

    // Changes the kinds it listens to, for events published from now on;
    // events already waiting are still read. Any thread, while the receiver
    // lives (the one call that may come from another thread).
    void listen_to(std::vector<std::string> kinds);
    void listen_to_all();

private:
    friend class EventBus;
    EventReceiver(std::shared_ptr<detail::BusState> state, std::unique_ptr<detail::Reader> reader, std::uint64_t next);
    Received take_locked();
    void release();

    std::shared_ptr<detail::BusState> m_state;
    std::unique_ptr<detail::Reader> m_reader;
    std::uint64_t m_next = 0;
};

}  // namespace vantore
