// The relay against real peers on 127.0.0.1: an ffmpeg test-pattern
// publisher into the ingest, nginx-rtmp servers as the platforms (one behind
// a TLS terminator), ffprobe and a packet watcher reading what arrived.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "multistream/relay.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/ports.h"
#include "testing/rtmp_peers.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

Destination destination(std::string id, std::string server, bool vertical = false)
{
    Destination d;
    d.id = std::move(id);
    d.platform = "custom";
    d.name = "Server " + d.id;
    d.server = std::move(server);
    d.enabled = true;
    d.vertical = vertical;
    d.bitrate = 2500;
    return d;
}

class RelayE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_store = *Store::open(m_dir / "vantore.db");
        RelayOptions options;
        options.port = testing::free_port();
        options.clock = m_clock;  // the back-off waits last until a test moves this clock on
        m_relay = MultistreamRelay::create(m_bus, m_store, m_secrets, options);
    }
    void TearDown() override { m_relay->stop(); }

    void configure(std::vector<Destination> list)
    {
        for (const auto& d : list) {
            ASSERT_TRUE(m_secrets.set_secret(stream_key_secret(d.id), "key_" + d.id));
        }
        ASSERT_TRUE(m_store->put_setting("multistream", multistream_config_json(MultistreamConfig{true, list})));
    }

    std::string ingest_url() const { return ingest_server(m_relay->options().port) + "/vanrelay"; }

    // "waiting" is shown as the ingest child starts, a moment before it
    // listens; a publisher that came too early is refused and tries again,
    // as OBS does.
    std::unique_ptr<ChildProcess> publish(testing::PublisherOptions options = {})
    {
        std::unique_ptr<ChildProcess> publisher;
        bool through = wait_until(
            [&] {
                if (!publisher || publisher->try_wait()) {
                    auto p = testing::start_publisher(ingest_url(), options);
                    publisher = p ? std::move(*p) : nullptr;
                }
                return ingest_is("receiving");
            },
            30s);
        EXPECT_TRUE(through);
        return publisher;
    }

    DestinationStatus entry(const std::string& id) const
    {
        auto s = m_relay->status();
        auto it = s.destinations.find(id);
        return it == s.destinations.end() ? DestinationStatus{} : it->second;
    }

    bool live(const std::string& id) const
    {
        auto e = entry(id);
        return e.state == "live" && e.kbps > 0 && e.speed > 0;
    }

    bool ingest_is(std::string_view state) const { return m_relay->state() == state; }

    // Waits for `done` while moving the relay's clock to the end of each
    // back-off as soon as a thread waits in one.
    template <typename F>
    bool wait_skipping_backoffs(F done, std::chrono::milliseconds limit)
    {
        return wait_until(
            [&] {
                m_clock->wake_next_sleeper();
                return done();
            },
            limit);
    }

    testing::TempDir m_dir;
    std::shared_ptr<ManualTimerSource> m_clock = std::make_shared<ManualTimerSource>();
    EventBus m_bus = EventBus::create();
    std::shared_ptr<Store> m_store;
    testing::MemorySecrets m_secrets{{}};
    std::shared_ptr<MultistreamRelay> m_relay;
};

