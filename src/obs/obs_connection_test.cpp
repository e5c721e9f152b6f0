// The connection against a scripted fake server: what a real OBS can't be
// made to do (stay silent, send garbage, never answer, drop mid-request).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <limits>
#include <optional>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "obs/obs_protocol.h"
#include "obs/obs_test_support.h"
#include "testing/delayed_link.h"
#include "testing/peers/child_process.h"
#include "testing/peers/fake_obs_server.h"

using namespace vantore;
using namespace vantore::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

ObsConfig at(std::uint16_t port)
{
    return ObsConfig{"127.0.0.1", port, true};
}

// (Messages are built outside the coroutines: g++ 12 can't compile an
// initializer list inside one.)
json identified_message()
{
    return json{{"op", obs_op::IDENTIFIED}, {"d", {{"negotiatedRpcVersion", 1}}}};
}

json exit_started()
{
    return json{{"op", obs_op::EVENT}, {"d", {{"eventType", "ExitStarted"}, {"eventIntent", 1}}}};
}

json late_flag(bool late)
{
    return json{{"late", late}};
}

json event(const std::string& type, const json& data)
{
    return json{{"op", obs_op::EVENT}, {"d", {{"eventType", type}, {"eventData", data}}}};
}

json output(const std::string& state, bool active, const std::string& path = {})
{
    json data = {{"outputState", "OBS_WEBSOCKET_OUTPUT_" + state}, {"outputActive", active}};
    if (!path.empty()) {
        data["outputPath"] = path;
    }
    return data;
}

// Says hello, takes the Identify and answers Identified.
asio::awaitable<std::optional<json>> handshake(FakeObsPeer& peer, bool auth = false)
{
    co_await peer.send(fake_hello(auth));
    auto identify = co_await peer.read(5s);
    if (identify) {
        co_await peer.send(identified_message());
    }
    co_return identify;
}

// Answers every request with success and empty data until the client goes;
// `on_request` sees each request first and may return false to not answer it.
asio::awaitable<void> answer_all(FakeObsPeer& peer, std::function<bool(const json&)> on_request = {})
{
    for (;;) {
        auto message = co_await peer.read(60s);
        if (!message) {
            co_return;
        }
        if ((*message)["op"] == obs_op::REQUEST && (!on_request || on_request(*message))) {
            co_await peer.send(fake_response(*message, true, json::object()));
        }
    }
}

// Answers the eight requests of the client's refresh after identifying (the
// last is GetInputList), each with an empty success. False when the
// connection ended first.
asio::awaitable<bool> answer_refresh(FakeObsPeer& peer)
{
    for (int answered = 0; answered < 8;) {
        auto message = co_await peer.read(60s);
        if (!message) {
            co_return false;
        }
        if ((*message)["op"] == obs_op::REQUEST) {
            co_await peer.send(fake_response(*message, true, json::object()));
            ++answered;
        }
    }
    co_return true;
}

