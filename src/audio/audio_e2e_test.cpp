// The audio area against a real PulseAudio daemon of its own per test,
// checked through pactl.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "audio/audio_state.h"
#include "testing/peers/pulse_server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::pactl_mute;
using testing::pactl_volume_percent;
using testing::PulseServer;
using testing::wait_until;

// Gathers events for the full span, even when some arrive early, so an empty result means that
// nothing came in all that time.
std::vector<EventPtr> collect(EventReceiver& rx, std::chrono::milliseconds span)
{
    std::vector<EventPtr> out;
    // The deadline is fixed once and each wait gets only what is left of it; with a full wait per
    // event, a steady stream would never end.
    auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return out;
        }
        auto got = rx.recv_for(left);
        // Outcomes of the wait that carry no event are skipped, and the loop ends by the deadline
        // alone.
        if (auto* e = std::get_if<EventPtr>(&got)) {
            out.push_back(*e);
        }
    }
}

// Events until one of `kind` came (included), or none when it didn't within the limit.
std::vector<EventPtr> until_kind(EventReceiver& rx, const std::string& kind, std::chrono::milliseconds limit)
{
    std::vector<EventPtr> out;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            // On a timeout the events gathered so far are dropped, so callers comparing the kinds
            // see an empty list rather than a partial one.
            return {};
        }
        auto got = rx.recv_for(left);
        if (auto* e = std::get_if<EventPtr>(&got)) {
            out.push_back(*e);
            if ((*e)->kind == kind) {
                return out;
            }
        }
    }
}

std::vector<std::string> kinds(const std::vector<EventPtr>& events, const std::string& prefix = "audio.")
{
    std::vector<std::string> out;
    for (const auto& e : events) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // test for the prefix.
        if (e->kind.rfind(prefix, 0) == 0) {
            out.push_back(e->kind);
        }
    }
    return out;
}

// The pointer leads into the list passed in. Given a temporary list, it is good only until the end
// of the full expression, so such calls read the value at once.
const json* device(const std::vector<json>& devices, const std::string& id)
{
    for (const auto& d : devices) {
        if (d["id"] == id) {
            return &d;
        }
    }
    return nullptr;
}

// Gives each test a daemon of its own and an audio area connected to it, with the first listing
// already done.
class AudioE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        server = PulseServer::start(&error);
        ASSERT_NE(server, nullptr) << error;
        // Subscribed before the audio area exists, so no event it publishes can be missed.
        rx.emplace(bus.subscribe());
        audio = AudioState::create(bus, AudioState::Options{server->address()});
        audio->wait_first_listing();
    }

    // Lets go of the audio area while the server object and the bus are still there.
    void TearDown() override { audio.reset(); }

    // Runs pactl, expects success and returns its output without trailing newlines. That way an
    // empty listing equals an empty string, and the module number printed by load-module can be
    // passed straight to unload-module.
    std::string pactl_ok(const std::vector<std::string>& args)
    {
        auto out = server->pactl(args);
        EXPECT_EQ(out.code, 0) << out.text;
        while (!out.text.empty() && out.text.back() == '\n') {
            out.text.pop_back();
        }
        return out.text;
    }

    EventBus bus = EventBus::create();
    std::optional<EventReceiver> rx;
    std::unique_ptr<PulseServer> server;
    std::shared_ptr<AudioState> audio;
};