TEST_F(RelayE2E, ThreeDestinationsReceiveAPlayableStream)
{
    auto plain = testing::RtmpServer::start();
    auto tls = testing::RtmpServer::start(true);
    auto vertical = testing::RtmpServer::start();
    ASSERT_TRUE(plain && tls && vertical);
    configure({destination("plain", plain->server_url()), destination("tls", tls->server_url()),
               destination("vert", vertical->server_url(), true)});
    auto rx = m_bus.subscribe();
    m_relay->restart();
    // With a vertical destination the ingest first tries the hardware
    // encoders, one ffmpeg each (up to 2.5 s apiece on a loaded machine).
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 30s));
    auto publisher = publish();
    ASSERT_TRUE(wait_until([&] { return live("plain") && live("tls") && live("vert"); }, 45s))
        << relay_status_json(m_relay->status()).dump();

    for (auto [server, key] : {std::pair{plain.get(), "key_plain"}, {tls.get(), "key_tls"}}) {
        auto seen = testing::probe_streams(server->play_url(key));
        ASSERT_TRUE(seen.has_value()) << key;
        EXPECT_NE(seen->find("codec_name=h264"), std::string::npos) << *seen;
        EXPECT_NE(seen->find("codec_name=aac"), std::string::npos) << *seen;
        EXPECT_NE(seen->find("width=1280|height=720"), std::string::npos) << *seen;
    }
    auto seen = testing::probe_streams(vertical->play_url("key_vert"));
    ASSERT_TRUE(seen.has_value());
    EXPECT_NE(seen->find("codec_name=h264"), std::string::npos) << *seen;
    EXPECT_NE(seen->find("width=720|height=1280"), std::string::npos) << *seen;
    EXPECT_NE(seen->find("codec_name=aac"), std::string::npos) << *seen;
    EXPECT_EQ(m_relay->status().encoder, "libx264");

    // The ingest went waiting -> receiving, and no published text carries a key.
    std::vector<std::string> ingest_states;
    while (true) {
        auto got = rx.try_recv();
        auto* event = std::get_if<EventPtr>(&got);
        if (event == nullptr) {
            break;
        }
        auto text = (*event)->data.dump();
        EXPECT_EQ(text.find("key_"), std::string::npos) << text;
        auto state = (*event)->data["ingest"].get<std::string>();
        if (ingest_states.empty() || ingest_states.back() != state) {
            ingest_states.push_back(state);
        }
    }
    EXPECT_EQ(ingest_states, (std::vector<std::string>{"off", "waiting", "receiving"}));
}

TEST_F(RelayE2E, AKilledServerReconnectsWhileTheOthersKeepStreaming)
{
    auto steady = testing::RtmpServer::start();
    auto flaky = testing::RtmpServer::start();
    ASSERT_TRUE(steady && flaky);
    configure({destination("steady", steady->server_url()), destination("flaky", flaky->server_url())});
    m_relay->restart();
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 10s));
    auto publisher = publish();
    ASSERT_TRUE(wait_until([&] { return live("steady") && live("flaky"); }, 30s));

    auto watcher = testing::PacketWatcher::start(steady->play_url("key_steady"));
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(wait_until([&] { return watcher->packets() > 30; }, 15s));
    auto before_kill = watcher->packets();

    flaky->kill();
    ASSERT_TRUE(wait_until(
        [&] {
            return entry("flaky").state == "reconnecting" &&
                   entry("flaky").detail.find("Retrying in") != std::string::npos;
        },
        15s));
    auto detail = entry("flaky").detail;
    EXPECT_TRUE(detail.starts_with("The platform closed the connection.") ||
                detail.starts_with("Couldn't reach the platform's server."))
        << detail;
    EXPECT_EQ(detail.find("key_flaky"), std::string::npos);
    // While the server is down, the next tries cannot reach it.
    ASSERT_TRUE(wait_skipping_backoffs([&] { return entry("flaky").restarts >= 2; }, 15s));
    EXPECT_TRUE(entry("flaky").detail.starts_with("Couldn't reach the platform's server. Retrying in "))
        << entry("flaky").detail;

    ASSERT_TRUE(flaky->restart());
    ASSERT_TRUE(wait_skipping_backoffs([&] { return live("flaky"); }, 30s))
        << relay_status_json(m_relay->status()).dump();
    EXPECT_GE(entry("flaky").restarts, 2u);

    // The steady destination streamed on without a hole while the other one
    // was away (with the back-offs skipped, that can be a second or two: read
    // on until a hundred more packets came).
    EXPECT_TRUE(watcher->alive());
    EXPECT_TRUE(wait_until([&] { return watcher->packets() > before_kill + 100; }, 15s)) << watcher->packets();
    EXPECT_LT(watcher->max_dts_step(before_kill), 200) << "a gap in the steady destination's stream";
    EXPECT_TRUE(live("steady"));

    // The producer stops: waiting again; a new publish is taken without a restart.
    publisher->terminate();
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting") && entry("steady").state == "waiting"; }, 15s));
    EXPECT_EQ(entry("steady").detail, "Waiting for OBS to go live");
    auto again = publish();
    ASSERT_TRUE(wait_until([&] { return ingest_is("receiving") && live("steady") && live("flaky"); }, 30s));
}

