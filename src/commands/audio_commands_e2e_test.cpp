// The audio commands and ActionHost's audio operations through the
// dispatcher, against a private PulseAudio daemon, checked through pactl.

#include <gtest/gtest.h>

#include <signal.h>

#include "commands/command_test_support.h"
#include "testing/peers/pulse_server.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using testing::CommandFixture;
using testing::PulseServer;
using testing::TestCall;

// Starts the daemon before the fixture builds Core on it.
struct DaemonFirst {
    DaemonFirst()
    {
        std::string error;
        server = PulseServer::start(&error);
        if (server == nullptr) {
            ADD_FAILURE() << error;
            std::abort();
        }
    }
    std::unique_ptr<PulseServer> server;
};

class AudioCommandsE2E : public DaemonFirst, public CommandFixture {
protected:
    AudioCommandsE2E() : CommandFixture(server->address()) {}

    json call_json(const std::string& name, json args = json::object())
    {
        auto answer = call(name, Payload(std::move(args)));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
        return json::parse(answer.text, nullptr, false);
    }
};

TEST_F(AudioCommandsE2E, ListSetAndPeaksReachTheSoundServer)
{
    const json OK = {{"ok", true}};
    auto listing = call_json("audio_list");
    EXPECT_EQ(listing["supported"], true);
    ASSERT_EQ(listing["devices"].size(), 3u) << listing.dump();
    EXPECT_EQ(listing["devices"][0]["id"], "sink_a");
    EXPECT_EQ(listing["devices"][2]["flow"], "input");
    EXPECT_EQ(call_json("diagnostics")["audio_supported"], true);
    // ActionHost hands out the cache the listing left.
    EXPECT_EQ(json(m_core->audio_devices()), listing["devices"]);

    EXPECT_EQ(call_json("audio_set", json{{"id", "sink_b"}, {"volume", 0.4}}), OK);
    EXPECT_EQ(testing::pactl_volume_percent(*server, "sink", "sink_b"), 40);
    // Beyond 1 is 1 however far beyond, even past float's range; below 0 is 0.
    for (auto [volume, percent] : std::vector<std::pair<double, int>>{
             {1.5, 100}, {0.2, 20}, {1e39, 100}, {0.3, 30}, {1e300, 100}, {-1e300, 0}, {0.45, 45}, {-1e39, 0}}) {
        EXPECT_EQ(call_json("audio_set", json{{"id", "sink_b"}, {"volume", volume}}), OK) << volume;
        EXPECT_EQ(testing::pactl_volume_percent(*server, "sink", "sink_b"), percent) << volume;
    }
    auto rx = m_core->events.subscribe();
    EXPECT_EQ(call_json("audio_set", json{{"id", "mic_a"}, {"muted", true}}), OK);
    EXPECT_EQ(testing::pactl_mute(*server, "source", "mic_a"), "yes");
    auto event = rx.recv_for(1000ms);
    ASSERT_TRUE(std::holds_alternative<EventPtr>(event));
    EXPECT_EQ(std::get<EventPtr>(event)->kind, "audio.device.mute");

    auto refused = call("audio_set", Payload(json{{"id", "sink_zz"}, {"volume", 0.5}}));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "That device isn't available any more.");

    // ActionHost's own way in.
    ASSERT_TRUE(m_core->set_audio_device("sink_a", 0.25f, true));
    EXPECT_EQ(testing::pactl_volume_percent(*server, "sink", "sink_a"), 25);
    EXPECT_EQ(testing::pactl_mute(*server, "sink", "sink_a"), "yes");

    // The first call opens the meters; the next ones answer [id, peak] pairs.
    call_json("audio_peaks");
    json peaks;
    ASSERT_TRUE(testing::wait_until([&] { return (peaks = call_json("audio_peaks")).size() == 3; }, 3s, 100ms));
    EXPECT_EQ(peaks[0][0], "sink_a");
    EXPECT_TRUE(peaks[0][1].is_number());

    EXPECT_EQ(call_json("audio_open_settings"), OK);
    EXPECT_EQ(m_opened, std::vector<std::string>{"ms-settings:sound"});
}

TEST_F(AudioCommandsE2E, AHungServerHoldsOnlyTheAudioLaneNeverTheWindowThread)
{
    call_json("audio_peaks");
    ::kill(server->pid(), SIGSTOP);
    TestCall list;
    auto start = std::chrono::steady_clock::now();
    m_dispatcher->invoke(list.make("audio_list", Payload(json::object()), m_app));
    TestCall peaks;
    m_dispatcher->invoke(peaks.make("audio_peaks", Payload(json::object()), m_app));
    // Answered before invoke returned, while the listing still waits.
    EXPECT_EQ(peaks.count(), 1u);
    EXPECT_EQ(list.count(), 0u);
    auto answer = list.wait(10s);
    auto took = std::chrono::steady_clock::now() - start;
    ::kill(server->pid(), SIGCONT);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, R"({"supported":false,"devices":[]})");
    EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace vantore

namespace vantore {
namespace {

// A slider drag against a server that is slow to take the first change: the
// changes that come while it is out merge, the newest is sent once the first
// is done, and every call is answered only then.
TEST_F(AudioCommandsE2E, ADragWhileTheServerIsSlowEndsAtTheLastValue)
{
    using namespace std::chrono_literals;
    call_json("audio_list");
    ::kill(server->pid(), SIGSTOP);
    std::vector<TestCall> drag(5);
    m_dispatcher->invoke(drag[0].make("audio_set", Payload(json{{"id", "sink_b"}, {"volume", 0.1}}), m_app));
    for (std::size_t i = 1; i < drag.size(); ++i) {
        double volume = static_cast<double>(i + 1) / 10.0;
        m_dispatcher->invoke(drag[i].make("audio_set", Payload(json{{"id", "sink_b"}, {"volume", volume}}), m_app));
    }
    bool merged = testing::wait_until([&] { return m_core->audio_sets->waiting("sink_b") == 4; }, 10s, 1ms);
    std::size_t answered_while_stopped = 0;
    for (const auto& c : drag) {
        answered_while_stopped += c.count();
    }
    ::kill(server->pid(), SIGCONT);
    ASSERT_TRUE(merged);
    EXPECT_EQ(answered_while_stopped, 0u) << "no call is answered before its value is set or replaced";

    for (std::size_t i = 0; i < drag.size(); ++i) {
        SCOPED_TRACE(i);
        auto answer = drag[i].wait(10s);
        ASSERT_TRUE(answer.has_value());
        if (i > 0) {
            EXPECT_TRUE(answer->ok) << answer->text;
        }
    }
    EXPECT_EQ(testing::pactl_volume_percent(*server, "sink", "sink_b"), 50);
    for (const auto& c : drag) {
        EXPECT_EQ(c.count(), 1u);
    }
}

}  // namespace
}  // namespace vantore