TEST(ObsAuth, AnswersTheChallengeAsTheProtocolDefines)
{
    // Worked example of the protocol's documentation.
    EXPECT_EQ(obs_auth_string("supersecretpassword", "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=",
                              "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
              "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(ObsFailureText, IsClassifiedByTheSocketsErrorCodeNotItsWords)
{
    struct Case {
        const char* name;
        boost::system::error_code ec;
        std::string want;
    } cases[] = {
        {"refused", boost::asio::error::connection_refused, std::string(obs_text::NOT_RUNNING)},
        {"system timed out", boost::asio::error::timed_out, std::string(obs_text::NO_ANSWER)},
        {"stream timeout", boost::beast::error::timeout, std::string(obs_text::NO_ANSWER)},
        {"unreachable", boost::asio::error::host_unreachable,
         "Couldn't reach OBS (" + boost::system::error_code(boost::asio::error::host_unreachable).message() + ")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(obs_failure_sentence(classify_socket_error(c.ec), c.ec.message()), c.want);
    }
    // A text that only reads like a refusal is not taken for one.
    EXPECT_EQ(obs_failure_sentence(ObsFailure::Other, "OBS refused: timeout"),
              "Couldn't reach OBS (OBS refused: timeout).");
}

TEST(ObsConnection, RetriesARefusedConnectionOnTheBackOffSchedule)
{
    TestTime time;
    BackoffLog backoff;
    RunningClient c(at(free_port()), "", time.options(&backoff));
    // Each wait is on the client's clock: the next attempt comes only when
    // time has reached it.
    for (int units : {1, 2, 4, 8, 16, 30, 30, 30}) {
        ASSERT_TRUE(time.pass(units * OBS_BACKOFF_UNIT)) << units;
    }
    // The ninth wait has begun; time stands still in it.
    ASSERT_TRUE(wait_until([&] { return backoff.waits().size() >= 9; }));
    auto waits = backoff.waits();
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 8), (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
    auto state = c.client->state_snapshot();
    EXPECT_EQ(state.status, "reconnecting");
    EXPECT_EQ(state.detail, obs_text::NOT_RUNNING);
    // The first attempt came from "disconnected"; every later one is a reconnect.
    auto statuses = c.log.of("obs.status");
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].data["status"], "connecting");
    EXPECT_EQ(statuses[1].data["status"], "reconnecting");
}

TEST(ObsConnection, HandshakeFailuresKeepTheScheduleWithAClearDetail)
{
    struct Case {
        const char* name;
        FakeObsServer::Mode mode;
        FakeObsServer::Script script;
        std::string detail_prefix;
    };
    std::vector<Case> cases = {
        {"no hello", FakeObsServer::Mode::WebSocket, [](FakeObsPeer& p) -> asio::awaitable<void> { co_await p.idle(); },
         "Couldn't reach OBS (OBS didn't greet us)."},
        {"hello is not JSON", FakeObsServer::Mode::WebSocket,
         [](FakeObsPeer& p) -> asio::awaitable<void> {
             co_await p.send_text("hello, I am OBS");
             co_await p.idle();
         },
         "Couldn't reach OBS ([json.exception.parse_error"},
        {"upgrade never completes", FakeObsServer::Mode::NeverUpgrade, {}, std::string(obs_text::NO_ANSWER)},
        {"closed with another code than 4009", FakeObsServer::Mode::WebSocket,
         [](FakeObsPeer& p) -> asio::awaitable<void> {
             co_await p.send(fake_hello(true));
             co_await p.read(5s);
             co_await p.close(4008);
         },
         "Couldn't reach OBS (OBS closed the connection while identifying us (code 4008))."},
        {"no Identified", FakeObsServer::Mode::WebSocket,
         [](FakeObsPeer& p) -> asio::awaitable<void> {
             co_await p.send(fake_hello(false));
             co_await p.idle();
         },
         std::string(obs_text::NO_ANSWER)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = FakeObsServer::start(c.script, c.mode);
        TestTime time;
        RunningClient client(at(server->port()), "pw", time.options());
        // It keeps trying: a connection failure is never taken for a wrong password.
        EXPECT_TRUE(time.run_until([&] { return server->accepted().size() >= 2; }));
        // Between attempts the detail says why the last one failed.
        EXPECT_TRUE(time.run_until([&] {
            auto state = client.client->state_snapshot();
            return state.status == "reconnecting" && state.detail.rfind(c.detail_prefix, 0) == 0;
        })) << client.client->state_snapshot().detail;
        EXPECT_TRUE(client.log.of("obs.status").size() >= 1);
    }
}

TEST(ObsConnection, ARefusedPasswordWaitsForTheUser)
{
    struct Case {
        const char* name;
        std::string password;
        bool expect_identify;
    } cases[] = {
        {"wrong password: OBS closes with 4009", "wrong", true},
        {"no password stored: nothing is sent", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> identifies{0};
        auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
            co_await p.send(fake_hello(true));
            auto identify = co_await p.read(2s);
            if (identify) {
                ++identifies;
                EXPECT_TRUE((*identify)["d"]["authentication"].is_string());
                EXPECT_EQ((*identify)["d"].dump().find(c.password), c.password.empty() ? 0u : std::string::npos);
                co_await p.close(4009);
            }
        });
        TestTime time;
        RunningClient client(at(server->port()), c.password, time.options());
        ASSERT_TRUE(client.status_is("auth_failed"));
        EXPECT_EQ(client.client->state_snapshot().detail, obs_text::AUTH_FAILED);
        // It waits on no timer, so no amount of time brings a second attempt.
        EXPECT_TRUE(wait_until([&] { return time.timers().waiting() == 0; }));
        time.timers().advance(std::chrono::hours(1));
        EXPECT_EQ(server->accepted().size(), 1u);
        EXPECT_EQ(identifies.load(), c.expect_identify ? 1 : 0);
        // The user acts: one new attempt.
        client.client->wake();
        EXPECT_TRUE(wait_until([&] { return server->accepted().size() == 2; }));
        EXPECT_TRUE(
            client.log.wait_for("obs.disconnected", [](const json& d) { return d["status"] == "auth_failed"; }));
    }
}

TEST(ObsConnection, RequestsFailWithTheirOwnSentence)
{
    std::atomic<bool> drop{false};
    int hangs = 0;  // only the server's coroutine counts
    std::vector<json> late;
    std::mutex mutex;
    auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
        co_await handshake(p);
        for (;;) {
            auto m = co_await p.read(60s);
            if (!m) {
                co_return;
            }
            if ((*m)["op"] != obs_op::REQUEST) {
                continue;
            }
            auto type = (*m)["d"]["requestType"].get<std::string>();
            if (type == "Silent") {
                std::lock_guard lock(mutex);
                late.push_back(*m);  // answered later, after the client gave up
            } else if (type == "Refused") {
                co_await p.send(fake_response(*m, false, nullptr, "No scene by that name"));
            } else if (type == "RefusedBare") {
                co_await p.send(fake_response(*m, false));
            } else if (type == "Late") {
                std::vector<json> answers;
                {
                    std::lock_guard lock(mutex);
                    answers.swap(late);
                }
                for (auto& a : answers) {
                    co_await p.send(fake_response(a, true, late_flag(true)));
                }
                co_await p.send(fake_response(*m, true, late_flag(false)));
            } else if (type == "Hang") {
                // Drop only once all three are out, so that each of them is
                // waiting on the connection when it goes.
                if (++hangs == 3 && drop.exchange(false)) {
                    p.drop();
                    co_return;
                }
            } else {
                co_await p.send(fake_response(*m, true, json::object()));
            }
        }
    });
    TestTime time;
    RunningClient c(at(server->port()), "", time.options());

    // Before any connection: the current detail says why.
    auto early = c.request("GetVersion");
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message.rfind("OBS isn't connected. ", 0), 0u);
    EXPECT_EQ(early.error().code, OBS_NOT_CONNECTED);

    ASSERT_TRUE(c.status_is("connected"));
    // Connected, the client waits for its next statistics poll and watches
    // the line; the request adds its own time limit, and it ends when time
    // reaches that.
    ASSERT_TRUE(wait_until([&] { return time.timers().waiting() == 2; }));
    auto silent_call =
        asio::co_spawn(c.runtime->executor(), c.client->request("Silent", json::object()), asio::use_future);
    ASSERT_TRUE(wait_until([&] { return time.timers().waiting() == 3; }));
    time.timers().advance(OBS_REQUEST_TIMEOUT - 1ms);
    EXPECT_EQ(silent_call.wait_for(50ms), std::future_status::timeout);
    time.timers().advance(1ms);
    auto silent = silent_call.get();
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().message, "OBS didn't answer in time");
    EXPECT_EQ(silent.error().code, OBS_NO_ANSWER);
    // The late reply to "Silent" is dropped; "Late" gets its own.
    auto own = c.request("Late");
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ((*own)["late"], false);

    auto refused = c.request("Refused");
    EXPECT_EQ(refused.error().message, "OBS refused: No scene by that name");
    EXPECT_EQ(refused.error().code, OBS_REFUSED);
    EXPECT_EQ(c.request("RefusedBare").error().message, "OBS refused: request failed");

    // Three requests waiting when the connection drops: each fails once.
    drop = true;
    std::vector<std::future<ObsReply>> pending;
    for (int i = 0; i < 3; ++i) {
        pending.push_back(
            asio::co_spawn(c.runtime->executor(), c.client->request("Hang", json::object()), asio::use_future));
    }
    for (auto& f : pending) {
        auto r = f.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "OBS isn't connected. Connection closed");
    }
    EXPECT_TRUE(c.log.wait_for("obs.status", [](const json& d) { return d["detail"] == obs_text::LOST; }));
}

