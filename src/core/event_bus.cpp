#include "core/event_bus.h"

#include "core/clock.h"
#include "core/result.h"

namespace vantore {

namespace detail {

struct Slot {
    EventPtr event;
    std::size_t remaining = 0;  // subscribers that still have to read it
};

// One mutex guards the ring: publishing holds it only to place the event,
// receiving only to take a reference to it, never while anyone waits.
struct BusState {
    explicit BusState(std::size_t cap) : capacity(cap), slots(cap) {}

    std::mutex mutex;
    std::condition_variable ready;
    const std::size_t capacity;
    std::vector<Slot> slots;
    std::uint64_t tail = 0;  // position of the next event
    std::size_t receivers = 0;
    std::size_t senders = 0;
    std::size_t waiting = 0;  // receivers asleep on `ready`; nobody to wake when 0

    std::uint64_t oldest_held() const { return tail > capacity ? tail - capacity : 0; }
};

}  // namespace detail

EventBus EventBus::create(std::size_t capacity)
{
    VANTORE_ASSERT(capacity > 0, "an event bus needs at least one slot");
    return EventBus(std::make_shared<detail::BusState>(capacity));
}

EventBus::EventBus(std::shared_ptr<detail::BusState> state) : m_state(std::move(state))
{
    std::lock_guard lock(m_state->mutex);
    ++m_state->senders;
}

EventBus::EventBus(const EventBus& other) : EventBus(other.m_state) {}

EventBus& EventBus::operator=(const EventBus& other)
{
    if (this != &other) {
        EventBus copy(other);
        *this = std::move(copy);
    }
    return *this;
}

EventBus::EventBus(EventBus&& other) noexcept : m_state(std::move(other.m_state)) {}

EventBus& EventBus::operator=(EventBus&& other) noexcept
{
    if (this != &other) {
        drop();
        m_state = std::move(other.m_state);
    }
    return *this;
}

EventBus::~EventBus()
{
    drop();
}

void EventBus::drop()
{
    if (!m_state) {
        return;
    }
    bool last = false;
    {
        std::lock_guard lock(m_state->mutex);
        last = --m_state->senders == 0;
    }
    if (last) {
        m_state->ready.notify_all();
    }
    m_state.reset();
}

void EventBus::publish(std::string_view kind, json data) const
{
    publish_at(kind, std::move(data), unix_now());
}

void EventBus::publish_at(std::string_view kind, json data, double ts) const
{
    auto& s = *m_state;
    bool wake = false;
    {
        std::unique_lock lock(s.mutex);
        if (s.receivers == 0) {
            return;
        }
        lock.unlock();
        // Build the event outside the lock; the check above is repeated below
        // because a receiver may have gone in between.
        auto event = std::make_shared<const CoreEvent>(CoreEvent{std::string(kind), std::move(data), ts});
        lock.lock();
        if (s.receivers == 0) {
            return;
        }
        auto& slot = s.slots[s.tail % s.capacity];
        slot.event = std::move(event);
        slot.remaining = s.receivers;
        ++s.tail;
        wake = s.waiting > 0;
    }
    // Readers that are busy pick the event up on their next receive; only
    // sleeping ones need waking.
    if (wake) {
        s.ready.notify_all();
    }
}

EventReceiver EventBus::subscribe() const
{
    std::lock_guard lock(m_state->mutex);
    ++m_state->receivers;
    return EventReceiver(m_state, m_state->tail);
}

std::size_t EventBus::subscriber_count() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->receivers;
}

std::function<void()> EventBus::waker() const
{
    return [weak = std::weak_ptr<detail::BusState>(m_state)] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->ready.notify_all();
        }
    };
}

void publish_event(const EventBus& bus, std::string_view kind, json data)
{
    bus.publish(kind, std::move(data));
}

EventReceiver::EventReceiver(std::shared_ptr<detail::BusState> state, std::uint64_t next)
    : m_state(std::move(state)), m_next(next)
{
}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept
    : m_state(std::move(other.m_state)), m_next(other.m_next)
{
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
        m_next = other.m_next;
    }
    return *this;
}

EventReceiver::~EventReceiver()
{
    release();
}

void EventReceiver::release()
{
    if (!m_state) {
        return;
    }
    auto& s = *m_state;
    std::lock_guard lock(s.mutex);
    // Give back this receiver's claim on every event it has not read, so the
    // slots free their payloads as soon as the others are done.
    for (auto pos = std::max(m_next, s.oldest_held()); pos < s.tail; ++pos) {
        auto& slot = s.slots[pos % s.capacity];
        if (slot.remaining > 0 && --slot.remaining == 0) {
            slot.event.reset();
        }
    }
    --s.receivers;
    m_state.reset();
}

Received EventReceiver::take_locked()
{
    auto& s = *m_state;
    auto oldest = s.oldest_held();
    if (m_next < oldest) {
        Lagged lag{oldest - m_next};
        m_next = oldest;
        return lag;
    }
    if (m_next == s.tail) {
        if (s.senders == 0) {
            return Closed{};
        }
        return TimedOut{};
    }
    auto& slot = s.slots[m_next % s.capacity];
    EventPtr event = slot.event;
    if (--slot.remaining == 0) {
        slot.event.reset();
    }
    ++m_next;
    return event;
}

Received EventReceiver::recv()
{
    VANTORE_ASSERT(m_state != nullptr, "receive on a moved-from receiver");
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (m_next == s.tail && s.senders != 0) {
        ++s.waiting;
        s.ready.wait(lock, [&] { return m_next != s.tail || s.senders == 0; });
        --s.waiting;
    }
    return take_locked();
}

Received EventReceiver::recv_for(std::chrono::milliseconds timeout)
{
    VANTORE_ASSERT(m_state != nullptr, "receive on a moved-from receiver");
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (m_next == s.tail && s.senders != 0) {
        ++s.waiting;
        s.ready.wait_for(lock, timeout, [&] { return m_next != s.tail || s.senders == 0; });
        --s.waiting;
    }
    return take_locked();
}

Received EventReceiver::recv_until(const std::atomic<bool>& stop)
{
    VANTORE_ASSERT(m_state != nullptr, "receive on a moved-from receiver");
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (m_next == s.tail && s.senders != 0 && !stop.load()) {
        ++s.waiting;
        s.ready.wait(lock, [&] { return m_next != s.tail || s.senders == 0 || stop.load(); });
        --s.waiting;
    }
    return take_locked();
}

Received EventReceiver::try_recv()
{
    VANTORE_ASSERT(m_state != nullptr, "receive on a moved-from receiver");
    std::lock_guard lock(m_state->mutex);
    return take_locked();
}

}  // namespace vantore