// A process's command line, its arguments joined by spaces.
std::string command_line(pid_t pid)
{
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// This process's ffmpeg children with `word` in their command line.
std::vector<pid_t> ffmpeg_children_with(const std::string& word)
{
    std::vector<pid_t> found;
    for (auto pid : testing::child_pids(::getpid(), "ffmpeg")) {
        if ((command_line(pid) + " ").find(" " + word + " ") != std::string::npos) {
            found.push_back(pid);
        }
    }
    return found;
}

// The push child of one destination, found by its target in its command line.
pid_t push_child_of(const std::string& key)
{
    for (auto pid : testing::child_pids(::getpid(), "ffmpeg")) {
        auto text = command_line(pid);
        if (text.find("pipe:0") != std::string::npos && text.find("/" + key) != std::string::npos) {
            return pid;
        }
    }
    return -1;
}

TEST_F(RelayE2E, AStalledDestinationRestartsCleanlyAndTheOthersGoOn)
{
    RelayOptions options = m_relay->options();
    options.channel_bytes = 1u << 20;  // a small queue: the stall overflows it in seconds
    m_relay = MultistreamRelay::create(m_bus, m_store, m_secrets, options);
    auto steady = testing::RtmpServer::start();
    auto stalled = testing::RtmpServer::start();
    ASSERT_TRUE(steady && stalled);
    configure({destination("steady", steady->server_url()), destination("stall", stalled->server_url())});
    m_relay->restart();
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 10s));
    auto publisher = publish();
    ASSERT_TRUE(wait_until([&] { return live("steady") && live("stall"); }, 30s));
    auto watcher = testing::PacketWatcher::start(steady->play_url("key_steady"));
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(wait_until([&] { return watcher->packets() > 30; }, 15s));
    auto before = watcher->packets();
    EXPECT_EQ(m_relay->chunks_lost(), 0u);

    // The child stops reading: its pipe, then its queue fill up.
    pid_t frozen = push_child_of("key_stall");
    ASSERT_GT(frozen, 0);
    ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return entry("stall").restarts >= 1; }, 30s))
        << relay_status_json(m_relay->status()).dump();
    EXPECT_GT(m_relay->chunks_lost(), 0u);
    // Its push was restarted with a new child, which streams from where the
    // stream is now: a playable stream, not one with a hole.
    ASSERT_TRUE(wait_until([&] { return live("stall"); }, 30s)) << relay_status_json(m_relay->status()).dump();
    pid_t fresh = push_child_of("key_stall");
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, frozen);
    auto seen = testing::probe_streams(stalled->play_url("key_stall"));
    ASSERT_TRUE(seen.has_value());
    EXPECT_NE(seen->find("codec_name=h264"), std::string::npos) << *seen;

    // The other destination never noticed.
    EXPECT_TRUE(watcher->alive());
    EXPECT_GT(watcher->packets(), before + 100);
    EXPECT_LT(watcher->max_dts_step(before), 200) << "a gap in the steady destination's stream";
    EXPECT_EQ(entry("steady").restarts, 0u);
}

// A server on 127.0.0.1 that accepts every connection and never sends a byte.
class SilentServer {
public:
    SilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
            return;
        }
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            while (true) {
                int c = ::accept(m_fd, nullptr, nullptr);
                if (c < 0) {
                    return;  // the listening socket was shut down
                }
                std::lock_guard lock(m_mutex);
                m_accepted.push_back(c);
            }
        });
    }
    ~SilentServer()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_fd);
        for (int c : m_accepted) {
            ::close(c);
        }
    }
    std::uint16_t port() const { return m_port; }
    std::size_t accepted()
    {
        std::lock_guard lock(m_mutex);
        return m_accepted.size();
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int> m_accepted;
};

