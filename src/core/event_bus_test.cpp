#include "core/event_bus.h"

#include <sys/resource.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"

using namespace vantore;
using namespace std::chrono_literals;

namespace {

EventPtr expect_event(Received r)
{
    auto* ev = std::get_if<EventPtr>(&r);
    EXPECT_NE(ev, nullptr) << "expected an event, got variant index " << r.index();
    return ev ? *ev : nullptr;
}

}  // namespace

TEST(EventBus, EverySubscriberSeesEveryEventInOrderAcrossThreads)
{
    auto bus = EventBus::create();
    constexpr int SUBSCRIBERS = 4;
    constexpr int PER_PUBLISHER = 200;
    constexpr int PUBLISHERS = 3;

    std::vector<EventReceiver> receivers;
    for (int i = 0; i < SUBSCRIBERS; ++i) {
        receivers.push_back(bus.subscribe());
    }

    std::vector<std::vector<std::pair<int, int>>> seen(SUBSCRIBERS);
    std::vector<std::thread> readers;
    for (int i = 0; i < SUBSCRIBERS; ++i) {
        readers.emplace_back([&, i] {
            while (seen[i].size() < PUBLISHERS * PER_PUBLISHER) {
                auto r = receivers[i].recv_for(5s);
                auto* ev = std::get_if<EventPtr>(&r);
                if (!ev) {
                    return;  // a lag or time-out fails the checks below
                }
                seen[i].emplace_back((*ev)->data.at("p").get<int>(), (*ev)->data.at("n").get<int>());
            }
        });
    }
    std::vector<std::thread> publishers;
    for (int p = 0; p < PUBLISHERS; ++p) {
        publishers.emplace_back([&, p] {
            for (int n = 0; n < PER_PUBLISHER; ++n) {
                publish_event(bus, "test.tick", json{{"p", p}, {"n", n}});
                if (n % 64 == 0) {
                    std::this_thread::yield();  // let readers keep up so nobody lags
                }
            }
        });
    }
    for (auto& t : publishers) {
        t.join();
    }
    for (auto& t : readers) {
        t.join();
    }

    ASSERT_EQ(seen[0].size(), static_cast<size_t>(PUBLISHERS * PER_PUBLISHER));
    for (int i = 1; i < SUBSCRIBERS; ++i) {
        EXPECT_EQ(seen[i], seen[0]) << "subscriber " << i << " saw another order";
    }
    // Each publisher's own events keep their order inside the total order.
    std::vector<int> last(PUBLISHERS, -1);
    for (auto [p, n] : seen[0]) {
        EXPECT_EQ(n, last[p] + 1);
        last[p] = n;
    }
}

TEST(EventBus, SubscriberSeesOnlyEventsAfterSubscribing)
{
    auto bus = EventBus::create();
    publish_event(bus, "early", json::object());  // nobody listens: dropped
    auto rx = bus.subscribe();
    publish_event(bus, "late", json{{"x", 1}});

    auto ev = expect_event(rx.try_recv());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, "late");
    EXPECT_EQ(ev->data, (json{{"x", 1}}));
    EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.try_recv()));
}

TEST(EventBus, SlowSubscriberIsToldItLaggedAndGoesOnWithOldestHeld)
{
    auto bus = EventBus::create();
    auto slow = bus.subscribe();
    auto fast = bus.subscribe();
    for (int i = 0; i < 1025; ++i) {
        publish_event(bus, "n", json(i));
        // The fast one keeps up and must never see a lag.
        auto ev = expect_event(fast.try_recv());
        ASSERT_TRUE(ev);
        ASSERT_EQ(ev->data.get<int>(), i);
    }

    auto r = slow.try_recv();
    ASSERT_TRUE(std::holds_alternative<Lagged>(r));
    EXPECT_EQ(std::get<Lagged>(r).missed, 1u);
    auto ev = expect_event(slow.try_recv());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data.get<int>(), 1);  // the second event
    for (int i = 2; i < 1025; ++i) {
        ev = expect_event(slow.try_recv());
        ASSERT_TRUE(ev);
        ASSERT_EQ(ev->data.get<int>(), i);
    }
    EXPECT_TRUE(std::holds_alternative<TimedOut>(slow.try_recv()));
}

TEST(EventBus, ClosedWhenEverySenderIsGoneAndNothingLeft)
{
    auto bus = std::make_optional(EventBus::create());
    auto rx = bus->subscribe();
    auto second_sender = *bus;
    publish_event(*bus, "a", json::object());
    bus.reset();
    // One sender is left: still open.
    ASSERT_TRUE(expect_event(rx.try_recv()));
    EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.try_recv()));

    publish_event(second_sender, "b", json::object());
    std::thread dropper([s = std::move(second_sender)]() mutable { auto gone = std::move(s); });
    dropper.join();
    auto ev = expect_event(rx.recv());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, "b");
    EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv()));
}