TEST(ObsConnection, RequestIdsRunOnAcrossReconnects)
{
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> ids;  // connection, id
    auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
        co_await handshake(p);
        int answered = 0;
        co_await answer_all(p, [&](const json& m) {
            std::lock_guard lock(mutex);
            ids.emplace_back(p.number(), m["d"]["requestId"].get<std::string>());
            if (p.number() == 1 && ++answered == 12) {
                p.drop();
                return false;
            }
            return true;
        });
    });
    TestTime time;
    RunningClient c(at(server->port()), "", time.options());
    // Time runs on through the statistics polls and the reconnect.
    ASSERT_TRUE(time.run_until([&] {
        std::lock_guard lock(mutex);
        return !ids.empty() && ids.back().first >= 2 && ids.size() > 20;
    }));
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i].second, "c" + std::to_string(i + 1));
    }
}

TEST(ObsConnection, BadMessagesEndTheConnectionAndItComesBack)
{
    struct Case {
        const char* name;
        std::string message;
        const char* detail;
    } cases[] = {
        {"not JSON", "{{{", "Lost the connection to OBS: it sent a message that isn't JSON. Reconnecting…"},
        {"not an object", "[1,2,3]", "Lost the connection to OBS: it sent a message that isn't JSON. Reconnecting…"},
        {"oversized", std::string((1u << 20) + 1, ' '),
         "Lost the connection to OBS: it sent a message too large to read. Reconnecting…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
            co_await handshake(p);
            if (p.number() == 1) {
                co_await p.send_text(c.message);
            }
            co_await answer_all(p);
        });
        TestTime time;
        auto options = time.options();
        options.message_max_bytes = 1u << 20;  // the oversized message is one byte more
        RunningClient client(at(server->port()), "", options);
        EXPECT_TRUE(client.log.wait_for("obs.status", [&](const json& d) { return d["detail"] == c.detail; }));
        EXPECT_TRUE(time.pass(OBS_BACKOFF_UNIT));
        EXPECT_TRUE(wait_until([&] { return server->accepted().size() >= 2; }));
        EXPECT_TRUE(client.status_is("connected"));
    }
}