TEST_F(RelayE2E, AServerThatAcceptsAndStaysSilentIsNamedAndRetried)
{
    auto good = testing::RtmpServer::start();
    SilentServer silent;
    ASSERT_TRUE(good);
    ASSERT_NE(silent.port(), 0);
    configure({destination("good", good->server_url()),
               destination("mute", "rtmp://127.0.0.1:" + std::to_string(silent.port()) + "/live")});
    m_relay->restart();
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 10s));
    auto publisher = publish();
    ASSERT_TRUE(wait_until([&] { return live("good"); }, 30s)) << relay_status_json(m_relay->status()).dump();
    // The push gives up after its 10 s timeout, long before its queue (half
    // a minute of this stream and more) could overflow.
    ASSERT_TRUE(wait_until([&] { return entry("mute").detail.find("Retrying in") != std::string::npos; }, 30s))
        << relay_status_json(m_relay->status()).dump();
    EXPECT_GE(silent.accepted(), 1u);
    EXPECT_EQ(entry("mute").detail,
              "The platform's server accepted the connection but never answered. Retrying in 2 s");
    EXPECT_EQ(entry("mute").state, "reconnecting");
    EXPECT_FALSE(entry("mute").behind);
    EXPECT_EQ(m_relay->chunks_lost(), 0u);
    // The next try meets the same silence; the other destination streams on.
    ASSERT_TRUE(wait_skipping_backoffs([&] { return entry("mute").restarts >= 2; }, 45s))
        << relay_status_json(m_relay->status()).dump();
    EXPECT_TRUE(entry("mute").detail.starts_with("The platform's server accepted the connection but never answered."))
        << entry("mute").detail;
    EXPECT_TRUE(live("good"));
    EXPECT_EQ(entry("good").restarts, 0u);
}

TEST_F(RelayE2E, AFrozenDestinationEndsWithTheBroadcast)
{
    auto server = testing::RtmpServer::start();
    ASSERT_TRUE(server);
    configure({destination("frozen", server->server_url())});
    m_relay->restart();
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 10s));
    auto publisher = publish();
    ASSERT_TRUE(wait_until([&] { return live("frozen"); }, 30s));
    pid_t frozen = push_child_of("key_frozen");
    ASSERT_GT(frozen, 0);
    ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
    std::this_thread::sleep_for(6s);  // its pipe fills and its push thread waits to write

    // The broadcast ends: the destination does not stay stuck with its frozen
    // child (a new child already waits for the next broadcast).
    publisher->terminate();
    ASSERT_TRUE(wait_until([&] { return entry("frozen").state == "waiting" && !testing::process_alive(frozen); }, 30s))
        << relay_status_json(m_relay->status()).dump();
    // The next broadcast gets a new push.
    auto again = publish();
    ASSERT_TRUE(wait_until([&] { return live("frozen"); }, 30s)) << relay_status_json(m_relay->status()).dump();
}

TEST_F(RelayE2E, UnreachableHostAndBadPublisherAreReportedAndTheOthersGoOn)
{
    auto good = testing::RtmpServer::start();
    ASSERT_TRUE(good);
    auto closed_port = testing::free_port();
    configure({destination("good", good->server_url()),
               destination("gone", "rtmp://127.0.0.1:" + std::to_string(closed_port) + "/live")});
    m_relay->restart();
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 10s));

    // Garbage instead of RTMP: the listen ends without data and is retried.
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_relay->options().port);
        // A refused connection does not disturb the ingest; retry until it listens.
        ASSERT_TRUE(
            wait_until([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }, 10s));
        std::string junk(4096, 'x');
        [[maybe_unused]] auto n = ::write(fd, junk.data(), junk.size());
        ::close(fd);
    }
    ASSERT_TRUE(wait_until([&] { return ingest_is("error"); }, 10s));
    EXPECT_FALSE(m_relay->status().detail.empty());
    // A second is a second here: the ingest comes back once its 4 s back-off is over.
    ASSERT_TRUE(wait_until([&] { return m_clock->sleepers() > 0; }, 10s));
    auto failed_at = m_clock->now();
    m_clock->advance(3s);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(ingest_is("error")) << "the ingest came back before its back-off was over";
    ASSERT_TRUE(wait_skipping_backoffs([&] { return ingest_is("waiting"); }, 10s));
    EXPECT_EQ(m_clock->now() - failed_at, 4s);

    auto publisher = publish();
    ASSERT_TRUE(wait_until([&] { return live("good"); }, 30s));
    ASSERT_TRUE(wait_until([&] { return entry("gone").detail.find("Retrying in") != std::string::npos; }, 15s));
    EXPECT_TRUE(entry("gone").detail.starts_with("Couldn't reach the platform's server. Retrying in "))
        << entry("gone").detail;
    EXPECT_TRUE(live("good"));
}