TEST_F(AudioE2E, ListsOutputsThenInputsWithoutMonitorsAsPactlSeesThem)
{
    // The cache was filled once at creation.
    ASSERT_EQ(audio->devices().size(), 3u);
    EXPECT_TRUE(audio->supported());

    // Changed behind the area's back, so the next listing has to ask the daemon rather than repeat
    // its cache.
    pactl_ok({"set-sink-volume", "sink_b", "30%"});
    pactl_ok({"set-sink-mute", "sink_b", "1"});
    auto listing = audio->list();
    ASSERT_TRUE(listing.supported);
    ASSERT_EQ(listing.devices.size(), 3u);
    EXPECT_EQ(listing.devices[0]["id"], "sink_a");
    EXPECT_EQ(listing.devices[1]["id"], "sink_b");
    EXPECT_EQ(listing.devices[2]["id"], "mic_a");

    const auto& a = listing.devices[0];
    EXPECT_EQ(a["name"], "SinkA");
    EXPECT_EQ(a["flow"], "output");
    EXPECT_EQ(a["state"], "active");
    EXPECT_EQ(a["default"], true);
    EXPECT_EQ(a["default_comms"], true);
    EXPECT_NEAR(a["volume"].get<double>(), 1.0, 1e-6);
    EXPECT_EQ(a["muted"], false);
    // Keys in byte order.
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"default", "default_comms", "flow", "id", "muted", "name", "state", "volume"}));

    const auto& b = listing.devices[1];
    EXPECT_EQ(b["name"], "SinkB");
    EXPECT_EQ(b["default"], false);
    // The area reports a fraction and pactl a percentage; rounding after the multiplication makes
    // 0.3 and 30 compare equal despite float error.
    EXPECT_EQ(std::lround(b["volume"].get<double>() * 100), pactl_volume_percent(*server, "sink", "sink_b"));
    EXPECT_EQ(b["muted"], true);

    const auto& mic = listing.devices[2];
    EXPECT_EQ(mic["flow"], "input");
    EXPECT_EQ(mic["default"], true);
    auto description = pactl_ok({"list", "sources"});
    // The name shown for an input is the description the daemon gives it, not its id.
    EXPECT_NE(description.find("Description: " + mic["name"].get<std::string>()), std::string::npos);

    // Moves both defaults, the output to an existing device and the input to a new one. Each flow
    // must then have exactly one default, and the old ones must have lost the mark.
    pactl_ok({"set-default-sink", "sink_b"});
    pactl_ok({"load-module", "module-null-source", "source_name=mic_b"});
    pactl_ok({"set-default-source", "mic_b"});
    listing = audio->list();
    ASSERT_EQ(listing.devices.size(), 4u);
    EXPECT_EQ((*device(listing.devices, "sink_a"))["default"], false);
    EXPECT_EQ((*device(listing.devices, "sink_b"))["default"], true);
    EXPECT_EQ((*device(listing.devices, "mic_a"))["default"], false);
    EXPECT_EQ((*device(listing.devices, "mic_b"))["default"], true);
    // Listing also refills the cache, so the cached list now includes the fourth device.
    EXPECT_EQ(audio->devices(), listing.devices);
}

TEST_F(AudioE2E, SetsVolumeAndMuteAsPactlReadsThem)
{
    struct Case {
        float volume;
        int percent;
    };
    // Sinks and sources are set through different pactl kinds, so the same volumes are tried on
    // one of each.
    for (const auto& [kind, id] : {std::pair<std::string, std::string>{"sink", "sink_a"}, {"source", "mic_a"}}) {
        constexpr float INF = std::numeric_limits<float>::infinity();
        // Infinity is what a number beyond float's range arrives as.
        for (auto c : {Case{0.4f, 40}, Case{1.7f, 100}, Case{-0.2f, 0}, Case{0.75f, 75}, Case{INF, 100}, Case{0.3f, 30},
                       Case{-INF, 0}}) {
            // Out-of-range volumes are limited, not refused: 1.7 reads back as 100 percent, -0.2
            // as 0, and the infinities as the end they point to.
            ASSERT_TRUE(audio->set_device(id, c.volume, std::nullopt)) << id << " " << c.volume;
            EXPECT_EQ(pactl_volume_percent(*server, kind, id), c.percent) << id << " " << c.volume;
            // Read from the cache without a new listing, so setting a volume must update the
            // cached entry as well.
            EXPECT_EQ(std::lround((*device(audio->devices(), id))["volume"].get<double>() * 100), c.percent);
        }
    }
    // NaN is no volume: refused, and the device keeps its own.
    auto nan = audio->set_device("sink_a", std::numeric_limits<float>::quiet_NaN(), std::nullopt);
    ASSERT_FALSE(nan.has_value());
    EXPECT_EQ(nan.error().message, "That volume isn't a number.");
    // The last volume in the loop above was minus infinity, which left the sink at 0; any other
    // value here would mean the NaN had been applied.
    EXPECT_EQ(pactl_volume_percent(*server, "sink", "sink_a"), 0);
    // Volume alone publishes nothing.
    EXPECT_TRUE(kinds(collect(*rx, 300ms)).empty());

    ASSERT_TRUE(audio->set_device("sink_a", std::nullopt, true));
    EXPECT_EQ(pactl_mute(*server, "sink", "sink_a"), "yes");
    EXPECT_EQ((*device(audio->devices(), "sink_a"))["muted"], true);
    auto events = collect(*rx, 300ms);
    // Exactly one event for one mute change, although the daemon may report the change back too.
    ASSERT_EQ(kinds(events), std::vector<std::string>{"audio.device.mute"});
    EXPECT_EQ(events[0]->data, (json{{"id", "sink_a"}, {"muted", true}}));

    // Both values in one call: each must reach the daemon.
    ASSERT_TRUE(audio->set_device("mic_a", 0.5f, false));
    EXPECT_EQ(pactl_mute(*server, "source", "mic_a"), "no");
    EXPECT_EQ(pactl_volume_percent(*server, "source", "mic_a"), 50);
}