// A fake OBS that answers requests until it is asked "Hush", then stays
// silent: `reads` says whether it still reads (so its WebSocket layer answers
// pings) or reads nothing at all until `release` is set. `hushed` is set when
// it went quiet, `done` when its connection ended.
struct QuietObs {
    std::atomic<bool> hushed{false};
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    std::unique_ptr<FakeObsServer> server;

    explicit QuietObs(bool reads)
    {
        server = FakeObsServer::start([this, reads](FakeObsPeer& p) -> asio::awaitable<void> {
            co_await handshake(p);
            if (p.number() > 1) {
                co_await answer_all(p);
                co_return;
            }
            for (;;) {
                auto m = co_await p.read(60s);
                if (!m) {
                    co_return;
                }
                if ((*m)["op"] != obs_op::REQUEST) {
                    continue;
                }
                if ((*m)["d"]["requestType"] == "Hush") {
                    break;
                }
                co_await p.send(fake_response(*m, true, json::object()));
            }
            hushed = true;
            if (!reads) {
                co_await p.hold([this] { return release.load(); });
            }
            co_await p.idle();  // reads on until the client goes
            done = true;
        });
    }
};

// Connected to a quiet OBS at the time it returns: the refresh answered, then
// "Hush" asked, all without time moving.
TimerSource::time_point hush(RunningClient& c, QuietObs& obs, TestTime& time,
                             std::optional<std::future<ObsReply>>& call)
{
    EXPECT_TRUE(c.status_is("connected"));
    auto heard = time.timers().now();
    call = asio::co_spawn(c.runtime->executor(), c.client->request("Hush", json::object()), asio::use_future);
    EXPECT_TRUE(wait_until([&] { return obs.hushed.load(); }));
    EXPECT_EQ(time.timers().now(), heard);
    return heard;
}

TEST(ObsConnection, AnObsThatStopsAnsweringIsGivenUpAfterTheIdleLimit)
{
    QuietObs obs(false);
    TestTime time;
    RunningClient c(at(obs.server->port()), "", time.options());
    std::optional<std::future<ObsReply>> call;
    auto heard = hush(c, obs, time, call);

    // Time runs on through the statistics polls, which go unanswered too.
    ASSERT_TRUE(time.run_until([&] { return time.timers().now() - heard >= OBS_IDLE_TIMEOUT - 5s; }));
    EXPECT_EQ(c.client->status(), "connected");
    ASSERT_TRUE(time.run_until([&] { return c.client->status() != "connected"; }));
    EXPECT_EQ(time.timers().now() - heard, OBS_IDLE_TIMEOUT);
    auto state = c.client->state_snapshot();
    EXPECT_EQ(state.status, "reconnecting");
    EXPECT_EQ(state.detail, "Lost the connection to OBS: it stopped answering. Reconnecting…");

    // What the client sent meanwhile waited unread: one ping, half-way.
    obs.release = true;
    ASSERT_TRUE(wait_until([&] { return obs.done.load(); }));
    EXPECT_EQ(obs.server->pings(), 1);
    // It comes back after its back-off.
    EXPECT_TRUE(time.run_until([&] { return c.client->status() == "connected"; }));
    EXPECT_EQ(obs.server->accepted().size(), 2u);
}

TEST(ObsConnection, PongsKeepAQuietConnection)
{
    QuietObs obs(true);
    TestTime time;
    RunningClient c(at(obs.server->port()), "", time.options());
    std::optional<std::future<ObsReply>> call;
    auto heard = hush(c, obs, time, call);

    // Three times the idle limit with nothing but pongs from OBS. (Time moves
    // only after 200 ms without a change, so each pong is read before the
    // next deadline.)
    ASSERT_TRUE(time.run_until([&] { return time.timers().now() - heard >= 3 * OBS_IDLE_TIMEOUT; }, 60s, 20));
    EXPECT_EQ(c.client->status(), "connected");
    EXPECT_GE(obs.server->pings(), 3);
    EXPECT_EQ(obs.server->accepted().size(), 1u);
}

