/*
 * Runs the engine on the real library against live peers (an RTMP server, an ffmpeg that listens
 * for SRT, files on disk) and checks how streams, links and the replay buffer start, share the
 * encoder, fail and end. A test makes its harness, starts the peers, sets limits or retries, then
 * makes and starts the engine; the settings must be in place before make_engine(). Where events
 * matter, an EventLog subscribes before the step it watches, and its counts are compared with what
 * status() says at the same point. What was sent is judged from outside, by probing the server or
 * the written file.
 */
#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "studio_engine/encoders.h"
#include "studio_engine/libobs_tests/libobs_harness.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using testing::LibobsHarness;
using testing::probe_file;
using testing::small_collection;

// Every event of the kinds asked, as it came.
class EventLog {
public:
    // Subscribes at construction, so a log has to exist before the step whose events it should
    // count.
    EventLog(const EventBus& bus, std::vector<std::string> kinds) : m_events(bus.subscribe(std::move(kinds))) {}

    // Reads what has come so far.
    const std::vector<CoreEvent>& seen()
    {
        // Takes what is queued and stops at the first answer that isn't an event, so reading the
        // log doesn't hold up a test.
        while (true) {
            auto got = m_events.try_recv();
            if (!std::holds_alternative<EventPtr>(got)) {
                break;
            }
            m_seen.push_back(*std::get<EventPtr>(got));
        }
        // The reference is to the growing list itself: a later seen(), count() or clear() may move
        // or empty what it shows.
        return m_seen;
    }

    // Counts from the log's start, not from the last call. The first test therefore expects 1, 2,
    // 3 and then 4 stops from the same log.
    std::size_t count(const std::string& kind)
    {
        std::size_t n = 0;
        for (const auto& event : seen()) {
            n += event.kind == kind ? 1 : 0;
        }
        return n;
    }

    void clear()
    {
        seen();
        m_seen.clear();
    }

private:
    EventReceiver m_events;
    std::vector<CoreEvent> m_seen;
};

// The bitrate the shared video encoder was made with.
long long encoder_kbps(const LibobsHarness& h)
{
    // The lookup hands out a reference of its own, which is released below; kept, it would hold
    // the encoder alive after the engine let go of it.
    obs_encoder_t* encoder = h.api.obs_get_encoder_by_name("Studio video");
    // -1 stands for no encoder and also for settings without a bitrate, so neither can pass for a
    // real rate.
    if (encoder == nullptr) {
        return -1;
    }
    obs_data_t* settings = h.api.obs_encoder_get_settings(encoder);
    // The JSON text belongs to the settings object, so it is parsed before that object is
    // released.
    auto read = nlohmann::json::parse(h.api.obs_data_get_json(settings));
    h.api.obs_data_release(settings);
    h.api.obs_encoder_release(encoder);
    return read.value("bitrate", -1LL);
}

// Decodes the whole file and throws the result away. At this log level ffmpeg prints errors alone,
// so an empty text means every frame could be decoded.
std::string decode_errors(const std::filesystem::path& file)
{
    auto decoded = testing::run_capture("ffmpeg", {"-v", "error", "-i", file.string(), "-f", "null", "-"}, 60s);
    // The stand-by text isn't empty, so a decode that hangs fails a comparison with "" instead of
    // passing it.
    return decoded.value_or("(ffmpeg didn't finish)");
}

// The clock ends the wait; the limit handed over is one second longer than the span, so it doesn't
// cut the sleep short.
void sleep_for(std::chrono::milliseconds span)
{
    auto until = std::chrono::steady_clock::now() + span;
    testing::wait_until([&] { return std::chrono::steady_clock::now() >= until; }, span + 1s, 50ms);
}

// The full data of a stream event. Tests compare the whole object, so an added or missing field
// fails them too.
const nlohmann::json STUDIO_SOURCE = {{"source", "vantore_studio"}};

