#include "core/event_bus.h"

#include <algorithm>

#include "core/clock.h"
#include "core/result.h"

namespace vantore {

namespace detail {

// One subscriber as the channel sees it: what it listens to and how to wake
// it. Guarded by the channel's mutex.
struct Reader {
    bool all = true;
    std::vector<std::string> kinds;  // sorted; used when !all
    // Shared, so that a publisher can wake it after letting go of the lock
    // even if the receiver is gone by then.
    std::shared_ptr<std::condition_variable> ready = std::make_shared<std::condition_variable>();
    bool waiting = false;  // asleep on `ready`
    std::uint64_t owed = 0;  // events placed for it and not read yet

    bool wants(std::string_view kind) const
    {
        return all || std::binary_search(kinds.begin(), kinds.end(), kind, std::less<>());
    }

    void set(std::vector<std::string> wanted)
    {
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        kinds = std::move(wanted);
        all = false;
    }
};

struct Slot {
    EventPtr event;
    std::vector<const Reader*> readers;  // subscribers that still have to read it

    bool owes(const Reader* reader) const { return std::find(readers.begin(), readers.end(), reader) != readers.end(); }

    // Takes `reader`'s claim away; the payload goes with the last one.
    void settle(const Reader* reader)
    {
        readers.erase(std::find(readers.begin(), readers.end(), reader));
        if (readers.empty()) {
            event.reset();
        }
    }
};

// One mutex guards the ring: publishing holds it only to place the event and
// wake the readers that listen to it, receiving only to take a reference to
// it, never while anyone waits.
struct BusState {
    explicit BusState(std::size_t cap) : capacity(cap), slots(cap) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::vector<Slot> slots;
    std::uint64_t tail = 0;  // position of the next event
    std::vector<Reader*> readers;
    std::size_t senders = 0;

    std::uint64_t oldest_held() const { return tail > capacity ? tail - capacity : 0; }

    bool anyone_wants(std::string_view kind) const
    {
        return std::any_of(readers.begin(), readers.end(), [&](const Reader* r) { return r->wants(kind); });
    }

    void wake_all()
    {
        for (Reader* r : readers) {
            if (r->waiting) {
                r->ready->notify_one();
            }
        }
    }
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
    {
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) {
            m_state->wake_all();
        }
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
    std::unique_lock lock(s.mutex);
    if (!s.anyone_wants(kind)) {
        return;
    }
    lock.unlock();
    // Build the event outside the lock; who listens is decided below, since
    // subscribers may have come or gone in between.
    auto event = std::make_shared<const CoreEvent>(CoreEvent{std::string(kind), std::move(data), ts});
    lock.lock();
    if (!s.anyone_wants(kind)) {
        return;
    }
    auto& slot = s.slots[s.tail % s.capacity];
    // An overwritten event still owed to a slow reader: that reader finds
    // out through its count when it reads again.
    slot.readers.clear();
    // Readers that are busy pick the event up on their next receive; only
    // sleeping ones that listen to it need waking. They are woken once the
    // lock is free, so that they don't wake only to wait for it.
    thread_local std::vector<std::shared_ptr<std::condition_variable>> to_wake;
    for (detail::Reader* r : s.readers) {
        if (r->wants(kind)) {
            slot.readers.push_back(r);
            ++r->owed;
            if (r->waiting) {
                to_wake.push_back(r->ready);
            }
        }
    }
    slot.event = std::move(event);
    ++s.tail;
    lock.unlock();
    for (const auto& ready : to_wake) {
        ready->notify_one();
    }
    to_wake.clear();
}

EventReceiver EventBus::subscribe() const
{
    auto reader = std::make_unique<detail::Reader>();
    std::lock_guard lock(m_state->mutex);
    m_state->readers.push_back(reader.get());
    return EventReceiver(m_state, std::move(reader), m_state->tail);
}

EventReceiver EventBus::subscribe(std::vector<std::string> kinds) const
{
    auto reader = std::make_unique<detail::Reader>();
    reader->set(std::move(kinds));
    std::lock_guard lock(m_state->mutex);
    m_state->readers.push_back(reader.get());
    return EventReceiver(m_state, std::move(reader), m_state->tail);
}

std::size_t EventBus::subscriber_count() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->readers.size();
}

std::function<void()> EventBus::waker() const
{
    return [weak = std::weak_ptr<detail::BusState>(m_state)] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->wake_all();
        }
    };
}

void publish_event(const EventBus& bus, std::string_view kind, json data)
{
    bus.publish(kind, std::move(data));
}

