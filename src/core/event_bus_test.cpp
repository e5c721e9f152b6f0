#include "core/event_bus.h"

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