// Takes one engine through recording, streaming beside it, stopping, streaming alone, restarting
// and shutdown. The order matters: whichever output starts first fixes the encoder's rate for
// those that join it, and the stop counts build on one another.
TEST(StreamsLibobs, StreamsToAServerOnTheSharedEncoderAndSaysOnceThatItStopped)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    auto nginx = testing::RtmpServer::start();
    ASSERT_NE(nginx, nullptr);
    h.make_engine();
    // "engine.output.stopped" is watched to show that a stop someone asked for isn't also reported
    // as an output that ended by itself.
    EventLog events(h.bus, {"obs.stream.started", "obs.stream.stopped", "engine.output.stopped"});
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    // A recording made the encoder at 12000 kbps; a stream asking 6000
    // while it runs streams at 12000.
    auto file = h.root / "take.mkv";
    auto recording = h.engine->start_recording(file.string());
    ASSERT_TRUE(recording.has_value()) << recording.error().message;
    EXPECT_EQ(encoder_kbps(h), 12000);
    // Taken before the start so that the reported start time can be held between this moment and
    // the one after it.
    double asked_at = unix_now();
    auto started = h.engine->start_stream(nginx->server_url(), "studio", 6000);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    auto status = h.engine->status();
    EXPECT_TRUE(status.streaming);
    EXPECT_TRUE(status.recording);
    EXPECT_GE(status.since, asked_at);
    EXPECT_LE(status.since, unix_now());
    EXPECT_EQ(encoder_kbps(h), 12000);

    // The server gets a stream a player reads.
    auto probed = testing::probe_streams(nginx->play_url("studio"));
    ASSERT_TRUE(probed.has_value());
    // The session sends its canvas unscaled, so the size a player sees is the collection's canvas.
    EXPECT_NE(probed->find("codec_name=h264|codec_type=video|width=640|height=360"), std::string::npos) << *probed;
    EXPECT_NE(probed->find("codec_name=aac|codec_type=audio"), std::string::npos) << *probed;

    // The rate the engine reports, once a second, holds near the encoder's.
    std::vector<double> rates;
    auto until = std::chrono::steady_clock::now() + 10s;
    // No rate is negative, so the first reading differs from this and is kept, even when it is 0.
    double last_seen = -1;
    while (std::chrono::steady_clock::now() < until) {
        double kbps = h.engine->status().stream_kbps;
        // The status is read about ten times a second but its rate changes once a second, so a
        // reading is kept only when it differs from the one before. Two seconds with exactly the
        // same rate count once.
        if (kbps != last_seen) {
            rates.push_back(kbps);
            last_seen = kbps;
        }
        sleep_for(100ms);
    }
    // Ten seconds give about ten readings; eight leaves room for a late tick or two equal rates in
    // a row.
    ASSERT_GE(rates.size(), 8u);
    double sum = 0;
    for (double r : rates) {
        sum += r;
    }
    double mean = sum / static_cast<double>(rates.size());
    // The margin is a fifth of 12000, so a mean from 9600 to 14400 passes.
    EXPECT_NEAR(mean, 12000, 2400) << ::testing::PrintToString(rates);
    EXPECT_FALSE(h.engine->status().reconnecting);
    // A bitrate no encoder takes is refused without touching the stream.
    auto refused = h.engine->start_stream(nginx->server_url(), "studio", 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ENGINE_BAD_BITRATE);
    EXPECT_TRUE(h.engine->status().streaming);
    // start_stream() checks the bitrate before it stops the running stream, so the refusal leaves
    // no stop event.
    EXPECT_EQ(events.count("obs.stream.stopped"), 0u);

    h.engine->stop_stream();
    status = h.engine->status();
    EXPECT_FALSE(status.streaming);
    EXPECT_EQ(status.stream_kbps, 0);
    EXPECT_TRUE(status.recording);
    // A stop while nothing streams says nothing more.
    h.engine->stop_stream();
    h.engine->stop_recording();
    // Asserted rather than expected, because front() below needs at least one event.
    ASSERT_EQ(events.count("obs.stream.stopped"), 1u);
    EXPECT_EQ(events.seen().front().data, STUDIO_SOURCE);
    // The engine leaves "started" to whoever asked for the stream.
    EXPECT_EQ(events.count("obs.stream.started"), 0u);
    EXPECT_EQ(events.count("engine.output.stopped"), 0u);
    EXPECT_NE(probe_file(file).find("codec_name=h264"), std::string::npos);

    // With nothing running, another bitrate makes a new encoder, and the
    // status says which encoder again before the stream runs.
    EventLog statuses(h.bus, {"engine.status"});
    started = h.engine->start_stream(nginx->server_url(), "studio", 6000);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    // Nothing is active any more, so the encoder isn't held at 12000 and is made again at the rate
    // asked.
    EXPECT_EQ(encoder_kbps(h), 6000);
    std::vector<std::pair<bool, std::string>> published;
    for (const auto& event : statuses.seen()) {
        // A status without these fields reads as not streaming and no encoder, which fails the
        // comparison below rather than throwing.
        published.emplace_back(event.data.value("streaming", false), event.data.value("encoder", ""));
    }
    // At least three, as more statuses may follow; the first three are the ones whose order is
    // fixed.
    ASSERT_GE(published.size(), 3u);
    // The stop before the start, the new encoder, then the stream running.
    EXPECT_EQ(published[0], std::make_pair(false, std::string("CPU (x264)")));
    // Equal to the one before it in both fields: the new encoder has the same label, and it is
    // published all the same.
    EXPECT_EQ(published[1], std::make_pair(false, std::string("CPU (x264)")));
    EXPECT_EQ(published[2], std::make_pair(true, std::string("CPU (x264)")));
    // Starting it again ends the running stream first: one more "stopped".
    started = h.engine->start_stream(nginx->server_url(), "studio", 6000);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_EQ(events.count("obs.stream.stopped"), 2u);
    EXPECT_TRUE(h.engine->status().streaming);
    h.engine->stop_stream();
    EXPECT_EQ(events.count("obs.stream.stopped"), 3u);

    // A stream still running when the engine shuts down ends there, once.
    started = h.engine->start_stream(nginx->server_url(), "studio", 6000);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    h.engine->shutdown();
    EXPECT_EQ(h.engine->status().state, "off");
    // The four ends so far are one asked for, one replaced by a restart, another asked for, and
    // this shutdown.
    EXPECT_EQ(events.count("obs.stream.stopped"), 4u);
    for (const auto& event : events.seen()) {
        EXPECT_EQ(event.data, STUDIO_SOURCE);
    }
}

