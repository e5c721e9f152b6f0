/*
 * Pins the wording, argument order and state changes of the multistream relay, which pushes one
 * incoming stream to several platforms through ffmpeg. The first tests feed plain values to pure
 * functions and compare the results exactly, so an edit to a sentence or an option shows up here.
 * The channel tests play both sender and receiver, mostly on one thread with zero timeouts, and
 * use real pipes where bytes skip the queue. The fixture tests run a relay on a fresh database,
 * without a destination that gets as far as connecting.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/event_bus.h"
#include "multistream/chunk_channel.h"
#include "multistream/relay.h"
#include "platform/ffmpeg.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

// The second and third values must agree with the server above: the URL is the server, a slash and
// the key. With the default bitrate of 6000, a vertical push is expected to carry "6000k" as its
// rate and "12000k" as its buffer.
RelayTarget target(bool vertical, std::string crop = "center", std::uint32_t bitrate = 6000)
{
    Destination d;
    d.id = "c1";
    d.platform = "custom";
    d.name = "Custom";
    d.server = "rtmp://h/app";
    d.enabled = true;
    d.vertical = vertical;
    d.crop = std::move(crop);
    d.bitrate = bitrate;
    return RelayTarget{d, "rtmp://h/app/sk", "sk"};
}

TEST(PushArguments, CopyAndVertical)
{
    // ffmpeg applies options to the next file named, so the demuxer and probing options have to
    // stand before "-i". Input is stdin (pipe:0), and progress goes to stderr (pipe:2), the same
    // stream its error lines use.
    std::vector<std::string> head = {"-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-nostats",
                                     "-progress",
                                     "pipe:2",
                                     "-stats_period",
                                     "2",
                                     "-fflags",
                                     "+genpts+discardcorrupt",
                                     "-analyzeduration",
                                     "500000",
                                     "-probesize",
                                     "2000000",
                                     "-fpsprobesize",
                                     "0",
                                     "-scan_all_pmts",
                                     "0",
                                     "-f",
                                     "mpegts",
                                     "-i",
                                     "pipe:0"};
    // These apply to the output because they come after the input and before the URL, which must
    // be last. The bitstream filter turns the ADTS audio of MPEG-TS into the form FLV needs. The
    // timeout is in microseconds, so 10000000 is 10 seconds. The FLV flag stops ffmpeg from going
    // back to fill in duration and size, which a live connection can't do.
    std::vector<std::string> tail = {"-bsf:a", "aac_adtstoasc", "-rw_timeout",          "10000000",       "-f",
                                     "flv",    "-flvflags",     "no_duration_filesize", "rtmp://h/app/sk"};
    auto copy = head;
    // The question mark makes the audio optional, while a stream without video makes ffmpeg fail.
    // That failure is the "matches no streams" case in the reason table below.
    copy.insert(copy.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy"});
    copy.insert(copy.end(), tail.begin(), tail.end());
    EXPECT_EQ(push_arguments(target(false), "copy"), copy);

    auto vertical = head;
    // The crop keeps the full height and rounds the 9:16 width down to an even number, as yuv420p
    // needs. For 1920x1080, 1080*9/16 is 607.5, half is 303.75, cut to 303, so the crop is
    // 606x1080 and is scaled to 720x1280. At a height of 1440 the crop is 810 wide and the output
    // 1080x1920. "left" gives the x offset 0. The picture is encoded anew, so a keyframe is forced
    // every 2 seconds, while the audio is still copied.
    vertical.insert(vertical.end(),
                    {"-map",
                     "0:v:0",
                     "-map",
                     "0:a:0?",
                     "-vf",
                     "crop=trunc(ih*9/16/2)*2:ih:0:0,scale=w='if(gte(ih,1440),1080,720)':h='if(gte(ih,1440),1920,1280)'"
                     ":flags=bicubic,format=yuv420p",
                     "-c:v",
                     "h264_nvenc",
                     "-preset",
                     "p4",
                     "-tune",
                     "ll",
                     "-rc",
                     "cbr",
                     "-b:v",
                     "6000k",
                     "-maxrate",
                     "6000k",
                     "-bufsize",
                     "12000k",
                     "-force_key_frames",
                     "expr:gte(t,n_forced*2)",
                     "-c:a",
                     "copy"});
    vertical.insert(vertical.end(), tail.begin(), tail.end());
    EXPECT_EQ(push_arguments(target(true, "left"), "h264_nvenc"), vertical);

    // "right" places the crop at iw-ow, which is 1920-606 = 1314 for a 1080p picture. Just the
    // filter and the tune value are looked up here, because the rest of the x264 options isn't
    // pinned by this test.
    auto x264 = push_arguments(target(true, "right"), "libx264");
    EXPECT_NE(std::find(x264.begin(), x264.end(),
                        "crop=trunc(ih*9/16/2)*2:ih:iw-ow:0,scale=w='if(gte(ih,1440),1080,720)':"
                        "h='if(gte(ih,1440),1920,1280)':flags=bicubic,format=yuv420p"),
              x264.end());
    EXPECT_NE(std::find(x264.begin(), x264.end(), "zerolatency"), x264.end());
}

// Tails with "secretkey" in them are what Debian's ffmpeg 5.1 printed here
// (-loglevel error) for each cause; the others test the matching itself.
TEST(ReconnectReason, ReadsRealErrorTails)
{
    // One run of ffmpeg that ended, and the exact sentence the user should read about it.
    struct Case {
        const char* name;
        // Oldest line first. The cause can stand in an early line with a vaguer error after it, so
        // the whole tail counts and not just its end.
        std::vector<std::string> tail;
        // Changes the result for the same tail: a bare "Input/output error" is quoted for youtube
        // but means a refused key on kick.
        std::string platform;
        std::string reason;
    };
    const std::string refused = "The platform refused the stream key. Check it's current.";
    const std::string unreachable = "Couldn't reach the platform's server.";
    const std::string closed = "The platform closed the connection.";
    // Differs from unreachable in that the connection was made. A timeout while writing frames has
    // yet another sentence, since the stream was already flowing then.
    const std::string silent = "The platform's server accepted the connection but never answered.";
    // The cases fix the precedence of the rules as well as their wording. A timeout in the
    // handshake stays "never answered" even on kick, so the kick rule doesn't swallow it. A 403
    // counts as a status in "Server error: 403" but not inside 0x55d4031b2c40, so numbers have to
    // match as whole words. When no rule fits, the last line is quoted with the key masked as
    // ****.
    std::vector<Case> cases = {
        {"closed port", {"rtmp://127.0.0.1:19799/live/secretkey: Connection refused"}, "custom", unreachable},
        {"closed port, component lines with hex addresses holding 403",
         {"[tcp @ 0x55d4031b2c40] Connection to tcp://127.0.0.1:19761?tcp_nodelay=0 failed: Connection refused",
          "[rtmp @ 0x5614b80f9380] Cannot open connection tcp://127.0.0.1:19761?tcp_nodelay=0",
          "rtmp://127.0.0.1:19761/live/secretkey: Connection refused"},
         "twitch",
         unreachable},
        {"unknown host",
         {"[tcp @ 0x564b4aefa040] Failed to resolve hostname nosuch.invalid: Name or service not known",
          "rtmp://nosuch.invalid/live/secretkey: Input/output error"},
         "custom",
         unreachable},
        // The kick rule comes first, before the reachability rule.
        {"unknown host on kick",
         {"[tcp @ 0x564b4aefa040] Failed to resolve hostname nosuch.invalid: Name or service not known",
          "rtmp://nosuch.invalid/live/secretkey: Input/output error"},
         "kick",
         refused},
        // nginx-rtmp whose on_publish answers 403 only drops the connection:
        // ffmpeg says no more than this.
        {"key refused by on_publish 403",
         {"rtmp://127.0.0.1:19762/live/secretkey: Input/output error"},
         "youtube",
         "Disconnected (rtmp://127.0.0.1:19762/live/****: Input/output error)."},
        {"key refused by on_publish 403 on kick",
         {"rtmp://127.0.0.1:19762/live/secretkey: Input/output error"},
         "kick",
         refused},
        {"a platform that names its status", {"[rtmp @ 0x1] Server error: 403 Forbidden"}, "twitch", refused},
        {"unauthorized earlier in the tail",
         {"Unauthorized", "rtmp://h/app/secretkey: Input/output error"},
         "custom",
         refused},
        {"TLS failure",
         {"[rtmps @ 0x564972eb2480] Cannot open connection tls://127.0.0.1:19761",
          "rtmps://127.0.0.1:19761/live/secretkey: Input/output error"},
         "custom",
         "Disconnected (rtmps://127.0.0.1:19761/live/****: Input/output error)."},
        {"server closed mid-stream",
         {"av_interleaved_write_frame(): Broken pipe",
          "Error writing trailer of rtmp://127.0.0.1:19761/live/secretkey: Broken pipe",
          "Error closing file rtmp://127.0.0.1:19761/live/secretkey: Broken pipe"},
         "custom",
         closed},
        {"connection reset", {"[tls @ 0x1] Error in the pull function.", "Connection reset by peer"}, "custom", closed},
        {"server silent after accepting",
         {"[rtmp @ 0x55e59212a640] Cannot read RTMP handshake response",
          "rtmp://127.0.0.1:56603/live/secretkey: Connection timed out"},
         "custom",
         silent},
        {"TLS server silent after accepting",
         {"[tls @ 0x55f8f6fd0e40] Error in the pull function.", "[tls @ 0x55f8f6fd0e40] IO error: Connection timed out",
          "[rtmps @ 0x55f8f6fd3640] Cannot open connection tls://127.0.0.1:51095",
          "rtmps://127.0.0.1:51095/live/secretkey: Connection timed out"},
         "custom",
         silent},
        {"server silent after accepting, on kick",
         {"[rtmp @ 0x55e59212a640] Cannot read RTMP handshake response",
          "rtmp://127.0.0.1:56603/live/secretkey: Connection timed out"},
         "kick",
         silent},
        {"server stopped reading mid-stream",
         {"av_interleaved_write_frame(): Connection timed out", "    Last message repeated 13 times",
          "Error writing trailer of rtmp://127.0.0.1:53037/live/secretkey: Connection timed out",
          "Error closing file rtmp://127.0.0.1:53037/live/secretkey: Connection timed out"},
         "custom",
         "The platform's server stopped taking the stream."},
        {"a hex address alone is no status code",
         {"[flv @ 0x5640312403a0] Failed to update header"},
         "custom",
         "Disconnected ([flv @ 0x5640312403a0] Failed to update header)."},
        {"words inside other words don't count",
         {"rtmp://h/app/secretkey: unresolved thing4031"},
         "custom",
         "Disconnected (rtmp://h/app/****: unresolved thing4031)."},
        {"a stream without video",
         {"Stream map '0:v:0' matches no streams."},
         "custom",
         "The stream has no video. Check the video settings of OBS."},
        {"a picture without its headers",
         {"[flv @ 0x559a423ff600] dimensions not set",
          "Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument"},
         "custom",
         "The picture couldn't be read: no keyframe with its H.264 headers arrived."},
        {"nothing written", {}, "custom", "Disconnected."},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ goes on after a failure, so the trace is what tells which row of the table
        // went wrong.
        SCOPED_TRACE(c.name);
        // The key is handed over so that it can be masked; a quoted line must not show it to the
        // user.
        EXPECT_EQ(reconnect_reason(c.tail, c.platform, "secretkey"), c.reason);
    }
    // The limit of 120 characters holds for the quoted line and not for the whole sentence, which
    // is 136 characters long here.
    auto long_reason = reconnect_reason({std::string(200, 'z')}, "custom", "sk");
    EXPECT_EQ(long_reason, "Disconnected (" + std::string(120, 'z') + ").");
}

TEST(Progress, BlocksMoveTheEntry)
{
    DestinationStatus entry;
    entry.state = "connecting";
    // ffmpeg reports N/A and a time of 0 before it has written anything. Such a block must leave
    // the entry as "connecting".
    auto v = read_progress_block({{"bitrate", "N/A"}, {"speed", "N/A"}, {"out_time_us", "0"}});
    apply_progress(entry, v, "Custom", 100.0);
    EXPECT_EQ(entry.state, "connecting");

    // The output time has moved past 0, so the entry turns live and takes the time passed in, 101,
    // as its start. A speed of 0.85 means 0.85 seconds of stream sent per second of real time,
    // which sets the "behind" flag.
    apply_progress(entry,
                   read_progress_block({{"bitrate", "6012.3kbits/s"}, {"speed", "0.85x"}, {"out_time_us", "2000000"}}),
                   "Custom", 101.0);
    EXPECT_EQ(entry.state, "live");
    EXPECT_EQ(entry.since, 101.0);
    EXPECT_DOUBLE_EQ(entry.kbps, 6012.3);
    EXPECT_TRUE(entry.behind);
    EXPECT_EQ(entry.detail, "Falling behind: your upload can't keep up with this platform");

    // A speed back above 1 clears the warning. The start stays at 101 although this block arrives
    // at 103, because it marks when the entry went live and not the latest block.
    apply_progress(entry,
                   read_progress_block({{"bitrate", "6000kbits/s"}, {"speed", "1.02x"}, {"out_time_us", "4000000"}}),
                   "Custom", 103.0);
    EXPECT_FALSE(entry.behind);
    EXPECT_EQ(entry.detail, "Live on Custom");
    EXPECT_EQ(entry.since, 101.0);
}

TEST(IngestFailure, DetailFromTheLastLine)
{
    // The port in the sentence comes from the argument. The first line below names 51463, yet the
    // user reads 19350.
    const std::string port_taken = "Port 19350 is in use by another program. Close it and VANTORE will retry.";
    // What ffmpeg 5.1 printed here when another program held the port.
    EXPECT_EQ(ingest_failure_detail("rtmp://127.0.0.1:51463/live/vanrelay: Address already in use", 19350), port_taken);
    // The match ignores case and doesn't depend on which ffmpeg component wrote the line.
    EXPECT_EQ(ingest_failure_detail("[tcp @ 0x1] bind failed: ADDRESS ALREADY IN USE", 19350), port_taken);
    EXPECT_EQ(ingest_failure_detail("[rtmp @ 0x5602b13a61c0] Unknown error binding", 19350),
              "Retrying: [rtmp @ 0x5602b13a61c0] Unknown error binding");
    // With no last line there is nothing to quote, so a general sentence takes its place.
    EXPECT_EQ(ingest_failure_detail("", 19350), "The multistream engine stopped. Retrying\u2026");
}

TEST(Progress, SoundWithoutPictureIsNotLive)
{
    DestinationStatus entry;
    entry.state = "connecting";
    // The output time and bitrate move on through sound alone. A frame count of 0 is what keeps
    // this block from turning the entry live.
    auto audio_only =
        read_progress_block({{"frame", "0"}, {"bitrate", "160.1kbits/s"}, {"speed", "1x"}, {"out_time_us", "3000000"}});
    EXPECT_EQ(audio_only.frames, 0);
    apply_progress(entry, audio_only, "Custom", 100.0);
    EXPECT_EQ(entry.state, "connecting");
    EXPECT_EQ(entry.detail, "No picture yet: waiting for video to reach Custom");

    apply_progress(
        entry,
        read_progress_block({{"frame", "61"}, {"bitrate", "2500kbits/s"}, {"speed", "1x"}, {"out_time_us", "5000000"}}),
        "Custom", 102.0);
    EXPECT_EQ(entry.state, "live");
    // The start is the moment the picture arrived, not the earlier block at 100 that carried just
    // sound.
    EXPECT_EQ(entry.since, 102.0);
    // A block that names no frame count (no video output) is read as before.
    EXPECT_EQ(read_progress_block({{"out_time_us", "1"}}).frames, -1);
}

TEST(RelayStatusJson, KeysAndIdsInByteOrder)
{
    RelayStatus status;
    status.ingest = "receiving";
    // Writing through the brackets creates the entry, so the fields left alone show their defaults
    // in the text below.
    status.destinations["b"].state = "live";
    status.destinations["A"].restarts = 2;
    // Comparing the dumped text also fixes number types, as 0.0 and 0 would differ. "A" comes
    // before "b" although it was added later, since its byte value is lower.
    EXPECT_EQ(relay_status_json(status).dump(),
              R"({"destinations":{"A":{"behind":false,"detail":"","kbps":0.0,"restarts":2,"since":0.0,"speed":0.0,)"
              R"("state":""},"b":{"behind":false,"detail":"","kbps":0.0,"restarts":0,"since":0.0,"speed":0.0,)"
              R"("state":"live"}},"detail":"","encoder":"","ingest":"receiving"})");
}

TEST(ChunkChannel, OverflowEmptiesTheQueueUntilTheReceiverRejoins)
{
    // The limit is in bytes. Three chunks of 100 fill it exactly and are still accepted; the
    // fourth would make 400. That one reports Overflow, and those after it are Refused until the
    // receiver rejoins, so the sender can tell the first loss from its aftermath.
    ChunkChannel channel(300);
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(100, 1);
    EXPECT_EQ(channel.offer(chunk), ChunkChannel::Offer::Accepted);
    EXPECT_EQ(channel.offer(chunk), ChunkChannel::Offer::Accepted);
    EXPECT_EQ(channel.offer(chunk), ChunkChannel::Offer::Accepted);
    EXPECT_EQ(channel.offer(chunk), ChunkChannel::Offer::Overflow);
    EXPECT_EQ(channel.offer(chunk), ChunkChannel::Offer::Refused);
    Chunk got;
    // Nothing from before the overflow reaches the receiver: no hole inside a stream.
    EXPECT_EQ(channel.receive_for(std::chrono::milliseconds(0), got), ChunkChannel::Received::Overflowed);
    // The receiver has to acknowledge the loss before new chunks are taken. It can then start over
    // on a fresh stream instead of joining two pieces with a gap between them.
    channel.rejoin();
    EXPECT_EQ(channel.offer(chunk), ChunkChannel::Offer::Accepted);
    EXPECT_EQ(channel.receive_for(std::chrono::milliseconds(0), got), ChunkChannel::Received::Chunk);
    // The last chunk was received already, so the closed sender is reported at once. A zero
    // timeout never waits, which keeps these checks free of timing.
    channel.close_sender();
    EXPECT_EQ(channel.receive_for(std::chrono::milliseconds(0), got), ChunkChannel::Received::Closed);
    channel.close_receiver();
    EXPECT_EQ(channel.offer(chunk), ChunkChannel::Offer::Closed);
}

TEST(ChunkChannel, ANewChildStartsWithTheStartTheSenderGives)
{
    ChunkChannel channel(1000);
    auto old_bytes = std::make_shared<const std::vector<std::uint8_t>>(100, 1);
    auto live = std::make_shared<const std::vector<std::uint8_t>>(100, 3);
    ASSERT_EQ(channel.offer(old_bytes), ChunkChannel::Offer::Accepted);
    // Asks the sender for a fresh beginning on behalf of a new child. The old chunk is dropped at
    // once, before the sender has answered.
    channel.request_start();
    EXPECT_TRUE(channel.wants_start());
    EXPECT_EQ(channel.queued_bytes(), 0u);  // what the last child didn't take is gone
    // Until the start is given, the stream is not queued: the start will hold it.
    EXPECT_EQ(channel.offer(live), ChunkChannel::Offer::Accepted);
    EXPECT_EQ(channel.queued_bytes(), 0u);
    auto start = std::make_shared<const std::vector<std::uint8_t>>(300, 2);
    // Answers the request and puts the start at the head of the queue. The chunk offered while the
    // request was open was accepted but not kept, so the receiver sees the start, then one live
    // chunk, then nothing.
    channel.start_with(start);
    EXPECT_FALSE(channel.wants_start());
    ASSERT_EQ(channel.offer(live), ChunkChannel::Offer::Accepted);
    Chunk got;
    ASSERT_EQ(channel.receive_for(std::chrono::milliseconds(0), got), ChunkChannel::Received::Chunk);
    EXPECT_EQ(got, start);
    ASSERT_EQ(channel.receive_for(std::chrono::milliseconds(0), got), ChunkChannel::Received::Chunk);
    EXPECT_EQ(got, live);
    // A second start given without a request is ignored.
    channel.start_with(start);
    EXPECT_EQ(channel.queued_bytes(), 0u);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    // The size is a request that the kernel rounds up to whole pages. EXPECT is used because
    // ASSERT can't stand in a function that returns a value.
    static Pipe make(int size)
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::fcntl(fds[0], F_SETPIPE_SZ, size);
        // pipe2 puts the reading end first, which matches the order of the fields. Each end is
        // owned by its UniqueFd, and resetting one closes it.
        return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    }
};

// The sender tees each chunk from the ingest's pipe into the attached child's
// pipe and queues only what that pipe can't take; whichever way each byte
// goes, the child reads the chunks whole and in order, and the ingest's pipe
// is left empty.
TEST(ChunkChannel, DirectAndQueuedBytesKeepTheStreamInOrder)
{
    // Each chunk is written here in full before this same thread reads it back, so the pipe must
    // hold the largest one, 1000 + 97*39 = 4783 bytes. A smaller pipe would block the test for
    // good.
    auto ingest = Pipe::make(1 << 20);
    auto child = Pipe::make(4096);  // one page: most chunks only start there
    // Far above the 115660 bytes of the first forty chunks, so an overflow can't disturb what is
    // tested here.
    ChunkChannel channel(64u << 20);
    channel.attach(child.write.get());
    block_sigpipe_on_this_thread();

    std::vector<std::uint8_t> expected;
    std::size_t direct = 0;
    // Plays the sender for one chunk. The direct offer must come before the read, because tee
    // copies bytes that are still in the ingest's pipe and leaves them there. The read then
    // empties that pipe, and the copy serves the part the child couldn't take.
    auto offer_next = [&](std::size_t size, int seed) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t j = 0; j < size; ++j) {
            // The first byte moves by 31 from one chunk to the next, so lost, repeated or swapped
            // chunks show up in the final comparison.
            bytes[j] = static_cast<std::uint8_t>(seed * 31 + j);
        }
        ASSERT_TRUE(write_all(ingest.write.get(), bytes.data(), bytes.size()));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        auto taken = channel.offer_direct(ingest.read.get(), size);
        direct += taken;
        std::vector<std::uint8_t> copy(size);
        ASSERT_EQ(::read(ingest.read.get(), copy.data(), size), static_cast<ssize_t>(size));
        if (taken < size) {
            // The whole chunk is handed over along with the count of bytes already delivered, and
            // the receiver starts after them. Without that count the child would get the beginning
            // twice.
            EXPECT_EQ(channel.offer(std::make_shared<const std::vector<std::uint8_t>>(std::move(copy)), taken),
                      ChunkChannel::Offer::Accepted);
        }
    };
    // Nobody reads the child's pipe yet: it fills, the rest waits in the queue.
    for (int i = 0; i < 40; ++i) {
        offer_next(1000 + 97 * static_cast<std::size_t>(i), i);
    }
    // Both routes must have been used by now, or the comparison at the end would prove nothing
    // about mixing them.
    EXPECT_GT(direct, 0u);
    EXPECT_GT(channel.queued_bytes(), 0u);

    std::vector<std::uint8_t> got;
    // Reads until every writing end of the child's pipe is closed. Only this thread touches the
    // result until the join, so it needs no lock.
    std::thread drain([&] {
        std::uint8_t buffer[65536];
        ssize_t n;
        while ((n = ::read(child.read.get(), buffer, sizeof buffer)) > 0) {
            got.insert(got.end(), buffer, buffer + n);
        }
    });
    // Plays the receiver: it writes each queued rest from its offset on and calls written() once
    // all of it is in the child's pipe. The drain thread must be running by then, as one page
    // can't hold the backlog.
    auto write_queue = [&] {
        Chunk chunk;
        std::size_t offset = 0;
        while (channel.receive_for(std::chrono::milliseconds(0), chunk, offset) == ChunkChannel::Received::Chunk) {
            ASSERT_TRUE(write_all(child.write.get(), chunk->data() + offset, chunk->size() - offset));
            channel.written();
        }
    };
    write_queue();
    // Drained: the next chunks go straight into the child's pipe again.
    auto before = direct;
    for (int i = 40; i < 60; ++i) {
        offer_next(2000, i);
        write_queue();
    }
    EXPECT_GT(direct, before);
    // The channel holds just the bare descriptor, so it has to let go before the descriptor is
    // closed. Closing it ends the drain loop; joining first would wait forever.
    channel.detach();
    child.write.reset();
    drain.join();
    // Starts at -1 so that a failed ioctl can't pass for an empty pipe.
    int left = -1;
    ::ioctl(ingest.read.get(), FIONREAD, &left);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(got.size(), expected.size());
    // A plain boolean check keeps a failure from printing both vectors of 155660 bytes.
    EXPECT_TRUE(got == expected);
}

TEST(ChunkChannel, AChildThatIsGoneIsReportedAndItsRestDropped)
{
    auto ingest = Pipe::make(1 << 20);
    auto child = Pipe::make(4096);
    ChunkChannel channel(1u << 20);
    channel.attach(child.write.get());
    std::vector<std::uint8_t> bytes(10000, 1);
    // Nothing in this test reads these bytes back. Tee leaves them in place, so each later direct
    // offer finds the same 10000 bytes waiting.
    ASSERT_TRUE(write_all(ingest.write.get(), bytes.data(), bytes.size()));
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(bytes);
    // The start of the chunk went to a child that then went away: the next
    // child must not begin with the middle of that chunk.
    auto taken = channel.offer_direct(ingest.read.get(), bytes.size());
    ASSERT_GT(taken, 0u);
    // 10000 bytes don't fit the one-page pipe, so the chunk is split: its start is with the child
    // and its rest goes to the queue.
    ASSERT_LT(taken, bytes.size());
    EXPECT_EQ(channel.offer(chunk, taken), ChunkChannel::Offer::Accepted);
    auto other = Pipe::make(1 << 20);
    channel.detach();
    channel.attach(other.write.get());
    EXPECT_EQ(channel.queued_bytes(), 0u);

    // A child whose pipe has no reader any more: reported, not raised.
    block_sigpipe_on_this_thread();
    other.read.reset();
    // The full size is returned although nothing was delivered, so the sender has no rest to
    // queue. The failure reaches the receiver instead, as SinkFailed on its next call.
    EXPECT_EQ(channel.offer_direct(ingest.read.get(), bytes.size()), bytes.size());
    Chunk got;
    std::size_t offset = 0;
    EXPECT_EQ(channel.receive_for(std::chrono::milliseconds(0), got, offset), ChunkChannel::Received::SinkFailed);
    channel.detach();
    // Between children the chunks are queued for the receiver to drop.
    EXPECT_EQ(channel.offer_direct(ingest.read.get(), bytes.size()), 0u);
    EXPECT_EQ(channel.offer(chunk), ChunkChannel::Offer::Accepted);
    EXPECT_EQ(channel.queued_bytes(), bytes.size());
    EXPECT_EQ(channel.receive_for(std::chrono::milliseconds(0), got, offset), ChunkChannel::Received::Chunk);
    EXPECT_EQ(offset, 0u);
    // A receiver that has ended asks for no copy of what follows.
    channel.close_receiver();
    EXPECT_EQ(channel.offer_direct(ingest.read.get(), bytes.size()), bytes.size());
    EXPECT_EQ(channel.offer(chunk), ChunkChannel::Offer::Closed);
}

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_store = *Store::open(m_dir / "vantore.db");
        m_relay = MultistreamRelay::create(m_bus, m_store, m_secrets);
    }
    // Also runs after a test that stopped the relay itself, so stop() has to bear a second call.
    void TearDown() override { m_relay->stop(); }

    // Members are destroyed in reverse order. The directory comes first so that it outlives the
    // relay and the store, whose database file lies in it.
    testing::TempDir m_dir;
    EventBus m_bus = EventBus::create();
    std::shared_ptr<Store> m_store;
    testing::MemorySecrets m_secrets{{{"multistream_key_keyed", "sk"}}};
    std::shared_ptr<MultistreamRelay> m_relay;
};

TEST_F(RelayFixture, DisabledRestartOnlyStops)
{
    // Subscribing must come before the restart, or its event would be missed. The receive that
    // follows doesn't wait, so the event has to be published by the time restart() returns.
    auto rx = m_bus.subscribe();
    m_relay->restart();
    auto first = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(first));
    EXPECT_EQ(std::get<EventPtr>(first)->kind, "multistream.status");
    EXPECT_EQ(std::get<EventPtr>(first)->data["ingest"], "off");
    // A second event within 200 ms would mean that the restart went on to start something.
    EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.recv_for(std::chrono::milliseconds(200))));
    EXPECT_EQ(m_relay->state(), "off");
}

TEST_F(RelayFixture, TargetsAndEntriesOfDestinationsThatCannotRun)
{
    auto make = [](std::string id, std::string platform, std::string server, bool enabled = true) {
        Destination d;
        d.id = std::move(id);
        d.platform = std::move(platform);
        d.name = d.id;
        d.server = std::move(server);
        d.enabled = enabled;
        return d;
    };
    // Only "keyed" has all it needs, and the two slashes at the end of its server shrink to one
    // before the key. The three enabled ones that lack something get an entry naming what is
    // missing. "off" is disabled and gets neither a target nor an entry.
    auto targets = m_relay->build_relay_targets({make("keyed", "custom", "rtmp://h/app//"), make("tw", "twitch", ""),
                                                 make("nokey", "custom", "rtmp://h/x"), make("tt", "tiktok", ""),
                                                 make("off", "custom", "", false)},
                                                {{"keyed", "sk"}});
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].url, "rtmp://h/app/sk");
    auto status = m_relay->status();
    // The count is checked before the lookups, since looking up a missing id with brackets would
    // add it.
    EXPECT_EQ(status.destinations.size(), 3u);
    EXPECT_EQ(status.destinations["tw"].detail, "Click Log in to connect this platform");
    EXPECT_EQ(status.destinations["nokey"].detail, "Add this platform's stream key");
    EXPECT_EQ(status.destinations["tt"].detail, "Add this platform's server URL and stream key");
    EXPECT_EQ(status.destinations["tt"].state, "error");
    m_relay->stop();
    EXPECT_TRUE(m_relay->status().destinations.empty());
}

TEST(IngestKey, SettingOverridesTheBuiltInWord)
{
    testing::TempDir dir;
    auto store = *Store::open(dir / "vantore.db");
    EXPECT_EQ(ingest_key(*store), "vanrelay");
    ASSERT_TRUE(store->put_setting("multistream_ingest_key", "mykey_1"));
    EXPECT_EQ(ingest_key(*store), "mykey_1");
    // Storing this value succeeds; it is turned down when read. The result is the built-in word,
    // not the valid key set before.
    ASSERT_TRUE(store->put_setting("multistream_ingest_key", "has space"));
    EXPECT_EQ(ingest_key(*store), "vanrelay");
}

}  // namespace
}  // namespace vantore
