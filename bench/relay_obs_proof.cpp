// The relay's start proof with a real OBS Studio as the publisher: the relay
// is started again and again, OBS goes live into it, and every destination
// (an nginx-rtmp server each) is read with ffprobe at once. Each start counts
// only when every destination carries H.264 and AAC.
//
// Not a test of the suite: a proof run of many minutes, run by
// bench/relay_obs_proof.sh. Settings, from the environment:
//   VANTORE_RELAY_PROOF_RUNS      starts per number of destinations (50)
//   VANTORE_OBS_KEYINT            OBS's keyframe interval in seconds; 0 is its "auto" (2)
//   VANTORE_RELAY_DESTINATIONS    numbers of destinations, comma-separated ("2,4")

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "multistream/relay.h"
#include "obs/obs_test_support.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/peers/obs_studio.h"
#include "testing/rtmp_peers.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::wait_until;

// An unset or empty variable gives the fallback. Other text goes through atoi, so "0" is kept as
// 0, which the keyframe interval needs for "auto".
int env_int(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// Splits the list at commas and keeps the items that atoi reads as above zero, in their given
// order: "2,,4" gives 2 and 4. The test runs its whole series of starts once for each number.
std::vector<int> destination_counts()
{
    const char* text = std::getenv("VANTORE_RELAY_DESTINATIONS");
    std::stringstream list(text != nullptr && *text != '\0' ? text : "2,4");
    std::vector<int> counts;
    for (std::string item; std::getline(list, item, ',');) {
        if (std::atoi(item.c_str()) > 0) {
            counts.push_back(std::atoi(item.c_str()));
        }
    }
    return counts;
}

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// OBS's profile switched to the advanced output mode, where the stream
// encoder's keyframe interval is the one OBS shows in its settings
// ("keyint_sec": 0 is "auto", left to x264).
void write_keyint_profile(const std::filesystem::path& root, int keyint_sec)
{
    auto dir = root / "home/.config/obs-studio/basic/profiles/Test";
    std::ifstream in(dir / "basic.ini");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The same file is written again below, so the reader is closed first.
    in.close();
    auto at = text.find("Mode=Simple");
    // A fatal assertion returns from the function it stands in, which is why this helper returns
    // void.
    ASSERT_NE(at, std::string::npos);
    // 11 is the length of "Mode=Simple", so exactly that text is swapped and the rest of the line
    // stays.
    text.replace(at, 11, "Mode=Advanced");
    text += "\n[AdvOut]\nEncoder=obs_x264\nTrackIndex=1\nRecType=Standard\nRecEncoder=none\nRecFormat=mkv\n"
            "RecFilePath=" +
            (root / "rec").string() + "\nFFOutputToFile=true\n";
    // The temporary stream closes at the end of the statement, so the profile is complete on disk
    // before the caller restarts OBS.
    std::ofstream(dir / "basic.ini") << text;
    // The raw string stops right after the colon so that the number can follow: an interval of 2
    // ends the file with "keyint_sec":2}.
    std::ofstream(dir / "streamEncoder.json")
        << R"({"rate_control":"CBR","bitrate":2500,"preset":"veryfast","profile":"high","keyint_sec":)" << keyint_sec
        << "}";
}

// What OBS's log says of its stream encoder's settings (the x264 lines).
std::string encoder_settings_logged(const std::filesystem::path& root)
{
    std::filesystem::path newest;
    // With the error code a missing log folder doesn't throw: the loop finds nothing, no file
    // opens and the result is empty.
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(root / "home/.config/obs-studio/logs", ec)) {
        // OBS names its logs by date and time, so the greatest file name is the latest session.
        if (newest.empty() || f.path().filename() > newest.filename()) {
            newest = f.path();
        }
    }
    std::ifstream log(newest);
    std::string line, out;
    while (std::getline(log, line)) {
        if (line.find("keyint") != std::string::npos || line.find("x264 encoder") != std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

Destination destination(int i, const std::string& server)
{
    Destination d;
    // The id ties the pieces together: destination 0 is "p0", its stream key is stored as
    // "key_p0", and the reader asks its server for "key_p0". A change here must be made in those
    // places too.
    d.id = "p" + std::to_string(i);
    d.platform = "custom";
    d.name = "Server " + d.id;
    d.server = server;
    d.enabled = true;
    d.bitrate = 2500;
    return d;
}

TEST(RelayObsProof, EveryStartFromObsCarriesPictureAndSoundEverywhere)
{
    const int runs = env_int("VANTORE_RELAY_PROOF_RUNS", 50);
    const int keyint = env_int("VANTORE_OBS_KEYINT", 2);

    std::string error;
    auto obs = testing::ObsStudio::start("proof-Pa55word", &error);
    ASSERT_NE(obs, nullptr) << error;
    write_keyint_profile(obs->root(), keyint);
    // OBS is already running when its profile is rewritten, so it is restarted to take up the new
    // output mode. The client connects only after this.
    ASSERT_TRUE(obs->restart(&error)) << error;

    testing::TempDir dir;
    auto store = *Store::open(dir / "vantore.db");
    testing::MemorySecrets secrets{{}};
    auto bus = EventBus::create();
    RelayOptions options;
    // One port serves for the whole test: the relay gets it here, OBS's stream service is pointed
    // at it once, and every relay restart is checked on it.
    options.port = testing::free_port();
    auto relay = MultistreamRelay::create(bus, store, secrets, options);

    testing::RunningClient c(ObsConfig{"127.0.0.1", obs->port(), true}, obs->password());
    ASSERT_TRUE(c.status_is("connected", 30s));
    ASSERT_TRUE(c.request(
        "SetStreamServiceSettings",
        json{{"streamServiceType", "rtmp_custom"},
             {"streamServiceSettings", {{"server", ingest_server(options.port)}, {"key", std::string(INGEST_KEY)}}}}));
    auto streaming = [&] { return c.client->state_snapshot().stream_state == "OBS_WEBSOCKET_OUTPUT_STARTED"; };
    // An empty state counts as stopped, so the first start can be asked for before any output
    // state is known. A state between stopped and started matches neither this nor streaming(),
    // and the start loop then just waits.
    auto stopped = [&] {
        auto s = c.client->state_snapshot();
        return !s.streaming && (s.stream_state.empty() || s.stream_state == "OBS_WEBSOCKET_OUTPUT_STOPPED");
    };

    // Looks the destination up in a fresh status each time. An id the relay doesn't list gives a
    // default status instead of a failure, so polling can go on.
    auto entry = [&](const std::string& id) {
        auto s = relay->status();
        auto it = s.destinations.find(id);
        return it == s.destinations.end() ? DestinationStatus{} : it->second;
    };
    // The state alone isn't enough: bitrate and speed must be above zero too, so that data is seen
    // to flow.
    auto live = [&](const std::string& id) {
        auto e = entry(id);
        return e.state == "live" && e.kbps > 0 && e.speed > 0;
    };

    // The encoder's log lines are printed once, after the first start, because OBS logs them when
    // the encoder begins.
    bool logged_settings = false;
    for (int count : destination_counts()) {
        // servers[i] and list[i] belong together. The servers live until this number of
        // destinations is done, through all its starts.
        std::vector<std::unique_ptr<testing::RtmpServer>> servers;
        std::vector<Destination> list;
        for (int i = 0; i < count; ++i) {
            servers.push_back(testing::RtmpServer::start());
            ASSERT_TRUE(servers.back());
            list.push_back(destination(i, servers.back()->server_url()));
            ASSERT_TRUE(secrets.set_secret(stream_key_secret(list.back().id), "key_" + list.back().id));
        }
        // The destinations are in the store before the first restart below.
        ASSERT_TRUE(store->put_setting("multistream", multistream_config_json(MultistreamConfig{true, list})));

        int good_starts = 0, good_destinations = 0;
        std::vector<double> live_after, read_after;
        for (int run = 1; run <= runs; ++run) {
            SCOPED_TRACE(format("keyframe interval {} s, {} destinations, start {}", keyint, count, run));
            // Taken before the restart, so both times include the relay's own start and OBS going
            // live.
            auto started = Clock::now();
            relay->restart();
            ASSERT_TRUE(wait_until([&] { return testing::port_listens(options.port); }, 30s))
                << "the ingest never listened";
            // OBS goes live; a try that found the ingest not yet ready ends
            // by itself and is made again.
            ASSERT_TRUE(wait_until(
                [&] {
                    if (streaming()) {
                        return true;
                    }
                    // StartStream is sent only from a stopped state. The pause gives that state
                    // time to change before the next look, and a refused request needs no handling
                    // since the loop asks again until 60 s are over.
                    if (stopped()) {
                        (void)c.request("StartStream");
                        std::this_thread::sleep_for(500ms);
                    }
                    return false;
                },
                60s))
                << "OBS did not go live";
            bool all_live = wait_until(
                [&] { return std::all_of(list.begin(), list.end(), [&](const auto& d) { return live(d.id); }); }, 60s);
            // Not fatal: after a timeout the readers still show which destinations carry the
            // stream, and the time waited is entered in the figures.
            EXPECT_TRUE(all_live) << relay_status_json(relay->status()).dump();
            live_after.push_back(seconds_since(started));
            if (!logged_settings) {
                std::printf("[ proof ] OBS's stream encoder, from its log:\n%s",
                            encoder_settings_logged(obs->root()).c_str());
                logged_settings = true;
            }

            // Every destination, read at its server at the same time; the
            // reader looks longer than the keyframe interval (x264's own is
            // 250 frames, 8.3 s, under "auto").
            std::vector<std::optional<std::string>> seen(count);
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed. The index is captured by value because the loop goes on changing it, and all
            // threads are joined before the results are read.
            std::vector<std::thread> readers;
            for (int i = 0; i < count; ++i) {
                readers.emplace_back([&, i] {
                    seen[i] = testing::probe_streams(servers[i]->play_url("key_p" + std::to_string(i)), 40s, 12s);
                });
            }
            for (auto& r : readers) {
                r.join();
            }
            read_after.push_back(seconds_since(started));
            int carried = 0;
            for (int i = 0; i < count; ++i) {
                // An empty result is ruled out before its text is searched. The picture must also
                // be 1280x720, so H.264 of another size doesn't count.
                bool ok =
                    seen[i] &&
                    seen[i]->find("codec_name=h264|codec_type=video|width=1280|height=720") != std::string::npos &&
                    seen[i]->find("codec_name=aac") != std::string::npos;
                EXPECT_TRUE(ok) << "destination " << i << ": " << seen[i].value_or("(nothing read)") << "\n"
                                << relay_status_json(relay->status()).dump();
                carried += ok ? 1 : 0;
            }
            good_destinations += carried;
            // A start is good only as a whole: with 3 of 4 destinations carrying,
            // good_destinations grows by 3 and good_starts by 0.
            good_starts += carried == count ? 1 : 0;
            std::printf("[ proof ] keyint %d s, %d destinations, start %d: all live %.1f s, %d/%d carry H.264 + AAC "
                        "(read %.1f s after the start)\n",
                        keyint, count, run, live_after.back(), carried, count, read_after.back());
            std::fflush(stdout);

            ASSERT_TRUE(c.request("StopStream"));
            // Without this wait the next start could still see the old streaming state and take
            // OBS for live before it had connected to the restarted relay.
            ASSERT_TRUE(wait_until(stopped, 30s)) << "OBS did not stop streaming";
        }
        // Sorted only after the last start, since the line printed for each start takes back() as
        // the latest time. From here back() is the longest.
        std::sort(live_after.begin(), live_after.end());
        std::printf("[ proof ] SUMMARY keyint %d s (%s), %d destinations: %d/%d starts with H.264 + AAC at every "
                    "destination, %d/%d destination-starts; all live after median %.1f s, longest %.1f s\n",
                    keyint, keyint == 0 ? "auto" : "fixed", count, good_starts, runs, good_destinations, runs * count,
                    live_after[live_after.size() / 2], live_after.back());
        std::fflush(stdout);
        // The relay stops before this round's servers are destroyed at the end of the block. The
        // next number of destinations starts it again through restart().
        relay->stop();
    }
}

}  // namespace
}  // namespace vantore