TEST(EventBus, RecvWakesWhenAnotherThreadPublishes)
{
    auto bus = EventBus::create();
    auto rx = bus.subscribe();
    std::thread publisher([&] {
        std::this_thread::sleep_for(20ms);
        publish_event(bus, "wake", json::object());
    });
    auto ev = expect_event(rx.recv_for(10s));
    publisher.join();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, "wake");
}

TEST(EventBus, DroppedReceiverFreesItsClaimAndCountsDown)
{
    auto bus = EventBus::create();
    auto keep = bus.subscribe();
    std::weak_ptr<const CoreEvent> weak;
    {
        auto gone = bus.subscribe();
        EXPECT_EQ(bus.subscriber_count(), 2u);
        publish_event(bus, "x", json::object());
        auto ev = expect_event(keep.try_recv());
        weak = ev;
    }
    EXPECT_EQ(bus.subscriber_count(), 1u);
    // Both readers are done with the event, so the bus no longer holds it.
    EXPECT_TRUE(weak.expired());
}

TEST(EventBus, StampsUnixSecondsWithFraction)
{
    auto bus = EventBus::create();
    auto rx = bus.subscribe();
    double before = unix_now();
    publish_event(bus, "t", json::object());
    double after = unix_now();
    auto ev = expect_event(rx.try_recv());
    ASSERT_TRUE(ev);
    EXPECT_GE(ev->ts, before);
    EXPECT_LE(ev->ts, after);
    EXPECT_GT(ev->ts, 1.6e9);
}

TEST(Clock, UnixSecondsKeepsFractionAndClampsBefore1970)
{
    using namespace std::chrono;
    system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123'456'700LL))};
    EXPECT_NEAR(unix_seconds(t), 1'700'000'000.1234567, 1e-6);
    system_clock::time_point before_epoch{duration_cast<system_clock::duration>(-seconds(3600))};
    EXPECT_EQ(unix_seconds(before_epoch), 0.0);
}

namespace {

// A receiver sleeping in recv_until yields the next event, and otherwise
// sleeps until its stop flag is set and the bus's waker is called: it never
// wakes on a timer.
TEST(EventBus, RecvUntilSleepsUntilAnEventOrTheStop)
{
    auto bus = EventBus::create();
    auto rx = bus.subscribe();
    std::atomic<bool> stop{false};
    std::atomic<int> events{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (;;) {
            Received got = rx.recv_until(stop);
            if (std::holds_alternative<EventPtr>(got)) {
                ++events;
            } else if (std::holds_alternative<TimedOut>(got) && stop.load()) {
                break;
            }
        }
        done = true;
    });
    bus.publish("a", json::object());
    for (int i = 0; i < 500 && events.load() < 1; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(events.load(), 1);

    // A waker call without the stop changes nothing.
    bus.waker()();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());

    stop = true;
    bus.waker()();
    for (int i = 0; i < 500 && !done.load(); ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(done.load());
    reader.join();

    // With the stop already set nothing waits; a waker outliving its bus does nothing.
    EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.recv_until(stop)));
    auto wake = EventBus::create().waker();
    wake();
}

}  // namespace

namespace {

// Times the calling thread went to sleep of its own accord so far.
long voluntary_switches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

std::vector<std::string> kinds_of(EventReceiver& rx)
{
    std::vector<std::string> out;
    for (;;) {
        Received got = rx.try_recv();
        if (auto* ev = std::get_if<EventPtr>(&got)) {
            out.push_back((*ev)->kind);
        } else if (auto* lag = std::get_if<Lagged>(&got)) {
            out.push_back("lagged " + std::to_string(lag->missed));
        } else {
            return out;
        }
    }
}

}  // namespace

