/*
 * Starts and stops recordings through the engine on the real rendering library, and judges them by
 * the file left on disk, the engine's status, its error sentences and its log. Each case builds
 * its own harness, starts the peers, makes the engine and then starts it on the small collection;
 * only after that can it record. A case that replaces the offered encoders, the timers or a
 * library call does so before it makes the engine. Finished files are read back with the external
 * ffmpeg tools, so a case passes on what a player would find and not on the engine's word.
 */
#include <chrono>
#include <future>
#include <mutex>

#include "studio_engine/encoders.h"
#include "studio_engine/libobs_tests/libobs_harness.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using testing::LibobsHarness;
using testing::probe_file;
using testing::small_collection;

// Gives the number after the first "duration=" in the probe's text, or -1 when there is none, so
// that a missing duration fails the caller's comparison and prints the text instead of throwing.
double duration_of(const std::string& probed)
{
    auto at = probed.find("duration=");
    if (at == std::string::npos) {
        return -1;
    }
    // The 9 skips the length of "duration=". In "duration=2.03" followed by a line break, stod
    // reads 2.03 and stops at the break, so later lines do no harm.
    return std::stod(probed.substr(at + 9));
}

TEST(OutputsLibobs, RecordsAPlayableFileOfH264AndAacAsLongAsTheRecording)
{
    LibobsHarness h;
    // An ASSERT in a called function only leaves that function. The wrapper ends the case too, so
    // no engine is made when a peer didn't come up.
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.make_engine();
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    // The folder doesn't exist yet: the recording makes it.
    auto file = h.root / "recordings" / "new folder" / "take.mkv";
    auto started = h.engine->start_recording(file.string());
    ASSERT_TRUE(started.has_value()) << started.error().message;
    auto began = std::chrono::steady_clock::now();
    auto status = h.engine->status();
    EXPECT_TRUE(status.recording);
    EXPECT_EQ(status.record_path, file.string());
    EXPECT_EQ(status.encoder, "CPU (x264)");

    // Only lets two seconds of recording pass. The clock was read after the start's answer, so the
    // time the output took to start isn't counted.
    testing::wait_until([&] { return std::chrono::steady_clock::now() - began >= 2s; }, 10s);
    auto ended = std::chrono::steady_clock::now();
    // The file is probed below without another wait, so it has to be complete by the time this
    // call returns.
    h.engine->stop_recording();
    EXPECT_FALSE(h.engine->status().recording);
    EXPECT_EQ(h.engine->status().record_path, file.string());

    ASSERT_TRUE(std::filesystem::exists(file));
    auto probed = probe_file(file);
    // The two lines are matched together, which ties the codec to the kind of stream: h264 has to
    // be the video, and aac below the audio.
    EXPECT_NE(probed.find("codec_name=h264\ncodec_type=video"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=aac\ncodec_type=audio"), std::string::npos) << probed;
    // The file holds what ran between the start's answer and the stop.
    double recorded = std::chrono::duration<double>(ended - began).count();
    // A recording of 2.0 seconds passes with a duration from 1.5 to 2.5. The -1 of a missing
    // duration falls outside that.
    EXPECT_NEAR(duration_of(probed), recorded, 0.5) << probed;
    // Decoding it whole finds no fault.
    auto decoded = testing::run_capture("ffmpeg", {"-v", "error", "-i", file.string(), "-f", "null", "-"}, 60s);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, "");
}

TEST(OutputsLibobs, ARecordingWhoseFolderCantBeMadeFailsWithASentenceAndRunsNothing)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.make_engine();
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    // A file stands where the folder would be.
    {
        // The stream is a temporary and closes at the end of the statement, so the file is on disk
        // before the recording tries to make a folder of the same name.
        std::ofstream(h.root / "taken") << "x";
    }
    auto file = h.root / "taken" / "take.mkv";
    auto refused = h.engine->start_recording(file.string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ENGINE_OUTPUT_NOT_STARTED);
    // The library's own sentence names the file.
    EXPECT_EQ(refused.error().message.rfind("Unable to write to " + file.string(), 0), 0u) << refused.error().message;
    EXPECT_FALSE(h.engine->status().recording);
    // The library refuses to reset its video while an output is active, so a canvas change that
    // goes through shows that the failed start left nothing running.
    auto c = small_collection();
    c.video = Video{1280, 720, 30};
    auto applied = h.engine->apply_collection(c, true);
    EXPECT_TRUE(applied.has_value()) << applied.error().message;

    // A recording after it works.
    auto good = h.root / "take.mkv";
    auto started = h.engine->start_recording(good.string());
    ASSERT_TRUE(started.has_value()) << started.error().message;
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.engine->status().recording);
    testing::wait_until([&] { return std::chrono::steady_clock::now() - began >= 1s; }, 10s);
    h.engine->stop_recording();
    auto probed = probe_file(good);
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
}