TEST(ObsConnection, OurCloseEndsWhenObsNeverAnswersIt)
{
    QuietObs obs(false);
    TestTime time;
    RunningClient c(at(obs.server->port()), "", time.options());
    std::optional<std::future<ObsReply>> call;
    auto heard = hush(c, obs, time, call);
    // Away from the statistics poll's and the line's deadlines.
    time.timers().advance(2s);

    c.client->close_connection();
    ASSERT_TRUE(time.run_until([&] { return c.client->status() != "connected"; }));
    EXPECT_EQ(time.timers().now() - heard, 2s + OBS_HANDSHAKE_TIMEOUT);
    EXPECT_EQ(c.client->state_snapshot().detail, "Lost the connection to OBS: it stopped answering. Reconnecting…");
    obs.release = true;
    EXPECT_TRUE(time.run_until([&] { return c.client->status() == "connected"; }));
}

TEST(ObsConnection, AnObsThatClosesButNeverHangsUpIsLeftAfterTheCloseLimit)
{
    std::atomic<bool> go{false};
    std::atomic<bool> sent{false};
    std::atomic<bool> release{false};
    auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
        co_await handshake(p);
        if (p.number() > 1) {
            co_await answer_all(p);
            co_return;
        }
        // The refresh, then nothing is read any more.
        if (!co_await answer_refresh(p)) {
            co_return;
        }
        co_await p.hold([&] { return go.load(); });
        co_await p.close_frame_only(1001);
        sent = true;
        co_await p.hold([&] { return release.load(); });
    });
    TestTime time;
    RunningClient c(at(server->port()), "", time.options());
    ASSERT_TRUE(c.status_is("connected"));
    auto heard = time.timers().now();
    // Away from the statistics poll's and the line's deadlines.
    time.timers().advance(2s);
    go = true;
    ASSERT_TRUE(wait_until([&] { return sent.load(); }));

    ASSERT_TRUE(time.run_until([&] { return c.client->status() != "connected"; }));
    EXPECT_EQ(time.timers().now() - heard, 2s + OBS_HANDSHAKE_TIMEOUT);
    EXPECT_EQ(c.client->state_snapshot().detail, "Lost the connection to OBS: it stopped answering. Reconnecting…");
    release = true;
    EXPECT_TRUE(time.run_until([&] { return c.client->status() == "connected"; }));
}

TEST(ObsConnection, AnExitingObsGivesStoppedAndALongerWait)
{
    TestTime time;
    BackoffLog backoff;
    auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
        co_await handshake(p);
        if (p.number() == 1) {
            co_await p.read(1s);  // the first request of the refresh
            co_await p.send(exit_started());
            co_await p.close(1001);
            co_return;
        }
        co_await answer_all(p);
    });
    RunningClient c(at(server->port()), "", time.options(&backoff));
    ASSERT_TRUE(c.log.wait_for("obs.status", [](const json& d) { return d["status"] == "stopped"; }));
    ASSERT_TRUE(time.pass(2 * OBS_BACKOFF_UNIT));
    ASSERT_TRUE(c.status_is("connected"));
    for (const auto& e : c.log.of("obs.disconnected")) {
        EXPECT_NE(e.data["status"], "stopped");
    }
    auto waits = backoff.waits();
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.front(), 2);
}

