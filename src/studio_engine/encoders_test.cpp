/*
 * Pins the encoder choice, settings and bitrate rules with fixed inputs, so neither a GPU nor the
 * encoder library is needed. The larger rule sets are tables of cases run in a loop, where a
 * failed row prints its inputs and the remaining rows still run. The other tests compare single
 * calls with literal values, so a changed default or settings key has to be changed here too.
 */
#include "studio_engine/encoders.h"

#include <gtest/gtest.h>

namespace vantore {
namespace {

using Ids = std::vector<std::string>;

TEST(VideoEncoderCandidates, FollowThePreferenceAmongTheOfferedAndMoveOnPastAFailure)
{
    // The order differs from the preference and an audio encoder is mixed in, so a pass shows that
    // the result follows the preference order and that ids outside it are dropped.
    const Ids all{"obs_x264", "ffmpeg_vaapi", "ffmpeg_aac", "ffmpeg_nvenc"};
    struct Case {
        Ids offered;
        std::optional<std::string> failed;
        Ids expected;
    };
    // The failed id need not be among the offered ones, and one that is still offered isn't tried
    // again: both show in the rows where NVENC failed.
    const Case cases[] = {
        {all, std::nullopt, {"ffmpeg_nvenc", "ffmpeg_vaapi", "obs_x264"}},
        {all, "ffmpeg_nvenc", {"ffmpeg_vaapi", "obs_x264"}},
        {all, "ffmpeg_vaapi", {"obs_x264"}},
        {all, "obs_x264", {}},
        // An id the list doesn't hold starts again from the first.
        {all, "some_other_encoder", {"ffmpeg_nvenc", "ffmpeg_vaapi", "obs_x264"}},
        // This machine's case: only the CPU encoder is offered.
        {{"obs_x264", "ffmpeg_aac"}, std::nullopt, {"obs_x264"}},
        {{"ffmpeg_vaapi"}, "ffmpeg_nvenc", {"ffmpeg_vaapi"}},
        {{"ffmpeg_nvenc"}, "ffmpeg_nvenc", {}},
        {{}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(video_encoder_candidates(c.offered, c.failed), c.expected)
            << "failed: " << c.failed.value_or("none") << ", offered: " << c.offered.size();
    }
}

TEST(VideoEncoderPreference, ListsTheGpuEncodersBeforeTheCpuOneWithTheirLabels)
{
    const auto& preference = video_encoder_preference();
    // Stops the test here on a wrong size, since the lines below index three entries.
    ASSERT_EQ(preference.size(), 3u);
    EXPECT_EQ(preference[0].id, "ffmpeg_nvenc");
    EXPECT_EQ(preference[1].id, "ffmpeg_vaapi");
    EXPECT_EQ(preference[2].id, "obs_x264");
    // The labels are written out both in the table and in the lookup; this keeps the two in step.
    for (const auto& entry : preference) {
        EXPECT_EQ(video_encoder_label(entry.id), entry.label) << entry.id;
    }
    // An NVENC id outside the preference list still gets the NVENC label, because the lookup
    // matches part of the id.
    EXPECT_EQ(video_encoder_label("jim_nvenc"), "NVIDIA NVENC");
    EXPECT_EQ(video_encoder_label("obs_x264"), "CPU (x264)");
    EXPECT_EQ(video_encoder_label("something_else"), "CPU (x264)");
}

TEST(VideoEncoderSettings, AskEachEncoderInItsOwnKeys)
{
    auto x264 = video_encoder_settings("obs_x264", 6000);
    // Compares the whole object, so an extra key fails as much as a missing one.
    EXPECT_EQ(x264, (nlohmann::json{{"rate_control", "CBR"},
                                    {"bitrate", 6000},
                                    {"keyint_sec", 2},
                                    {"preset", "veryfast"},
                                    {"profile", "high"},
                                    {"x264opts", "bframes=2"}}));
    auto nvenc = video_encoder_settings("ffmpeg_nvenc", 12000);
    EXPECT_EQ(nvenc, (nlohmann::json{{"rate_control", "CBR"},
                                     {"bitrate", 12000},
                                     {"keyint_sec", 2},
                                     {"preset2", "p5"},
                                     {"profile", "high"},
                                     {"bf", 2}}));
    // The largest 32-bit value shows that the bitrate reaches the JSON unsigned: narrowed to a
    // signed int it would come out negative.
    auto vaapi = video_encoder_settings("ffmpeg_vaapi", 4294967295u);
    EXPECT_EQ(vaapi,
              (nlohmann::json{
                  {"rate_control", "CBR"}, {"bitrate", 4294967295u}, {"keyint_sec", 2}, {"profile", 100}, {"bf", 2}}));
    EXPECT_EQ(audio_encoder_settings(), (nlohmann::json{{"bitrate", 160}}));
}

TEST(OutputKbps, AStreamAsksItsOwnTheOthersTheEncodersOrTheirDefault)
{
    // The encoder's 12000 differs from the stream's 6000, so a stream that wrongly took the shared
    // bitrate would fail here.
    EXPECT_EQ(output_kbps(OutputKind::Stream, 12000, 6000), 6000u);
    EXPECT_EQ(output_kbps(OutputKind::Stream, 0, 4500), 4500u);
    EXPECT_EQ(output_kbps(OutputKind::Record, 0), 12000u);
    EXPECT_EQ(output_kbps(OutputKind::Replay, 0), 12000u);
    EXPECT_EQ(output_kbps(OutputKind::Link, 0), 15000u);
    // 6000 is neither default, so a pass shows that the current bitrate wins for each of these
    // kinds.
    for (auto kind : {OutputKind::Record, OutputKind::Replay, OutputKind::Link}) {
        EXPECT_EQ(output_kbps(kind, 6000), 6000u) << output_kind_name(kind);
    }
}

TEST(SharedEncoderStep, KeepsTheEncoderWhileAnOutputRunsOnItAndRemakesItOtherwise)
{
    struct Case {
        bool have;
        std::uint32_t have_kbps;
        std::uint32_t asked;
        bool any_active;
        EncoderStep expected;
    };
    // In the second row no encoder exists although an output is marked active: the missing encoder
    // decides, and the 6000 is ignored.
    const Case cases[] = {
        {false, 0, 12000, false, EncoderStep::Make},
        {false, 6000, 12000, true, EncoderStep::Make},
        {true, 12000, 12000, false, EncoderStep::Keep},
        {true, 12000, 12000, true, EncoderStep::Keep},
        // A recording at 12000 runs: a stream asking 6000 shares it at 12000.
        {true, 12000, 6000, true, EncoderStep::Keep},
        // Nothing runs: a new bitrate makes a new encoder.
        {true, 12000, 6000, false, EncoderStep::Make},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shared_encoder_step(c.have, c.have_kbps, c.asked, c.any_active), c.expected)
            << c.have << " " << c.have_kbps << " " << c.asked << " " << c.any_active;
    }
}

}  // namespace
}  // namespace vantore