// Goes through ways a start can fail on one running engine, so a case that left something behind
// would upset the next.
TEST(StreamsLibobs, RefusedStreamsAndBadRequestsFailWithASentenceAndNothingRuns)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    // This server takes the connection and then refuses the publish, so the output can start
    // before it is turned away. That is the case the session's wait after the first data is there
    // for.
    auto denying = testing::RtmpServer::start(false, 0, 0, "application live { live on; deny publish all; }");
    ASSERT_NE(denying, nullptr);
    h.make_engine();
    EventLog events(h.bus, {"obs.stream.started", "obs.stream.stopped", "engine.output.stopped"});
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    struct Case {
        std::string what;
        std::string server;
        std::uint32_t kbps;
        // The default covers the cases that get as far as an output; the two bitrate cases name
        // their own code.
        std::string_view code = ENGINE_OUTPUT_NOT_STARTED;
    };
    // The bitrate cases use a server that is up, so the code they return shows that the rate was
    // judged and not the connection. 4294967295 is the largest 32-bit value and must be refused as
    // too high, not wrapped to something small.
    std::vector<Case> cases{
        {"a closed port", "rtmp://127.0.0.1:" + std::to_string(testing::free_port()) + "/live", 2500},
        {"a server that denies publishing", denying->server_url(), 2500},
        {"an address that isn't RTMP", "http://127.0.0.1:" + std::to_string(denying->port()) + "/live", 2500},
        {"no address at all", "", 2500},
        {"no bitrate", denying->server_url(), 0, ENGINE_BAD_BITRATE},
        {"the largest bitrate", denying->server_url(), 4294967295u, ENGINE_BAD_BITRATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto began = std::chrono::steady_clock::now();
        auto refused = h.engine->start_stream(c.server, "studio", c.kbps);
        auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(refused.has_value());
        EXPECT_FALSE(refused.error().message.empty());
        EXPECT_EQ(refused.error().code, c.code) << refused.error().message;
        // Within the start limit, with time to spare: the refusal is seen,
        // not waited out.
        EXPECT_LT(took, 9s) << refused.error().message;
        EXPECT_FALSE(h.engine->status().streaming);
        EXPECT_EQ(h.engine->status().stream_kbps, 0);
    }
    // No stream was live, so none ended; the tick finds nothing to reap.
    sleep_for(1500ms);
    // The wait was longer than the one-second tick, so a leftover output would have been found and
    // reported by now.
    EXPECT_EQ(events.seen().size(), 0u);
    EXPECT_FALSE(h.engine->status().streaming);
}