TEST(ObsMirror, OutputEventsMeanWhatTheUserSaw)
{
    // Sent in order after the first refresh; "Done" marks the end.
    std::vector<json> events = {
        event("StreamStateChanged", output("STARTING", false)),
        event("StreamStateChanged", output("STOPPED", false)),  // never went live
        event("StreamStateChanged", output("STARTING", false)),
        event("StreamStateChanged", output("STARTED", true)),
        event("StreamStateChanged", output("STARTED", true)),  // a repeat is not a second go-live
        event("RecordStateChanged", output("STARTED", true, "/rec/a.mkv")),
        event("RecordStateChanged", output("PAUSED", false)),
    };
    std::atomic<bool> paused_checked{false};
    std::vector<json> tail = {
        event("RecordStateChanged", output("RESUMED", true)),
        event("RecordStateChanged", output("STOPPED", false, "/rec/a.mkv")),
        event("StreamStateChanged", output("STOPPING", false)),
        event("StreamStateChanged", output("STOPPED", false)),
        event("Done", json::object()),
    };
    auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
        co_await handshake(p);
        // The refresh answered, GetInputList with no inputs.
        if (!co_await answer_refresh(p)) {
            co_return;
        }
        for (const auto& e : events) {
            co_await p.send(e);
        }
        co_await p.hold([&] { return paused_checked.load(); });
        for (const auto& e : tail) {
            co_await p.send(e);
        }
        co_await answer_all(p);
    });
    TestTime time;
    RunningClient c(at(server->port()), "", time.options());
    ASSERT_TRUE(wait_until([&] { return c.client->state_snapshot().record_paused; }));
    auto paused = c.client->state_snapshot();
    EXPECT_TRUE(paused.recording);  // OBS says inactive; the recording goes on
    EXPECT_TRUE(paused.streaming);
    paused_checked = true;
    ASSERT_TRUE(c.log.wait_for("obs.stream.stopped"));
    ASSERT_TRUE(wait_until([&] { return c.client->state_snapshot().stream_state == "OBS_WEBSOCKET_OUTPUT_STOPPED"; }));
    EXPECT_EQ(c.log.of("obs.stream.started").size(), 1u);
    EXPECT_EQ(c.log.of("obs.stream.stopped").size(), 1u);
    ASSERT_EQ(c.log.of("obs.record.started").size(), 1u);
    ASSERT_EQ(c.log.of("obs.record.stopped").size(), 1u);
    EXPECT_EQ(c.log.of("obs.record.stopped")[0].data["path"], "/rec/a.mkv");
    auto end = c.client->state_snapshot();
    EXPECT_FALSE(end.recording);
    EXPECT_FALSE(end.record_paused);
    EXPECT_EQ(end.record_path, "/rec/a.mkv");
}

// OBS can send a scene's event a moment before its own answer names that
// scene: the read made for the event still gives the old one. The mirror
// reads once more after a short settle and ends on the scene on air.
TEST(ObsMirror, AnAnswerThatLagsTheSceneEventIsReadAgain)
{
    std::mutex mutex;
    std::string shown = "Scene A";
    int lagging = 0;  // answers still to give the old scene
    std::atomic<int> stale_answers{0};
    auto scene_list = json{{"currentProgramSceneName", "Scene A"}, {"scenes", json::array()}};
    auto to_b = event("CurrentProgramSceneChanged", json{{"sceneName", "Scene B"}});
    auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
        co_await handshake(p);
        bool sent = false;
        for (;;) {
            auto m = co_await p.read(60s);
            if (!m) {
                co_return;
            }
            if ((*m)["op"] != obs_op::REQUEST) {
                continue;
            }
            auto type = (*m)["d"]["requestType"].get<std::string>();
            json data = json::object();
            if (type == "GetSceneList") {
                data = scene_list;
            } else if (type == "GetCurrentProgramScene") {
                std::lock_guard lock(mutex);
                if (lagging > 0) {
                    --lagging;
                    ++stale_answers;
                    data["currentProgramSceneName"] = "Scene A";
                } else {
                    data["currentProgramSceneName"] = shown;
                }
            }
            co_await p.send(fake_response(*m, true, data));
            if (type == "GetInputList" && !sent) {
                sent = true;
                {
                    std::lock_guard lock(mutex);
                    shown = "Scene B";
                    lagging = 1;
                }
                co_await p.send(to_b);
            }
        }
    });
    TestTime time;
    RunningClient c(at(server->port()), "", time.options());
    // The event's own read came back with the old scene.
    ASSERT_TRUE(c.log.wait_for("obs.scene.changed", [](const json& d) { return d["scene"] == "Scene B"; }));
    ASSERT_TRUE(c.log.wait_for("obs.scene.changed", [](const json& d) { return d["scene"] == "Scene A"; }));
    EXPECT_EQ(stale_answers.load(), 1);
    EXPECT_TRUE(time.run_until([&] { return c.client->state_snapshot().current_scene == "Scene B"; }))
        << c.client->state_snapshot().current_scene;
}

// A transition's length comes as any JSON number; one past the signed range
// must not turn into a negative duration.
TEST(ObsMirror, TransitionDurationsBeyondTheSignedRangeReadAsAbsent)
{
    struct Case {
        json sent;
        std::int64_t read;
    };
    const std::vector<Case> cases = {
        // Each reading differs from the one before, so a stale reading can't pass.
        {json(300), 300},
        {json(std::numeric_limits<std::uint64_t>::max()), 0},
        {json(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max()},
        {json(std::uint64_t{9223372036854775808u}), 0},
        {json(250), 250},
        {json("500"), 0},
    };
    std::atomic<std::size_t> next{0};  // the case the server may send
    auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
        co_await handshake(p);
        if (!co_await answer_refresh(p)) {
            co_return;
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            co_await p.hold([&] { return next.load() >= i; });
            json data = json::object();
            data["transitionDuration"] = cases[i].sent;
            co_await p.send(event("CurrentSceneTransitionDurationChanged", data));
        }
        co_await answer_all(p);
    });
    TestTime time;
    RunningClient c(at(server->port()), "", time.options());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(wait_until([&] { return c.client->state_snapshot().transition_ms == cases[i].read; }))
            << cases[i].sent.dump() << " read as " << c.client->state_snapshot().transition_ms;
        next = i + 1;
    }
}