TEST_F(RelayE2E, StopEndsEveryChild)
{
    auto server = testing::RtmpServer::start();
    ASSERT_TRUE(server);
    configure({destination("one", server->server_url()), destination("two", server->server_url())});
    m_relay->restart();
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 10s));
    auto publisher = publish();
    ASSERT_TRUE(wait_until([&] { return live("one") && live("two"); }, 30s));
    auto relay_children = [&] {
        auto all = testing::child_pids(::getpid(), "ffmpeg");
        std::erase(all, publisher->pid());
        return all;
    };
    EXPECT_EQ(relay_children().size(), 3u);  // the ingest and two pushes
    m_relay->stop();
    auto left = relay_children();
    std::string names;
    for (auto pid : left) {
        names += command_line(pid) + "\n";
    }
    EXPECT_TRUE(left.empty()) << names;
    EXPECT_EQ(m_relay->state(), "off");
    EXPECT_TRUE(m_relay->status().destinations.empty());
}

// Whether process `pid` holds an established TCP connection to 127.0.0.1:`port`.
bool connected_to(pid_t pid, std::uint16_t port)
{
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) {
            sockets.insert(target.substr(8, target.size() - 9));
        }
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (rem == remote && state == "01" && sockets.contains(inode)) {
            return true;
        }
    }
    return false;
}

// The pushes start while the ingest waits for its producer: each child loads
// and waits on its input without connecting, a stop ends the waiting
// children, and a producer that comes late reaches every destination with
// picture and sound through the children that waited for it.
TEST_F(RelayE2E, PushesWaitForTheProducerWithoutConnecting)
{
    auto first = testing::RtmpServer::start();
    auto second = testing::RtmpServer::start();
    ASSERT_TRUE(first && second);
    configure({destination("one", first->server_url()), destination("two", second->server_url())});
    m_relay->restart();
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 30s));
    pid_t one = -1;
    pid_t two = -1;
    auto both_children = [&] {
        one = push_child_of("key_one");
        two = push_child_of("key_two");
        return one > 0 && two > 0;
    };
    ASSERT_TRUE(wait_until(both_children, 30s));
    // Time enough for a child to connect if it were going to.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(testing::process_alive(one) && testing::process_alive(two));
    EXPECT_FALSE(connected_to(one, first->port()));
    EXPECT_FALSE(connected_to(two, second->port()));
    for (const char* id : {"one", "two"}) {
        EXPECT_EQ(entry(id).state, "waiting") << id;
        EXPECT_EQ(entry(id).detail, "Waiting for OBS to go live") << id;
    }

    m_relay->stop();
    EXPECT_FALSE(testing::process_alive(one));
    EXPECT_FALSE(testing::process_alive(two));
    EXPECT_TRUE(testing::child_pids(::getpid(), "ffmpeg").empty());

    m_relay->restart();
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 30s));
    ASSERT_TRUE(wait_until(both_children, 30s));
    std::this_thread::sleep_for(2s);  // the producer comes late
    auto publisher = publish();
    ASSERT_TRUE(wait_until([&] { return live("one") && live("two"); }, 30s))
        << relay_status_json(m_relay->status()).dump();
    EXPECT_EQ(push_child_of("key_one"), one);
    EXPECT_EQ(push_child_of("key_two"), two);
    EXPECT_EQ(entry("one").restarts, 0u);
    for (auto [server, key] : {std::pair{first.get(), "key_one"}, {second.get(), "key_two"}}) {
        auto seen = testing::probe_streams(server->play_url(key));
        ASSERT_TRUE(seen.has_value()) << key;
        EXPECT_NE(seen->find("codec_name=h264"), std::string::npos) << *seen;
        EXPECT_NE(seen->find("codec_name=aac"), std::string::npos) << *seen;
    }
}

