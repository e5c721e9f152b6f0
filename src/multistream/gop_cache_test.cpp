// The keyframe cache on real MPEG-TS streams written by ffmpeg the way the
// ingest writes them (FLV from a publisher, re-muxed with -c copy).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "multistream/gop_cache.h"
#include "testing/rtmp_peers.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A publisher's FLV (keyframe every `gop` frames at 30 fps, 3 s) re-muxed as
// the ingest does. `audio_only` leaves the picture out.
std::vector<std::uint8_t> ingest_stream(const testing::TempDir& dir, int gop, bool audio_only = false)
{
    auto flv = (dir / "in.flv").string();
    auto ts = (dir / "out.ts").string();
    std::vector<std::string> make = {"-hide_banner", "-loglevel", "error", "-y"};
    if (!audio_only) {
        make.insert(make.end(), {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"});
    }
    make.insert(make.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "3"});
    if (!audio_only) {
        make.insert(make.end(),
                    {"-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(gop), "-pix_fmt", "yuv420p"});
    }
    make.insert(make.end(), {"-c:a", "aac", "-f", "flv", flv});
    EXPECT_TRUE(testing::run_capture("ffmpeg", make, 60s).has_value());
    EXPECT_TRUE(testing::run_capture("ffmpeg",
                                     {"-hide_banner", "-loglevel", "error", "-y", "-i", flv, "-map", "0", "-c", "copy",
                                      "-f", "mpegts", "-mpegts_flags", "+resend_headers", ts},
                                     60s)
                    .has_value());
    return read_file(ts);
}

// What ffprobe finds in a file with a short probe, as the push child probes.
std::string probe_briefly(const std::filesystem::path& file)
{
    auto out =
        testing::run_capture("ffprobe",
                             {"-v", "error", "-analyzeduration", "500000", "-probesize", "2000000", "-fpsprobesize",
                              "0", "-show_entries", "stream=codec_name,width", "-of", "compact", file.string()},
                             30s);
    return out.value_or("");
}

int pid_of(const std::uint8_t* p)
{
    return ((p[1] & 0x1F) << 8) | p[2];
}

TEST(GopCache, ANewReaderStartsAtTheNewestKeyframeWithTablesAndAudio)
{
    testing::TempDir dir;
    auto stream = ingest_stream(dir, 30);  // keyframes at 0, 1 and 2 s
    ASSERT_GT(stream.size(), 100 * GopCache::PACKET);
    ASSERT_EQ(stream.size() % GopCache::PACKET, 0u);

    GopCache cache;
    EXPECT_FALSE(cache.ready());
    // Handed on in pieces that cut packets, as pipe reads may at the end.
    for (std::size_t at = 0; at < stream.size(); at += 1000) {
        cache.add(stream.data() + at, std::min<std::size_t>(1000, stream.size() - at));
    }
    ASSERT_TRUE(cache.ready());
    EXPECT_TRUE(cache.has_video());
    EXPECT_EQ(cache.keyframes(), 3u);

    auto start = cache.snapshot();
    ASSERT_GT(start->size(), 3 * GopCache::PACKET);
    ASSERT_EQ(start->size() % GopCache::PACKET, 0u);
    EXPECT_EQ(pid_of(start->data()), 0);  // the program association table first
    // After the two tables: the stream's own bytes from the keyframe to the end, untouched.
    std::vector<std::uint8_t> rest(start->begin() + 2 * GopCache::PACKET, start->end());
    ASSERT_LE(rest.size(), stream.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), stream.end() - static_cast<std::ptrdiff_t>(rest.size())));
    EXPECT_LT(rest.size(), stream.size() / 2);  // only the last of three groups

    // A brief probe of the start finds the picture with its size and the sound.
    std::ofstream(dir / "start.ts", std::ios::binary)
        .write(reinterpret_cast<const char*>(start->data()), static_cast<std::streamsize>(start->size()));
    auto seen = probe_briefly(dir / "start.ts");
    EXPECT_NE(seen.find("codec_name=h264|width=320"), std::string::npos) << seen;
    EXPECT_NE(seen.find("codec_name=aac"), std::string::npos) << seen;

    // Whereas a start cut from the middle of the group before (about a third
    // of a second after its keyframe) has no usable picture for as long.
    auto cut = stream.size() - rest.size() - (rest.size() * 7 / 10) / GopCache::PACKET * GopCache::PACKET;
    std::ofstream(dir / "cut.ts", std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data() + cut), static_cast<std::streamsize>(stream.size() - cut));
    EXPECT_EQ(probe_briefly(dir / "cut.ts").find("width=320"), std::string::npos);
}

TEST(GopCache, NotReadyBeforeAKeyframeOrWhenTheGroupOutgrowsItsBound)
{
    testing::TempDir dir;
    auto stream = ingest_stream(dir, 300);  // one keyframe, at the start
    GopCache cache;
    cache.add(stream.data(), 20 * GopCache::PACKET);
    EXPECT_TRUE(cache.ready());  // the first keyframe is at the start of the stream
    // The tables are at hand even when no start is.
    EXPECT_EQ(cache.tables()->size(), 2 * GopCache::PACKET);

    GopCache small(64 * 1024);
    small.add(stream.data(), stream.size());
    EXPECT_FALSE(small.ready());
    EXPECT_TRUE(small.snapshot()->empty());
    EXPECT_EQ(small.tables()->size(), 2 * GopCache::PACKET);
}

TEST(GopCache, AStreamWithoutVideoStartsAtTheLiveBytes)
{
    testing::TempDir dir;
    auto stream = ingest_stream(dir, 30, true);
    GopCache cache;
    cache.add(stream.data(), stream.size());
    EXPECT_TRUE(cache.ready());
    EXPECT_FALSE(cache.has_video());
    EXPECT_EQ(cache.snapshot()->size(), 2 * GopCache::PACKET);
}

TEST(GopCache, BytesThatAreNotPacketsAreNotKept)
{
    GopCache cache;
    std::vector<std::uint8_t> junk(10 * GopCache::PACKET, 0x00);
    cache.add(junk.data(), junk.size());
    EXPECT_FALSE(cache.ready());
    EXPECT_TRUE(cache.snapshot()->empty());
    EXPECT_TRUE(cache.tables()->empty());
}

}  // namespace
}  // namespace vantore