TEST(ObsConnection, MetersAskedBeforeConnectingAreSubscribedAfterIdentified)
{
    std::mutex mutex;
    std::vector<json> reidentify;
    auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
        auto identify = co_await handshake(p);
        EXPECT_EQ((*identify)["d"]["eventSubscriptions"], OBS_EVENTS);
        for (;;) {
            auto m = co_await p.read(60s);
            if (!m) {
                co_return;
            }
            if ((*m)["op"] == obs_op::REIDENTIFY) {
                std::lock_guard lock(mutex);
                reidentify.push_back(*m);
            } else if ((*m)["op"] == obs_op::REQUEST) {
                co_await p.send(fake_response(*m, true, json::object()));
            }
        }
    });
    auto bus = EventBus::create();
    TestTime time;
    RunningClient c(at(server->port()), "", time.options());
    c.client->meter_listeners = 1;
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !reidentify.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(reidentify[0]["d"]["eventSubscriptions"], OBS_EVENTS_WITH_METERS);
}

}  // namespace

// OBS sends events and answers from a pool of threads: an older scene event
// can arrive after a newer one, and a scene set during a transition may come
// with transition events only. The mirror ends on the scene OBS really shows.
TEST(ObsMirror, TheProgramSceneIsReadBackAfterSceneAndTransitionEvents)
{
    std::mutex mutex;
    std::string shown = "Scene A";  // what the fake OBS has on air
    std::atomic<int> scene_reads{0};
    std::atomic<bool> second_step{false};
    auto scene_list = json{{"currentProgramSceneName", "Scene A"}, {"scenes", json::array()}};
    auto to_b = event("CurrentProgramSceneChanged", json{{"sceneName", "Scene B"}});
    auto to_a = event("CurrentProgramSceneChanged", json{{"sceneName", "Scene A"}});
    auto transition = event("SceneTransitionStarted", json{{"transitionName", "Fade"}});
    auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
        co_await handshake(p);
        bool sent = false;
        bool sent_second = false;
        for (;;) {
            auto m = co_await p.read(60s);
            if (!m) {
                co_return;
            }
            if ((*m)["op"] != 6) {
                continue;
            }
            auto type = (*m)["d"]["requestType"].get<std::string>();
            json data = json::object();
            if (type == "GetSceneList") {
                data = scene_list;
            } else if (type == "GetCurrentProgramScene") {
                std::lock_guard lock(mutex);
                data["currentProgramSceneName"] = shown;
            }
            co_await p.send(fake_response(*m, true, data));
            if (type == "GetCurrentProgramScene") {
                ++scene_reads;
            }
            // After the first refresh: OBS goes to Scene B; its event for A
            // (from before) arrives after the one for B.
            if (type == "GetInputList" && !sent) {
                sent = true;
                {
                    std::lock_guard lock(mutex);
                    shown = "Scene B";
                }
                co_await p.send(to_b);
                co_await p.send(to_a);
            }
            // A scene set while a transition ran: transition events only.
            // (The statistics poll keeps requests coming.)
            if (second_step && !sent_second) {
                sent_second = true;
                {
                    std::lock_guard lock(mutex);
                    shown = "Scene C";
                }
                co_await p.send(transition);
            }
        }
    });
    TestTime time;
    RunningClient c(at(server->port()), "", time.options());
    ASSERT_TRUE(wait_until([&] { return scene_reads.load() >= 2; }));
    EXPECT_TRUE(wait_until([&] { return c.client->state_snapshot().current_scene == "Scene B"; }))
        << c.client->state_snapshot().current_scene;
    second_step = true;
    // Time moves on to the next statistics poll, whose request lets the
    // server send its transition.
    EXPECT_TRUE(time.run_until([&] { return c.client->state_snapshot().current_scene == "Scene C"; }))
        << c.client->state_snapshot().current_scene;
    ASSERT_TRUE(c.log.wait_for("obs.scene.changed", [](const json& d) { return d["scene"] == "Scene C"; }));
}