// Follows one lost server through the two states a user can see: first reconnecting while still
// streaming, then ended with a reason.
TEST(StreamsLibobs, ADroppedStreamRetriesThenEndsOnceWithItsReason)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    auto nginx = testing::RtmpServer::start();
    ASSERT_NE(nginx, nullptr);
    // Two tries one second apart, so the stream gives up within the test's limits. Set before
    // make_engine(), as the engine gets it when it is made.
    h.stream_retries = ObsSessionParts::Retries{2, 1};
    h.make_engine();
    EventLog events(h.bus, {"obs.stream.stopped", "engine.output.stopped"});
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    auto started = h.engine->start_stream(nginx->server_url(), "studio", 2500);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    // Waits until data flows, so the kill hits a stream that was really sending and not one still
    // settling.
    ASSERT_TRUE(testing::wait_until([&] { return h.engine->status().stream_kbps > 0; }, 10s));
    nginx->kill();

    // While the library tries again the stream still counts as running.
    ASSERT_TRUE(testing::wait_until([&] { return h.engine->status().reconnecting; }, 15s));
    EXPECT_TRUE(h.engine->status().streaming);
    EXPECT_EQ(events.count("obs.stream.stopped"), 0u);

    // Out of tries, it ends: reported by the tick, and said once.
    ASSERT_TRUE(testing::wait_until([&] { return events.count("engine.output.stopped") == 1; }, 30s));
    auto status = h.engine->status();
    EXPECT_FALSE(status.streaming);
    EXPECT_FALSE(status.reconnecting);
    // rfind() with position 0 looks at the start of the text alone, so this asks whether the
    // detail begins with these words.
    EXPECT_EQ(status.detail.rfind("Stream stopped", 0), 0u) << status.detail;
    for (const auto& event : events.seen()) {
        if (event.kind == "engine.output.stopped") {
            EXPECT_EQ(event.data.value("output", ""), "Stream");
        }
    }
    // The stream has already ended, so this stop must add no second event; the wait after it gives
    // the tick a chance to report twice.
    h.engine->stop_stream();
    sleep_for(1500ms);
    EXPECT_EQ(events.count("obs.stream.stopped"), 1u);
    EXPECT_EQ(events.count("engine.output.stopped"), 1u);
}

// An ffmpeg that listens for one SRT caller and writes what it sends to a
// transport stream file.
struct SrtListener {
    // Picked when the listener is made, so url() and start() agree on it.
    std::uint16_t port = testing::free_port();
    std::filesystem::path file;
    std::unique_ptr<ChildProcess> child;

    // False when ffmpeg can't be run or the port isn't bound within ten seconds; a caller should
    // not connect before this is true.
    bool start(const std::filesystem::path& into)
    {
        file = into;
        SpawnOptions options;
        options.program = "ffmpeg";
        // The streams are copied, not encoded again, so probing the file shows what the link
        // itself sent. The latency is in microseconds: 200000 is 0.2 s, the same as the caller
        // asks for.
        options.args = {
            "-hide_banner", "-loglevel",  "error",
            "-y",           "-i",         "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&latency=200000",
            "-c",           "copy",       "-f",
            "mpegts",       file.string()};
        auto spawned = ChildProcess::spawn(options);
        if (!spawned) {
            return false;
        }
        child = std::move(*spawned);
        // UDP: nothing to connect to; the listener is up once ffmpeg runs.
        return testing::wait_until([&] { return ss_listens(); }, 10s);
    }

    // With its header switched off, ss prints nothing unless a UDP socket is bound to the port, so
    // any text means the listener is up.
    bool ss_listens() const
    {
        auto out = testing::run_capture("ss", {"-Hlun", "sport = :" + std::to_string(port)}, 5s);
        return out && !out->empty();
    }

    std::string url() const { return "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=200000"; }
};