TEST(OutputsLibobs, ARecordingStoppedAtOnceIsStillAPlayableFile)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.make_engine();
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    auto file = h.root / "take.mkv";
    auto started = h.engine->start_recording(file.string());
    ASSERT_TRUE(started.has_value()) << started.error().message;
    h.engine->stop_recording();
    auto probed = probe_file(file);
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
    auto decoded = testing::run_capture("ffmpeg", {"-v", "error", "-i", file.string(), "-f", "null", "-"}, 60s);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, "");
}

TEST(OutputsLibobs, TakesTheNextOfferedEncoderAndFailsWhenNoneCanBeMade)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    std::mutex mutex;
    std::vector<std::string> offered{"ffmpeg_nvenc"};
    // The second start below uses the same engine and is expected to see the longer list, so the
    // engine has to ask for the encoders again at each start. The lock keeps that read apart from
    // the test's write.
    h.offered_encoders = [&] {
        std::lock_guard lock(mutex);
        return offered;
    };
    h.make_engine();
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    // This machine has no NVENC: the library makes a stand-in encoder for
    // the unknown id, and the output on it doesn't start. No other encoder
    // is offered, so the start fails.
    auto file = h.root / "recordings" / "take.mkv";
    auto refused = h.engine->start_recording(file.string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "No video encoder could be created");
    EXPECT_FALSE(h.engine->status().recording);
    EXPECT_NE(h.log_text().find("engine: ffmpeg_nvenc didn't start"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));

    // With x264 offered after it, the recording falls back to it.
    {
        std::lock_guard lock(mutex);
        // The encoder that fails stays first in the list, so the start must get past it within one
        // call.
        offered = {"ffmpeg_nvenc", "obs_x264"};
    }
    auto started = h.engine->start_recording(file.string());
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_TRUE(h.engine->status().recording);
    EXPECT_EQ(h.engine->status().encoder, "CPU (x264)");
    h.engine->stop_recording();
    EXPECT_FALSE(h.engine->status().recording);
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(OutputsLibobs, AnOutputThatNeverSaysItStartedFailsAfterTenSecondsAndIsNotCountedAsRunning)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    auto timers = std::make_shared<ManualTimerSource>();
    h.session_timers = timers;
    // The library takes the start but the output never says how it went.
    h.adjust = [](ObsApi& table) { table.obs_output_start = [](obs_output_t*) { return true; }; };
    h.make_engine();
    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    auto file = h.root / "take.mkv";
    // The start blocks its caller until the output has answered or the limit is over, so it runs
    // on another thread while this one moves the manual clock.
    auto answer = std::async(std::launch::async, [&] { return h.engine->start_recording(file.string()); });
    // The clock may move only once the engine is asleep on it. Moved earlier, the engine would
    // count its ten seconds from a later time and the exact check below would fail.
    ASSERT_TRUE(testing::wait_until([&] { return timers->sleepers() > 0; }));
    auto began = timers->now();
    timers->advance(9900ms);
    // Still waiting just before the limit.
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    // Goes on from one sleeper to the next and gives the engine's thread up to 10 ms of real time
    // after each. The bound of 11 seconds on the manual clock lets a missed limit show up as a
    // failure.
    while (answer.wait_for(0ms) != std::future_status::ready && timers->now() - began < 11s) {
        timers->wake_next_sleeper();
        answer.wait_for(10ms);
    }
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    auto refused = answer.get();
    EXPECT_EQ(timers->now() - began, 10s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ENGINE_OUTPUT_NOT_STARTED);
    EXPECT_EQ(refused.error().message, "The Record didn't start. Check the address and your connection.");
    EXPECT_FALSE(h.engine->status().recording);
    // Nothing counts as running: the canvas may change.
    auto c = small_collection();
    c.video = Video{1280, 720, 30};
    auto applied = h.engine->apply_collection(c, true);
    EXPECT_TRUE(applied.has_value()) << applied.error().message;
}

}  // namespace
}  // namespace vantore
