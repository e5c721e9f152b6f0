#pragma once

// What the OBS tests share: a client on its own runtime whose bus events are
// recorded, and waits that poll with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.h"
#include "core/timers.h"
#include "obs/obs_client.h"
#include "obs/obs_connection.h"
#include "testing/wait.h"

namespace vantore::testing {

// Every event of the bus, collected by a thread of its own.
class EventLog {
public:
    explicit EventLog(const EventBus& bus) : m_rx(bus.subscribe())
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                auto got = m_rx.recv_for(std::chrono::milliseconds(50));
                if (auto* e = std::get_if<EventPtr>(&got)) {
                    std::lock_guard lock(m_mutex);
                    m_events.push_back(*e);
                    m_changed.notify_all();
                }
            }
        });
    }
    ~EventLog()
    {
        m_stop = true;
        m_thread.join();
    }

    std::vector<CoreEvent> of(const std::string& kind) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<CoreEvent> out;
        for (const auto& e : m_events) {
            if (e->kind == kind) {
                out.push_back(*e);
            }
        }
        return out;
    }
    std::vector<CoreEvent> all() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<CoreEvent> out;
        for (const auto& e : m_events) {
            out.push_back(*e);
        }
        return out;
    }
    // Waits until an event of this kind whose data passes `match` has come.
    bool wait_for(const std::string& kind, std::function<bool(const json&)> match = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            for (const auto& e : m_events) {
                if (e->kind == kind && (!match || match(e->data))) {
                    return true;
                }
            }
            return false;
        });
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    EventReceiver m_rx;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<EventPtr> m_events;
    std::thread m_thread;
};

// Records the back-off waits (in units) that the connection task takes.
class BackoffLog {
public:
    // Hooks the log into the options a client is then started with.
    void attach(ObsClientOptions& options)
    {
        options.on_backoff = [this](int units) {
            std::lock_guard lock(m_mutex);
            m_waits.push_back(units);
        };
    }
    std::vector<int> waits() const
    {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_waits;
};

// Time for a client that only moves when the test moves it.
class TestTime {
public:
    TestTime() : m_timers(std::make_shared<ManualTimerSource>()) {}

    // Options for a client on this time, its back-off waits going to `backoff`.
    ObsClientOptions options(BackoffLog* backoff = nullptr) const
    {
        ObsClientOptions o;
        o.timers = m_timers;
        if (backoff) {
            backoff->attach(o);
        }
        return o;
    }
    ManualTimerSource& timers() const { return *m_timers; }

    // Waits until the client waits on exactly one timer, due `after` from
    // now, and moves time to it.
    bool pass(std::chrono::milliseconds after)
    {
        bool due = wait_until([&] {
            auto next = m_timers->next_deadline();
            return m_timers->waiting() == 1 && next && *next - m_timers->now() == after;
        });
        if (due) {
            m_timers->advance(after);
        }
        return due;
    }

    // Until `done` holds, moves time to the next deadline whenever the client
    // has sat in the same waits for `looks` looks in a row (10 ms apart), no
    // wait begun or ended (so a wait the other side is about to end is left
    // alone).
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15),
                   int looks = 5)
    {
        struct Look {
            std::optional<TimerSource::time_point> next;
            std::size_t started = 0;
            std::size_t waiting = 0;
        };
        std::optional<Look> seen;
        int same = 0;
        return wait_until(
            [&] {
                if (done()) {
                    return true;
                }
                Look look{m_timers->next_deadline(), m_timers->started(), m_timers->waiting()};
                bool unchanged = seen && look.next && seen->next && *look.next == *seen->next &&
                                 look.started == seen->started && look.waiting == seen->waiting;
                same = unchanged ? same + 1 : 0;
                seen = look;
                if (same >= looks) {
                    m_timers->advance(*look.next - m_timers->now());
                    same = 0;
                    seen.reset();
                }
                return false;
            },
            limit);
    }

private:
    std::shared_ptr<ManualTimerSource> m_timers;
};

// An OBS client with its connection task running on a runtime of its own.
struct RunningClient {
    RunningClient(ObsConfig config, std::string password, ObsClientOptions options = {})
        : bus(EventBus::create()), log(bus),
          client(std::make_shared<ObsClient>(bus, std::move(config), std::move(password), std::move(options))),
          runtime(Runtime::start(Runtime::Options{2, 1}))
    {
        runtime->spawn(run_obs_connection(client));
    }
    ~RunningClient() { runtime->stop(); }

    ObsReply request(const std::string& type, json data = json::object())
    {
        return boost::asio::co_spawn(runtime->executor(), client->request(type, std::move(data)),
                                     boost::asio::use_future)
            .get();
    }
    bool status_is(const std::string& status, std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        return wait_until([&] { return client->status() == status; }, limit);
    }

    EventBus bus;
    EventLog log;
    std::shared_ptr<ObsClient> client;
    std::unique_ptr<Runtime> runtime;
};

}  // namespace vantore::testing
