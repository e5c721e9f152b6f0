#include <chrono>
#include <mutex>

#include "studio_engine/encoders.h"
#include "studio_engine/libobs_tests/libobs_harness.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using testing::LibobsHarness;
using testing::small_collection;

// ffprobe's "key=value" lines of the file's streams and its duration.
std::string probe_file(const std::filesystem::path& file)
{
    auto out = testing::run_capture("ffprobe",
                                    {"-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration",
                                     "-of", "default=noprint_wrappers=1", file.string()},
                                    30s);
    return out.value_or("");
}

double duration_of(const std::string& probed)
{
    auto at = probed.find("duration=");
    if (at == std::string::npos) {
        return -1;
    }
    return std::stod(probed.substr(at + 9));
}

TEST(OutputsLibobs, RecordsAPlayableFileOfH264AndAacAsLongAsTheRecording)
{
    LibobsHarness h;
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

    testing::wait_until([&] { return std::chrono::steady_clock::now() - began >= 2s; }, 10s);
    auto ended = std::chrono::steady_clock::now();
    h.engine->stop_recording();
    EXPECT_FALSE(h.engine->status().recording);
    EXPECT_EQ(h.engine->status().record_path, file.string());

    ASSERT_TRUE(std::filesystem::exists(file));
    auto probed = probe_file(file);
    EXPECT_NE(probed.find("codec_name=h264\ncodec_type=video"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=aac\ncodec_type=audio"), std::string::npos) << probed;
    // The file holds what ran between the start's answer and the stop.
    double recorded = std::chrono::duration<double>(ended - began).count();
    EXPECT_NEAR(duration_of(probed), recorded, 0.5) << probed;
    // Decoding it whole finds no fault.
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

}  // namespace
}  // namespace vantore