// Over a slow line the first refresh costs round trips, not requests: what
// the mirror reads goes out together, and the inputs' mute state and volume
// together once the input list is in. The fake OBS notes when each request
// reaches it through a line that holds every byte for a while each way;
// requests that arrive within that while of the one before were sent
// together, so the gaps count the round trips.
TEST(ObsMirror, TheFirstRefreshOverASlowLineTakesTwoRoundTrips)
{
    constexpr auto EACH_WAY = 200ms;
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::string>> arrivals;
    json scenes = {{"currentProgramSceneName", "Live"},
                   {"currentPreviewSceneName", "Break"},
                   {"scenes", {{{"sceneName", "Break"}}, {{"sceneName", "Live"}}}}};
    json inputs = {{"inputs",
                    {{{"inputName", "Mic"}, {"inputKind", "pulse_input_capture"}},
                     {{"inputName", "Camera"}, {"inputKind", "v4l2_input"}},
                     {{"inputName", "Desktop"}, {"inputKind", "pulse_output_capture"}}}}};
    json transitions = {{"currentSceneTransitionName", "Fade"},
                        {"transitions", {{{"transitionName", "Cut"}}, {{"transitionName", "Fade"}}}}};
    auto server = FakeObsServer::start([&](FakeObsPeer& p) -> asio::awaitable<void> {
        co_await handshake(p);
        for (;;) {
            auto m = co_await p.read(60s);
            if (!m) {
                co_return;
            }
            if ((*m)["op"] != obs_op::REQUEST) {
                continue;
            }
            auto type = (*m)["d"]["requestType"].get<std::string>();
            auto input = json_text((*m)["d"]["requestData"], "inputName");
            {
                std::lock_guard lock(mutex);
                arrivals.emplace_back(Clock::now(), type);
            }
            bool ok = true;
            json data = json::object();
            if (type == "GetSceneList") {
                data = scenes;
            } else if (type == "GetStudioModeEnabled") {
                data = {{"studioModeEnabled", true}};
            } else if (type == "GetSceneTransitionList") {
                data = transitions;
            } else if (type == "GetCurrentSceneTransition") {
                data = {{"transitionDuration", 300}};
            } else if (type == "GetInputList") {
                data = inputs;
            } else if (type == "GetInputMute" || type == "GetInputVolume") {
                // The camera has no audio: OBS refuses both.
                ok = input != "Camera";
                data = {{"inputMuted", input == "Mic"}, {"inputVolumeDb", input == "Mic" ? -6.0 : 0.0}};
            }
            json answer = fake_response(*m, ok, data, ok ? "" : "not an audio input");
            co_await p.send(answer);
        }
    });
    auto link = DelayedLink::start(server->port(), EACH_WAY);
    TestTime time;
    auto begun = Clock::now();
    RunningClient c(at(link->port()), "", time.options());
    ASSERT_TRUE(c.status_is("connected"));
    auto connected_after = Clock::now() - begun;

    // The mirror holds every answer.
    auto s = c.client->state_snapshot();
    EXPECT_EQ(s.scenes, (std::vector<std::string>{"Live", "Break"}));
    EXPECT_EQ(s.current_scene, "Live");
    EXPECT_EQ(s.preview_scene, "Break");
    EXPECT_TRUE(s.studio_mode);
    EXPECT_EQ(s.transition, "Fade");
    EXPECT_EQ(s.transitions, (std::vector<std::string>{"Cut", "Fade"}));
    EXPECT_EQ(s.transition_ms, 300);
    json want_inputs = {
        {{"name", "Mic"}, {"kind", "pulse_input_capture"}, {"muted", true}, {"volume_db", -6.0}},
        {{"name", "Desktop"}, {"kind", "pulse_output_capture"}, {"muted", false}, {"volume_db", 0.0}},
    };
    EXPECT_EQ(json(s.inputs), want_inputs);

    std::lock_guard lock(mutex);
    ASSERT_FALSE(arrivals.empty());
    int round_trips = 1;
    std::vector<std::vector<std::string>> rounds(1);
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        if (i > 0 && arrivals[i].first - arrivals[i - 1].first >= EACH_WAY) {
            ++round_trips;
            rounds.emplace_back();
        }
        rounds.back().push_back(arrivals[i].second);
    }
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        std::string line;
        for (const auto& type : rounds[r]) {
            line += " " + type;
        }
        std::cout << "round " << (r + 1) << ":" << line << "\n";
    }
    std::cout << "refresh: " << arrivals.size() << " requests in " << round_trips << " round trips; connected after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(connected_after).count() << " ms at +"
              << EACH_WAY.count() << " ms each way\n";
    EXPECT_EQ(round_trips, 2);
}