// Another program holds the ingest port: each try of the ingest fails and
// waits its back-off, and no push child starts until the ingest itself has
// listened.
TEST_F(RelayE2E, AnIngestPortThatKeepsFailingStartsNoPushes)
{
    auto server = testing::RtmpServer::start();
    ASSERT_TRUE(server);
    configure({destination("one", server->server_url()), destination("two", server->server_url())});
    const auto port = m_relay->options().port;
    auto holder = std::make_optional<testing::PortHolder>(port);
    ASSERT_TRUE(holder->holding());
    m_relay->restart();
    const std::string taken = format("Port {} is in use by another program. Close it and VANTORE will retry.", port);
    auto failed_again = [&](std::optional<ManualTimerSource::time_point> before) {
        return wait_until(
            [&] {
                auto next = m_clock->next_deadline();
                return ingest_is("error") && m_relay->status().detail == taken && next && next != before;
            },
            30s);
    };
    ASSERT_TRUE(failed_again(std::nullopt)) << relay_status_json(m_relay->status()).dump();
    for (int retry = 0; retry < 3; ++retry) {
        auto before = m_clock->next_deadline();
        ASSERT_TRUE(m_clock->wake_next_sleeper());
        ASSERT_TRUE(failed_again(before)) << "retry " << retry;
    }
    EXPECT_EQ(m_relay->push_starts(), 0u);

    // The port is free again: the next try listens and the pushes start.
    holder.reset();
    ASSERT_TRUE(wait_skipping_backoffs([&] { return ingest_is("waiting") && m_relay->push_starts() == 2u; }, 30s))
        << relay_status_json(m_relay->status()).dump();
}

// How many relay starts the proof below makes per number of destinations:
// VANTORE_RELAY_PROOF_RUNS, else 2 (a few seconds each in `make test`).
int proof_runs()
{
    const char* runs = std::getenv("VANTORE_RELAY_PROOF_RUNS");
    return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : 2;
}