TEST_F(AudioE2E, RefusesDevicesThatAreNotThereWithOneSentence)
{
    // The device is set successfully once before it is removed, so the refusal below comes from
    // its absence and not from a name that never worked.
    auto module = pactl_ok({"load-module", "module-null-sink", "sink_name=sink_gone"});
    ASSERT_TRUE(audio->set_device("sink_gone", 0.5f, std::nullopt));
    pactl_ok({"unload-module", module});
    // Besides the removed sink, these are an empty id, one of 1,048,576 characters, a monitor
    // source, which the area doesn't list, and an id with a line break. Each must give the same
    // sentence for volume alone and for mute alone.
    for (const std::string& id : {std::string("sink_gone"), std::string(), std::string(1 << 20, 'x'),
                                  std::string("sink_a.monitor"), std::string("bad\nname")}) {
        for (auto [volume, muted] :
             {std::pair<std::optional<float>, std::optional<bool>>{0.5f, std::nullopt}, {std::nullopt, true}}) {
            auto done = audio->set_device(id, volume, muted);
            // Only the first 20 characters go into a failure message, since one of the ids is a
            // megabyte long.
            ASSERT_FALSE(done) << id.substr(0, 20);
            EXPECT_EQ(done.error().message, "That device isn't available any more.") << id.substr(0, 20);
        }
    }
    // Nothing set means nothing done, and success.
    EXPECT_TRUE(audio->set_device("sink_gone", std::nullopt, std::nullopt));
    // The connection survived all of it.
    EXPECT_TRUE(audio->set_device("sink_a", 0.3f, std::nullopt));
    EXPECT_EQ(pactl_volume_percent(*server, "sink", "sink_a"), 30);
}

TEST_F(AudioE2E, ServerThatHangsIsGivenUpAfterTheTimeLimit)
{
    ::kill(server->pid(), SIGSTOP);
    // A stopped daemon keeps its socket open but answers nothing, so the calls run into their time
    // limit instead of failing to connect. No check stands between the stop and the continue,
    // because a failed assertion would leave the test with the daemon still frozen.
    auto start = std::chrono::steady_clock::now();
    auto listing = audio->list();
    auto set = audio->set_device("sink_a", 0.5f, std::nullopt);
    auto took = std::chrono::steady_clock::now() - start;
    ::kill(server->pid(), SIGCONT);
    EXPECT_FALSE(listing.supported);
    EXPECT_TRUE(listing.devices.empty());
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "The sound server didn't answer in time.");
    // Two calls of at most 2 s each, with room for a busy machine.
    EXPECT_LT(took, 6s);
    // The lower bound shows that both calls waited out their limit: twice 2 s is 4 s, less 100 ms
    // of tolerance.
    EXPECT_GE(took, 3900ms);
    // It answers again once the server does.
    EXPECT_TRUE(wait_until([&] { return audio->list().supported; }, 10s, 100ms));
}