TEST(StreamsLibobs, TheLinkSendsH264AndAacOverSrtAt15000AndEndsWhenThePeerGoes)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.make_engine();
    // Both kinds are watched, since a link that ends must be reported as an output and not as a
    // stream.
    EventLog events(h.bus, {"engine.output.stopped", "obs.stream.stopped"});
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    SrtListener listener;
    ASSERT_TRUE(listener.start(h.root / "link.ts"));
    auto started = h.engine->start_link(listener.url());
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_TRUE(h.engine->status().linking);
    EXPECT_EQ(encoder_kbps(h), 15000);
    // Checks that the file exists first, because asking for the size of a missing file throws. At
    // 15000 kbps, 200000 bytes are about a tenth of a second, enough for the probe to find both
    // tracks.
    ASSERT_TRUE(testing::wait_until(
        [&] { return std::filesystem::exists(listener.file) && std::filesystem::file_size(listener.file) > 200000; },
        20s));
    auto probed = probe_file(listener.file);
    EXPECT_NE(probed.find("codec_name=h264\ncodec_type=video"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=aac\ncodec_type=audio"), std::string::npos) << probed;

    // The peer goes: the link ends by itself and is reported, never left
    // showing as running.
    listener.child->terminate();
    ASSERT_TRUE(testing::wait_until([&] { return events.count("engine.output.stopped") == 1; }, 60s))
        << h.engine->status().detail;
    EXPECT_FALSE(h.engine->status().linking);
    EXPECT_EQ(events.seen().front().data.value("output", ""), "Link");
    EXPECT_EQ(events.count("obs.stream.stopped"), 0u);
    // Stopping a link that has already ended is allowed and leaves the status as it was.
    h.engine->stop_link();
    EXPECT_FALSE(h.engine->status().linking);
}

TEST(StreamsLibobs, ALinkToNobodyFailsAtTheStartLimit)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    // Shortened before the engine is made, so the failure comes after about three seconds.
    h.start_limit = 3s;
    h.make_engine();
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    auto url = "srt://127.0.0.1:" + std::to_string(testing::free_port()) + "?mode=caller&latency=200000";
    auto refused = h.engine->start_link(url);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ENGINE_OUTPUT_NOT_STARTED);
    EXPECT_FALSE(refused.error().message.empty());
    EXPECT_FALSE(h.engine->status().linking);
    // Longer than a tick, to show that the abandoned attempt doesn't turn up as a running link
    // afterwards.
    sleep_for(1500ms);
    EXPECT_FALSE(h.engine->status().linking);
}

TEST(StreamsLibobs, TheReplayBufferSavesItsLastSecondsAsAPlayableFileInANewFolder)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.make_engine();
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    // Without a buffer there is nothing to save.
    auto off = h.engine->save_replay();
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().message, "The replay buffer isn't on");
    EXPECT_EQ(off.error().code, ENGINE_REPLAY_OFF);

    // Two missing levels and a space in the name: the start has to create both folders and pass
    // the path on whole.
    auto folder = h.root / "replays" / "not yet";
    ASSERT_FALSE(std::filesystem::exists(folder));
    auto started = h.engine->start_replay(5, folder.string());
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    auto status = h.engine->status();
    EXPECT_TRUE(status.replay);
    EXPECT_EQ(status.replay_seconds, 5u);
    EXPECT_EQ(encoder_kbps(h), 12000);

    // More than the buffer holds, so the file is the last 5 s.
    sleep_for(7s);
    // Read before the save, as the library picks the file's name some time between here and the
    // return.
    auto asked = std::chrono::system_clock::now();
    auto saved = h.engine->save_replay();
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    std::filesystem::path file(*saved);
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_TRUE(
        std::regex_match(file.filename().string(), std::regex(R"(VANTORE Replay \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.mkv)")))
        << file.filename();
    // Named by the local time of the save.
    std::vector<std::string> names;
    // Tries each second from one before the request to one after the return, so a save that
    // crosses a second still matches one of the names.
    for (auto at = asked - 1s; at <= std::chrono::system_clock::now() + 1s; at += 1s) {
        std::time_t t = std::chrono::system_clock::to_time_t(at);
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "VANTORE Replay %Y-%m-%d %H-%M-%S.mkv", &local);
        names.emplace_back(name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), file.filename().string()), names.end())
        << file.filename() << " " << ::testing::PrintToString(names);
    auto probed = probe_file(file);
    EXPECT_NE(probed.find("codec_name=h264\ncodec_type=video"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=aac\ncodec_type=audio"), std::string::npos) << probed;
    auto at = probed.find("duration=");
    ASSERT_NE(at, std::string::npos) << probed;
    // "duration=" is nine characters long, so the number starts nine after the match.
    double seconds = std::stod(probed.substr(at + 9));
    // The buffer can drop old data only up to a keyframe, so the file is near 5 s and not exactly
    // that long.
    EXPECT_GT(seconds, 3.0) << probed;
    EXPECT_LT(seconds, 8.0) << probed;
    EXPECT_EQ(decode_errors(file), "");

    h.engine->stop_replay();
    EXPECT_FALSE(h.engine->status().replay);
    off = h.engine->save_replay();
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().message, "The replay buffer isn't on");
}

}  // namespace
}  // namespace vantore