EventReceiver::EventReceiver(std::shared_ptr<detail::BusState> state, std::unique_ptr<detail::Reader> reader,
                             std::uint64_t next)
    : m_state(std::move(state)), m_reader(std::move(reader)), m_next(next)
{}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept
    : m_state(std::move(other.m_state)), m_reader(std::move(other.m_reader)), m_next(other.m_next)
{}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
        m_reader = std::move(other.m_reader);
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
    {
        std::lock_guard lock(s.mutex);
        // Give back this receiver's claim on every event it has not read, so
        // the slots free their payloads as soon as the others are done.
        for (auto pos = std::max(m_next, s.oldest_held()); pos < s.tail; ++pos) {
            auto& slot = s.slots[pos % s.capacity];
            if (slot.owes(m_reader.get())) {
                slot.settle(m_reader.get());
            }
        }
        s.readers.erase(std::find(s.readers.begin(), s.readers.end(), m_reader.get()));
    }
    m_reader.reset();
    m_state.reset();
}

Received EventReceiver::take_locked()
{
    auto& s = *m_state;
    detail::Reader* me = m_reader.get();
    auto oldest = s.oldest_held();
    if (m_next < oldest) {
        // Events of other kinds that were overwritten are no loss to this
        // reader: only its own missed ones count.
        std::uint64_t still_held = 0;
        for (auto pos = oldest; pos < s.tail; ++pos) {
            still_held += s.slots[pos % s.capacity].owes(me) ? 1 : 0;
        }
        std::uint64_t missed = me->owed - still_held;
        m_next = oldest;
        me->owed = still_held;
        if (missed > 0) {
            return Lagged{missed};
        }
    }
    for (; m_next < s.tail; ++m_next) {
        auto& slot = s.slots[m_next % s.capacity];
        if (!slot.owes(me)) {
            continue;
        }
        EventPtr event = slot.event;
        slot.settle(me);
        --me->owed;
        ++m_next;
        return event;
    }
    if (s.senders == 0) {
        return Closed{};
    }
    return TimedOut{};
}

namespace {

// Whether a receive has something to yield without waiting.
bool has_news(const detail::BusState& s, const detail::Reader& me, std::uint64_t next)
{
    return me.owed > 0 || next < s.oldest_held() || s.senders == 0;
}

}  // namespace

Received EventReceiver::recv()
{
    VANTORE_ASSERT(m_state != nullptr, "receive on a moved-from receiver");
    auto& s = *m_state;
    auto& me = *m_reader;
    std::unique_lock lock(s.mutex);
    if (!has_news(s, me, m_next)) {
        me.waiting = true;
        me.ready->wait(lock, [&] { return has_news(s, me, m_next); });
        me.waiting = false;
    }
    return take_locked();
}

Received EventReceiver::recv_for(std::chrono::milliseconds timeout)
{
    VANTORE_ASSERT(m_state != nullptr, "receive on a moved-from receiver");
    auto& s = *m_state;
    auto& me = *m_reader;
    std::unique_lock lock(s.mutex);
    if (!has_news(s, me, m_next)) {
        me.waiting = true;
        me.ready->wait_for(lock, timeout, [&] { return has_news(s, me, m_next); });
        me.waiting = false;
    }
    return take_locked();
}

Received EventReceiver::recv_until(const std::atomic<bool>& stop)
{
    VANTORE_ASSERT(m_state != nullptr, "receive on a moved-from receiver");
    auto& s = *m_state;
    auto& me = *m_reader;
    std::unique_lock lock(s.mutex);
    if (!has_news(s, me, m_next) && !stop.load()) {
        me.waiting = true;
        me.ready->wait(lock, [&] { return has_news(s, me, m_next) || stop.load(); });
        me.waiting = false;
    }
    return take_locked();
}

Received EventReceiver::try_recv()
{
    VANTORE_ASSERT(m_state != nullptr, "receive on a moved-from receiver");
    std::lock_guard lock(m_state->mutex);
    return take_locked();
}

void EventReceiver::listen_to(std::vector<std::string> kinds)
{
    VANTORE_ASSERT(m_state != nullptr, "listen_to on a moved-from receiver");
    std::lock_guard lock(m_state->mutex);
    m_reader->set(std::move(kinds));
}

void EventReceiver::listen_to_all()
{
    VANTORE_ASSERT(m_state != nullptr, "listen_to_all on a moved-from receiver");
    std::lock_guard lock(m_state->mutex);
    m_reader->all = true;
    m_reader->kinds.clear();
}

}  // namespace vantore