TEST_F(AudioE2E, WatcherReportsDevicesThatComeGoAndBecomeDefault)
{
    audio->start_watcher();
    // Open meters change nothing of what the watcher reports.
    ASSERT_TRUE(wait_until([&] { return audio->peaks().size() == 3; }, 3s, 100ms));
    // Taken before pactl runs, so the time measured includes pactl's own start.
    auto start = std::chrono::steady_clock::now();
    auto module =
        pactl_ok({"load-module", "module-null-sink", "sink_name=sink_c", "sink_properties=device.description=SinkC"});
    // The watcher sends the general event after the specific ones, so waiting for it collects the
    // whole report of one change.
    auto events = until_kind(*rx, "audio.devices", 5s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"audio.device.connected", "audio.devices"}));
    EXPECT_EQ(events[0]->data, (json{{"id", "sink_c"}, {"name", "SinkC"}, {"flow", "output"}}));
    // The report comes only after a pause, which is what lets several changes in quick succession
    // share one listing.
    EXPECT_GE(took, 400ms);
    // The same device must not be reported a second time once things have settled.
    EXPECT_TRUE(kinds(collect(*rx, 700ms)).empty());

    pactl_ok({"set-default-sink", "sink_c"});
    events = until_kind(*rx, "audio.devices", 5s);
    // The new default was already known as a device, so no connected event comes with it.
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"audio.default.changed", "audio.devices"}));
    EXPECT_EQ(events[0]->data["id"], "sink_c");

    pactl_ok({"unload-module", module});
    events = until_kind(*rx, "audio.devices", 5s);
    // The default falls back to SinkA.
    ASSERT_EQ(kinds(events),
              (std::vector<std::string>{"audio.device.disconnected", "audio.default.changed", "audio.devices"}));
    // The device is gone from the daemon by now, so its name and flow must come from what the
    // watcher knew before.
    EXPECT_EQ(events[0]->data, (json{{"id", "sink_c"}, {"name", "SinkC"}, {"flow", "output"}}));
    EXPECT_EQ(events[1]->data["id"], "sink_a");

    // Three loads in a burst cost one listing. The daemon is held while the
    // three requests queue up, so it carries them out within milliseconds
    // however slowly pactl starts on a busy machine.
    ::kill(server->pid(), SIGSTOP);
    std::vector<std::thread> loads;
    for (const char* name : {"sink_x", "sink_y", "sink_z"}) {
        // Each pactl call blocks until the daemon answers, and the daemon is stopped, so every
        // load needs a thread of its own.
        loads.emplace_back([this, name] {
            pactl_ok({"load-module", "module-null-sink", std::string("sink_name=") + name});
        });
    }
    // Time for all three pactl processes to start and send their requests before the daemon goes
    // on.
    std::this_thread::sleep_for(500ms);
    ::kill(server->pid(), SIGCONT);
    // Joining has to come after the continue signal, since the loads can't finish while the daemon
    // is stopped.
    for (auto& t : loads) {
        t.join();
    }
    events = collect(*rx, 1500ms);
    auto seen = kinds(events);
    // The events are counted rather than compared in order, because the three loads race and may
    // arrive in any order.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "audio.devices"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "audio.device.connected"), 3);

    // Volume and mute changes don't wake it.
    for (int i = 0; i < 50; ++i) {
        // The volume runs from 20 to 69 percent and the mute flips every round, so all 100 calls
        // are real changes the daemon announces.
        pactl_ok({"set-sink-volume", "sink_a", std::to_string(20 + i) + "%"});
        pactl_ok({"set-source-mute", "mic_a", i % 2 == 0 ? "1" : "0"});
    }
    EXPECT_TRUE(kinds(collect(*rx, 1000ms)).empty());
}