// A subscriber to some kinds sleeps through every other kind: it is not woken
// at all (counted by the kernel's tally of the thread's sleeps), and wakes for
// its own kind.
TEST(EventBus, SubscriberIsNotWokenByKindsItDoesNotListenTo)
{
    auto bus = EventBus::create();
    auto everything = bus.subscribe();  // keeps the other kind published
    auto rx = bus.subscribe({"obs.stream.started"});
    std::atomic<bool> asleep{false};
    long slept = 0;
    EventPtr got;
    std::thread reader([&] {
        long before = voluntary_switches();
        asleep = true;
        Received r = rx.recv_for(30s);
        slept = voluntary_switches() - before;
        if (auto* ev = std::get_if<EventPtr>(&r)) {
            got = *ev;
        }
    });
    while (!asleep.load()) {
        std::this_thread::yield();
    }
    constexpr int OTHERS = 60;
    for (int i = 0; i < OTHERS; ++i) {
        publish_event(bus, "system.sample", json{{"n", i}});
        std::this_thread::sleep_for(2ms);  // time for a woken reader to sleep again
    }
    publish_event(bus, "obs.stream.started", json::object());
    reader.join();

    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, "obs.stream.started");
    // One sleep for the wait, give or take a lock handed over; a reader woken
    // by each sample would have slept about 60 times.
    EXPECT_LE(slept, 4) << "woken by events it does not listen to";
    EXPECT_EQ(kinds_of(everything).size(), static_cast<std::size_t>(OTHERS + 1));
}

// What a subscriber to some kinds reads, in the order published, and what a
// lag counts: only its own kinds that were overwritten.
TEST(EventBus, SubscriberToSomeKindsReadsThemAndCountsOnlyTheirLoss)
{
    struct Case {
        const char* name;
        std::vector<std::string> published;
        std::vector<std::string> read;  // by the subscriber to "a" and "c"
    };
    const std::vector<Case> cases = {
        {"others between", {"a", "b", "c", "a"}, {"a", "c", "a"}},
        {"only others", {"b", "b", "d"}, {}},
        // A ring of 4 overrun by others only: nothing of its own lost.
        {"others overrun the ring", {"b", "b", "b", "b", "b", "b", "c"}, {"c"}},
        {"others overwrite its own", {"a", "b", "b", "b", "b", "c"}, {"lagged 1", "c"}},
        {"own kinds overrun", {"a", "a", "b", "a", "b", "c"}, {"lagged 2", "a", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = EventBus::create(4);
        auto all = bus.subscribe();
        auto some = bus.subscribe({"c", "a", "a"});
        for (const auto& kind : c.published) {
            publish_event(bus, kind, json::object());
            kinds_of(all);  // keeps up, so only `some` can lag
        }
        EXPECT_EQ(kinds_of(some), c.read);
        EXPECT_TRUE(std::holds_alternative<TimedOut>(some.try_recv()));
    }
}

// An event nobody listens to is dropped and costs no slot: a filtered
// subscriber that fell behind on its own kind keeps it however many others
// are published.
TEST(EventBus, EventsNobodyListensToTakeNoSlot)
{
    auto bus = EventBus::create(2);
    auto rx = bus.subscribe({"a"});
    publish_event(bus, "a", json{{"n", 1}});
    for (int i = 0; i < 10; ++i) {
        publish_event(bus, "b", json::object());
    }
    auto ev = expect_event(rx.try_recv());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data.at("n"), 1);
}

// The kinds can change while the receiver lives, from another thread: events
// already placed are still read; later ones follow the new kinds.
TEST(EventBus, ListeningToOtherKindsAppliesToLaterEvents)
{
    auto bus = EventBus::create();
    auto keep = bus.subscribe();
    auto rx = bus.subscribe({"a"});
    publish_event(bus, "a", json::object());
    std::thread([&] { rx.listen_to({"b"}); }).join();
    publish_event(bus, "a", json::object());
    publish_event(bus, "b", json::object());
    EXPECT_EQ(kinds_of(rx), (std::vector<std::string>{"a", "b"}));

    rx.listen_to({});
    publish_event(bus, "b", json::object());
    EXPECT_TRUE(kinds_of(rx).empty());

    rx.listen_to_all();
    publish_event(bus, "z", json::object());
    EXPECT_EQ(kinds_of(rx), (std::vector<std::string>{"z"}));
}

// A subscriber dropped with events of its kinds unread frees them; events of
// other kinds were never its to free.
TEST(EventBus, DroppedSubscriberToSomeKindsFreesOnlyItsOwnClaims)
{
    auto bus = EventBus::create();
    auto all = bus.subscribe();
    std::weak_ptr<const CoreEvent> mine;
    std::weak_ptr<const CoreEvent> other;
    {
        auto some = bus.subscribe({"a"});
        publish_event(bus, "a", json::object());
        publish_event(bus, "b", json::object());
        mine = expect_event(all.try_recv());
        auto b = expect_event(all.try_recv());
        other = b;
        EXPECT_FALSE(mine.expired());  // `some` still owes it
    }
    EXPECT_TRUE(mine.expired());
    EXPECT_TRUE(other.expired());
    EXPECT_EQ(bus.subscriber_count(), 1u);
}