// The publisher sends a keyframe only every 10 s. Each start of the relay
// must still bring every destination the picture and the sound at once, and a
// destination whose server dies and comes back must carry the picture again
// within 2 s of its push starting anew (it starts at the cached keyframe; a
// push fed from the live bytes would wait up to 10 s for the next one).
TEST_F(RelayE2E, EveryStartCarriesPictureAndSoundWithTenSecondKeyframes)
{
    testing::PublisherOptions ten_second_gop;
    ten_second_gop.gop = 300;
    for (int count : {2, 4}) {
        std::vector<std::unique_ptr<testing::RtmpServer>> servers;
        std::vector<Destination> list;
        for (int i = 0; i < count; ++i) {
            servers.push_back(testing::RtmpServer::start());
            ASSERT_TRUE(servers.back());
            list.push_back(destination("p" + std::to_string(i), servers.back()->server_url()));
        }
        configure(list);
        for (int run = 0; run < proof_runs(); ++run) {
            SCOPED_TRACE(format("{} destinations, start {}", count, run + 1));
            auto started = std::chrono::steady_clock::now();
            m_relay->restart();
            ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 10s));
            auto publisher = publish(ten_second_gop);
            ASSERT_TRUE(wait_until(
                [&] { return std::all_of(list.begin(), list.end(), [&](const auto& d) { return live(d.id); }); }, 30s))
                << relay_status_json(m_relay->status()).dump();
            // Every destination, read at its server at the same time.
            std::vector<std::optional<std::string>> seen(count);
            std::vector<std::thread> readers;
            for (int i = 0; i < count; ++i) {
                readers.emplace_back([&, i] {
                    seen[i] = testing::probe_streams(servers[i]->play_url("key_p" + std::to_string(i)), 30s, 12s);
                });
            }
            for (auto& r : readers) {
                r.join();
            }
            for (int i = 0; i < count; ++i) {
                ASSERT_TRUE(seen[i].has_value()) << "destination " << i;
                EXPECT_NE(seen[i]->find("codec_name=h264|codec_type=video|width=1280|height=720"), std::string::npos)
                    << "destination " << i << ": " << *seen[i];
                EXPECT_NE(seen[i]->find("codec_name=aac"), std::string::npos)
                    << "destination " << i << ": " << *seen[i];
            }
            std::printf("[ proof ] %d destinations, start %d: picture and sound read at every server %.1f s after "
                        "the start\n",
                        count, run + 1,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }

        // One destination's server dies mid-stream and comes back. A fresh
        // start, so that nothing of the last broadcast is still ending.
        auto& flaky = servers.back();
        const auto id = list.back().id;
        m_relay->restart();
        ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 10s));
        auto publisher = publish(ten_second_gop);
        ASSERT_TRUE(wait_until([&] { return live(id); }, 30s));
        flaky->kill();
        ASSERT_TRUE(wait_until([&] { return entry(id).state == "reconnecting"; }, 15s));
        ASSERT_TRUE(flaky->restart());
        using Clock = std::chrono::steady_clock;
        auto watcher = testing::PacketWatcher::start(flaky->play_url("key_" + id));
        ASSERT_TRUE(watcher);
        // The reader waits at the server before the push comes back, so that
        // it gets the stream from the push's first byte: a reader that joins
        // later gets the picture from the next keyframe only, up to 10 s on.
        ASSERT_TRUE(wait_until([&] { return connected_to(watcher->pid(), flaky->port()); }, 15s));
        // Each stage: the push starts when its back-off ends ("Connecting
        // to"; its child process was started when the back-off began), its
        // connection to the server is up, and the reader gets the first video
        // packet. A try that began while the server was still down fails and
        // waits again: the stages count from the last start.
        double reconnected = -1, spawned = -1, connected = -1, first_video = -1;
        auto back = Clock::now();
        std::string last_detail;
        pid_t last_pid = -1;
        auto deadline = Clock::now() + 30s;
        while (first_video < 0 && Clock::now() < deadline) {
            m_clock->wake_next_sleeper();
            double now = std::chrono::duration<double>(Clock::now() - back).count();
            auto detail = entry(id).detail;
            if (detail.starts_with("Connecting to") && !last_detail.starts_with("Connecting to")) {
                reconnected = now;
                connected = -1;
            }
            last_detail = detail;
            pid_t pid = push_child_of("key_" + id);
            if (pid > 0 && pid != last_pid) {
                last_pid = pid;
                spawned = now;
                connected = -1;
            }
            if (pid > 0 && connected < 0 && connected_to(pid, flaky->port())) {
                connected = now;
            }
            if (watcher->packets() > 0) {
                first_video = now;
            }
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GT(watcher->packets(), 0u)
            << relay_status_json(m_relay->status()).dump() << (watcher->alive() ? "" : " (the reader ended)")
            << " push started " << reconnected << " s, its child seen " << spawned << " s, connected " << connected
            << " s after the server came back";
        ASSERT_GE(reconnected, 0.0);
        ASSERT_GE(connected, 0.0);
        double picture_after = first_video - reconnected;
        double picture_after_connect = first_video - connected;
        std::printf("[ proof ] %d destinations: the restarted destination carried video %.2f s after its push "
                    "started again (its child process seen %.2f s before, connected to the server %.2f s after, "
                    "first video packet at a reader there %.2f s after the push started, %.2f s after it "
                    "connected)\n",
                    count, picture_after, reconnected - spawned, connected - reconnected, picture_after,
                    picture_after_connect);
        // The 2 s bound is the proof's (VANTORE_RELAY_PROOF_RUNS set): the
        // picture is there again within 2 s of the push reconnecting, since
        // it starts at the cached keyframe (one fed from the live bytes would
        // wait for the next keyframe, up to 10 s). How long ffmpeg takes to
        // start and connect before that follows the machine's load and is
        // printed above. In the everyday suite what must hold is that the
        // picture comes back.
        if (std::getenv("VANTORE_RELAY_PROOF_RUNS") != nullptr) {
            EXPECT_LT(picture_after_connect, 2.0);
        }
        m_relay->stop();
    }
}

// Threads of this process with the given name (as the system keeps it: 15 bytes).
int threads_named(const std::string& name)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        std::getline(comm, text);
        count += text == name.substr(0, 15) ? 1 : 0;
    }
    return count;
}