TEST_F(AudioE2E, ServerThatGoesAndComesBackReportsOnlyRealChanges)
{
    audio->start_watcher();
    server->kill();
    auto events = until_kind(*rx, "audio.devices", 5s);
    // Losing the server isn't reported as each device being disconnected; only the general event
    // says that the list has changed.
    EXPECT_EQ(kinds(events), std::vector<std::string>{"audio.devices"});
    auto listing = audio->list();
    EXPECT_FALSE(listing.supported);
    EXPECT_FALSE(audio->supported());
    EXPECT_TRUE(listing.devices.empty());
    auto set = audio->set_device("sink_a", 0.5f, std::nullopt);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "No sound server found.");
    // Commands that fail while the server is away must not publish anything either.
    EXPECT_TRUE(kinds(collect(*rx, 500ms)).empty());

    std::string error;
    ASSERT_TRUE(server->restart(&error)) << error;
    events = until_kind(*rx, "audio.devices", 10s);
    // The same devices came back, so none of them counts as newly connected.
    EXPECT_EQ(kinds(events), std::vector<std::string>{"audio.devices"});
    EXPECT_TRUE(audio->list().supported);

    server->kill();
    // Consumes the event for the server's loss, so that the next wait ends at the one for its
    // return.
    until_kind(*rx, "audio.devices", 5s);
    ASSERT_TRUE(server->restart(&error, PulseServer::Devices{.sink_b = false})) << error;
    events = until_kind(*rx, "audio.devices", 10s);
    // The missing sink shows up only now, which means the comparison is with the devices known
    // before the server went, not with the empty list in between.
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"audio.device.disconnected", "audio.devices"}));
    EXPECT_EQ(events[0]->data["id"], "sink_b");
}

TEST(AudioNoServer, MissingSocketIsUnsupportedAndCommandsFailAtOnce)
{
    testing::TempDir dir;
    auto bus = EventBus::create();
    // The directory of the socket doesn't exist either, so there is nothing to connect to and no
    // trace of a server beforehand.
    auto socket = dir / "run/native";
    auto audio = AudioState::create(bus, AudioState::Options{"unix:" + socket.string()});
    audio->wait_first_listing();
    auto start = std::chrono::steady_clock::now();
    auto listing = audio->list();
    auto set = audio->set_device("sink_a", std::nullopt, true);
    // With no socket the calls fail on connecting and must not use up the limit of 2 s that a
    // silent server gets.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_FALSE(listing.supported);
    EXPECT_FALSE(audio->supported());
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "No sound server found.");
    EXPECT_TRUE(audio->peaks().empty());
    // Nothing was started in its place.
    EXPECT_FALSE(std::filesystem::exists(dir / "run"));
}

TEST_F(AudioE2E, PeaksFollowWhatPlaysAndTheMetersCloseAfterTheLastCall)
{
    auto tone = server->tone(6);
    ASSERT_TRUE(std::filesystem::exists(tone));
    // The meters open on the first call and measure silence until the tone plays.
    ASSERT_TRUE(wait_until([&] { return audio->peaks().size() == 3; }, 3s, 100ms));
    auto player = server->play(tone, "sink_a");
    ASSERT_TRUE(player.has_value());

    // Both start at the value that would fail the test, a at silence and b at full level, so
    // neither check can pass without a real reading.
    double a = 0.0;
    double b = 1.0;
    json last;
    auto start = std::chrono::steady_clock::now();
    bool loud = wait_until(
        [&] {
            // Kept outside the lambda so that a failure can print the last reading.
            last = audio->peaks();
            for (const auto& pair : last) {
                if (pair[0] == "sink_a") {
                    a = pair[1].get<double>();
                } else if (pair[0] == "sink_b") {
                    b = pair[1].get<double>();
                }
            }
            return a > 0.1;
        },
        5s, 100ms);
    ASSERT_TRUE(loud) << last.dump();
    std::cerr << "sink_a above 0.1 after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    // A tone on one sink must not show on the other, so each meter follows its own device.
    EXPECT_LT(b, 0.01);
    // Outputs, then inputs.
    ASSERT_EQ(last.size(), 3u) << last.dump();
    EXPECT_EQ(last[2][0], "mic_a");
    // One meter for each listed device, counted by the area itself; the next line asks the daemon
    // for the same streams.
    EXPECT_EQ(audio->open_meters(), 3u);
    EXPECT_NE(pactl_ok({"list", "short", "source-outputs"}), "");

    player->stop(SIGTERM, 1000);
    // Polls through pactl and not through peaks, because another call for the peaks would keep the
    // meters open.
    EXPECT_TRUE(wait_until([&] { return pactl_ok({"list", "short", "source-outputs"}).empty(); }, 4s, 100ms));
    EXPECT_EQ(audio->open_meters(), 0u);
}

}  // namespace
}  // namespace vantore