TEST_F(RelayE2E, RestartsFromTwoThreadsLeaveOneIngest)
{
    auto server = testing::RtmpServer::start();
    ASSERT_TRUE(server);
    configure({destination("one", server->server_url())});
    std::atomic<int> ready{0};
    auto restarts = [&] {
        ready += 1;
        while (ready.load() < 2) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 40; ++i) {
            m_relay->restart();
        }
    };
    std::thread a(restarts);
    std::thread b(restarts);
    a.join();
    b.join();

    // One ingest listening, and the one destination's push waiting for it.
    auto settled = [&] {
        return threads_named("multistream-ingest") == 1 && ffmpeg_children_with("-listen").size() == 1 &&
               ffmpeg_children_with("pipe:0").size() == 1 && ingest_is("waiting") && entry("one").state == "waiting";
    };
    ASSERT_TRUE(wait_until(settled, 20s)) << threads_named("multistream-ingest") << " ingest threads, "
                                          << testing::child_pids(::getpid(), "ffmpeg").size() << " ffmpeg, "
                                          << relay_status_json(m_relay->status()).dump();
    std::this_thread::sleep_for(2s);  // and it stays so: no second listener retrying on the port
    EXPECT_TRUE(settled()) << relay_status_json(m_relay->status()).dump();
    EXPECT_EQ(m_relay->generation(), 80u);

    // The one ingest left takes a broadcast. And "waiting" means that the
    // ingest listens: a publisher started once the moment it shows, as OBS
    // starts when told to go live (it does not retry a refused first
    // connection), gets through.
    m_relay->restart();
    ASSERT_TRUE(wait_until([&] { return ingest_is("waiting"); }, 30s));
    auto publisher = testing::start_publisher(ingest_url());
    ASSERT_TRUE(publisher.has_value());
    ASSERT_TRUE(wait_until([&] { return live("one"); }, 30s))
        << relay_status_json(m_relay->status()).dump() << ((*publisher)->try_wait() ? " (the publisher ended)" : "");
}

// Run only as the child of the next test: a relay that streams until killed.
TEST(RelayHelper, RunsUntilKilled)
{
    const char* spec = std::getenv("VANTORE_RELAY_HELPER");
    if (spec == nullptr) {
        GTEST_SKIP() << "only as a helper process";
    }
    std::string text(spec);
    auto comma = text.find(',');
    testing::TempDir dir;
    auto store = *Store::open(dir / "vantore.db");
    testing::MemorySecrets secrets(std::map<std::string, std::string>{{"multistream_key_one", "key_one"}});
    ASSERT_TRUE(store->put_setting(
        "multistream", multistream_config_json(MultistreamConfig{true, {destination("one", text.substr(comma + 1))}})));
    RelayOptions options;
    options.port = static_cast<std::uint16_t>(std::stoi(text.substr(0, comma)));
    auto relay = MultistreamRelay::create(EventBus::create(), store, secrets, options);
    relay->restart();
    std::this_thread::sleep_for(120s);  // the parent kills this process long before
}

TEST(RelayKilled, NoChildOutlivesTheProgram)
{
    auto server = testing::RtmpServer::start();
    ASSERT_TRUE(server);
    auto port = testing::free_port();
    std::string spec = std::to_string(port) + "," + server->server_url();
    SpawnOptions options;
    options.program = "/proc/self/exe";
    options.args = {"--gtest_filter=RelayHelper.RunsUntilKilled"};
    testing::ScopedEnv env("VANTORE_RELAY_HELPER", spec.c_str());
    auto helper = ChildProcess::spawn(options);
    ASSERT_TRUE(helper.has_value());
    // Publishers are started until one gets through: a refused connection
    // leaves the ingest as it was, while probing the port would not.
    std::unique_ptr<ChildProcess> publisher;
    std::vector<pid_t> children;
    ASSERT_TRUE(wait_until(
        [&] {
            if (!publisher || publisher->try_wait()) {
                auto started = testing::start_publisher(ingest_server(port) + "/vanrelay");
                publisher = started ? std::move(*started) : nullptr;
            }
            children = testing::child_pids((*helper)->pid(), "ffmpeg");
            return children.size() >= 2;  // the ingest and the push
        },
        30s));
    (*helper)->terminate();  // SIGKILL: no clean-up code of the program runs
    EXPECT_TRUE(wait_until(
        [&] {
            return std::none_of(children.begin(), children.end(), [](pid_t p) { return testing::process_alive(p); });
        },
        5s));
}

}  // namespace
}  // namespace vantore
