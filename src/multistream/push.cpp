// One destination's push: an ffmpeg fed the ingest's chunks on its stdin
// that publishes FLV to the platform, watched through its progress output,
// reconnected after its own back-off when it drops.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/text.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "multistream/chunk_channel.h"
#include "multistream/relay.h"
#include "platform/ffmpeg.h"

namespace vantore {

namespace {

constexpr std::string_view LOG_TARGET = "vantore_lib::multistream";
constexpr const char* BEHIND = "Falling behind: your upload can't keep up with this platform";
constexpr std::size_t REASON_LINE_CHARS = 120;
// How long the push's connection may go without a byte moving (microseconds).
constexpr const char* PUSH_IO_TIMEOUT_US = "10000000";

std::string trim_ascii_space(std::string_view s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return std::string(s.substr(b, e - b));
}

std::string first_chars(std::string_view s, std::size_t chars)
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < chars && i < s.size(); ++n) {
        auto b = static_cast<unsigned char>(s[i]);
        i += b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    }
    return std::string(s.substr(0, std::min(i, s.size())));
}

bool any_line_has(const std::vector<std::string>& lines, std::initializer_list<std::string_view> phrases)
{
    for (const auto& line : lines) {
        for (auto p : phrases) {
            if (has_words(line, p)) {
                return true;
            }
        }
    }
    return false;
}

double read_number(std::string text, std::string_view unit)
{
    text = trim_ascii_space(text);
    while (!unit.empty() && text.ends_with(unit)) {
        text.resize(text.size() - unit.size());
    }
    text = trim_ascii_space(text);
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return 0.0;
    }
    return value;
}

std::string crop_offset(std::string_view crop)
{
    if (crop == "left") {
        return "0";
    }
    if (crop == "right") {
        return "iw-ow";
    }
    return "(iw-ow)/2";
}

std::vector<std::string> encoder_arguments(const std::string& encoder)
{
    if (encoder == "h264_nvenc") {
        return {"-preset", "p4", "-tune", "ll", "-rc", "cbr"};
    }
    if (encoder == "h264_qsv") {
        return {"-preset", "veryfast"};
    }
    if (encoder == "h264_amf") {
        return {"-quality", "speed", "-rc", "cbr"};
    }
    return {"-preset", "veryfast", "-tune", "zerolatency"};
}

// What the progress reader tells the push thread about its child.
struct PushWatch {
    // The child has sent this long of stream without a single video frame.
    std::atomic<bool> no_video{false};
};

// A child that has sent this much stream time without a video frame is
// restarted: the platform would get sound and no picture.
constexpr std::int64_t NO_VIDEO_LIMIT_US = 5'000'000;

// Reads one push child's error output: progress blocks update the
// destination's entry, other lines go to the error tail with the key masked.
void parse_ffmpeg_progress(std::string id, std::string name, std::string key, std::shared_ptr<MultistreamRelay> relay,
                           std::shared_ptr<ErrorTail> tail, UniqueFd err, std::uint64_t generation,
                           std::shared_ptr<PushWatch> watch)
{
    LineReader reader(err.get());
    std::map<std::string, std::string> block;
    std::string line;
    while (reader.next(line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            auto k = trim_ascii_space(std::string_view(line).substr(0, eq));
            block[k] = trim_ascii_space(std::string_view(line).substr(eq + 1));
            if (k != "progress" || relay->outdated(generation)) {
                continue;  // an outdated reader keeps draining so that its child never blocks on a full pipe
            }
            auto values = read_progress_block(block);
            if (values.frames == 0 && values.out_time_us >= NO_VIDEO_LIMIT_US) {
                watch->no_video = true;
            }
            relay->edit_destination(id,
                                    [&](DestinationStatus& entry) { apply_progress(entry, values, name, unix_now()); });
            relay->publish_status();
            continue;
        }
        if (!is_blank(line) && utf8_valid(line)) {
            tail->push(mask_key(line, key));
        }
    }
    tail->close();
}

enum class FeedEnd { ChildEnded, InputEnded, Overflowed, NoVideo };

// Feeds the child until its input or the child ends. `first_bytes` runs once,
// before the child's first bytes are written.
FeedEnd feed(ChunkChannel& channel, int in, const MultistreamRelay& relay, std::uint64_t generation,
             const PushWatch& watch, const std::function<void()>& first_bytes)
{
    // The ingest writes straight into `in` while this thread has nothing
    // queued; from detach() on it leaves the descriptor alone.
    struct Attached {
        ChunkChannel& channel;
        Attached(ChunkChannel& c, int fd) : channel(c) { channel.attach(fd); }
        ~Attached() { channel.detach(); }
    } attached(channel, in);
    Chunk chunk;
    std::size_t offset = 0;
    bool fed = false;
    while (true) {
        if (watch.no_video) {
            return FeedEnd::NoVideo;
        }
        switch (channel.receive_for(std::chrono::seconds(1), chunk, offset)) {
        case ChunkChannel::Received::Chunk: {
            if (!fed) {
                fed = true;
                first_bytes();
            }
            // A child that stops reading holds this write until its queue
            // overflows (then it is restarted), the relay stops, or, once the
            // broadcast has ended, it has taken nothing for 5 s.
            int idle_after_end = 0;
            auto give_up = [&] {
                if (channel.overflowed() || relay.outdated(generation)) {
                    return true;
                }
                return channel.sender_gone() && ++idle_after_end >= 20;
            };
            if (!write_all(in, chunk->data() + offset, chunk->size() - offset, give_up)) {
                if (channel.overflowed()) {
                    return FeedEnd::Overflowed;
                }
                return relay.outdated(generation) || channel.sender_gone() ? FeedEnd::InputEnded : FeedEnd::ChildEnded;
            }
            chunk.reset();
            channel.written();
            break;
        }
        case ChunkChannel::Received::SinkFailed:
            return FeedEnd::ChildEnded;
        case ChunkChannel::Received::Closed:
            return FeedEnd::InputEnded;
        case ChunkChannel::Received::Overflowed:
            return FeedEnd::Overflowed;
        case ChunkChannel::Received::TimedOut:
            if (relay.outdated(generation)) {
                return FeedEnd::InputEnded;
            }
            break;
        }
    }
}

enum class WaitEnd { Done, Closed, Outdated };

// Back-off between reconnects, until `end` on the relay's clock; chunks that
// arrive meanwhile are dropped so that the queue does not fill while the
// destination is away.
WaitEnd wait_discarding(ChunkChannel& channel, const MultistreamRelay& relay, std::uint64_t generation,
                        TimerSource::time_point end)
{
    auto& clock = relay.clock();
    Chunk chunk;
    while (true) {
        if (relay.outdated(generation)) {
            return WaitEnd::Outdated;
        }
        if (clock.now() >= end) {
            return WaitEnd::Done;
        }
        // The ingest hands on 10 chunks a second: a quarter second's worth
        // waits here at most, and a stop ends the wait within that time.
        clock.sleep_until(end, std::chrono::milliseconds(250));
        while (true) {
            auto got = channel.receive_for(std::chrono::milliseconds(0), chunk);
            if (got == ChunkChannel::Received::Closed) {
                return WaitEnd::Closed;
            }
            if (got == ChunkChannel::Received::Overflowed) {
                channel.rejoin();
                continue;
            }
            if (got != ChunkChannel::Received::Chunk) {
                break;
            }
            chunk.reset();
        }
    }
}

void set_waiting(MultistreamRelay& relay, const std::string& id)
{
    relay.edit_destination(id, [](DestinationStatus& entry) {
        entry.state = "waiting";
        entry.detail = "Waiting for OBS to go live";
        entry.behind = false;
        entry.kbps = 0;
        entry.speed = 0;
    });
    relay.publish_status();
}

}  // namespace

std::vector<std::string> push_arguments(const RelayTarget& target, const std::string& encoder)
{
    const auto& d = target.destination;
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:2",
                                     "-stats_period", "2", "-fflags", "+genpts+discardcorrupt",
                                     // The input starts at a keyframe with its headers and the
                                     // audio beside it: half a second of probing finds both. The
                                     // ingest's stream has one program, so the probe ends as soon
                                     // as both are known instead of looking for further programs
                                     // for the whole half second.
                                     "-analyzeduration", "500000", "-probesize", "2000000", "-fpsprobesize", "0",
                                     "-scan_all_pmts", "0", "-f", "mpegts", "-i", "pipe:0"};
    if (!d.vertical) {
        args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy"});
    } else {
        args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-vf",
                                 format("crop=trunc(ih*9/16/2)*2:ih:{}:0,scale=w='if(gte(ih,1440),1080,720)':"
                                        "h='if(gte(ih,1440),1920,1280)':flags=bicubic,format=yuv420p",
                                        crop_offset(d.crop)),
                                 "-c:v", encoder});
        auto extra = encoder_arguments(encoder);
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-b:v", format("{}k", d.bitrate), "-maxrate", format("{}k", d.bitrate), "-bufsize",
                                 format("{}k", std::uint64_t(d.bitrate) * 2), "-force_key_frames",
                                 "expr:gte(t,n_forced*2)", "-c:a", "copy"});
    }
    // A server that takes the connection and then answers nothing, or stops
    // taking the stream, ends the push after 10 s without progress instead of
    // holding it until its queue overflows (about half a minute).
    args.insert(args.end(), {"-bsf:a", "aac_adtstoasc", "-rw_timeout", PUSH_IO_TIMEOUT_US, "-f", "flv", "-flvflags",
                             "no_duration_filesize", target.url});
    return args;
}

std::string reconnect_reason(const std::vector<std::string>& tail, std::string_view platform, std::string_view key)
{
    std::vector<std::string> lines;
    for (const auto& line : tail) {
        lines.push_back(ffmpeg_line_text(line));
    }
    if (any_line_has(lines, {"401", "403", "unauthorized", "forbidden"}) ||
        (platform == "kick" && any_line_has(lines, {"input/output error"}))) {
        return "The platform refused the stream key. Check it's current.";
    }
    // The connection was made and then went quiet until the push's timeout:
    // in the handshake (RTMP, or TLS in front of it), or while streaming.
    if (any_line_has(lines, {"timed out"})) {
        if (any_line_has(lines, {"cannot read rtmp handshake response", "io error"})) {
            return "The platform's server accepted the connection but never answered.";
        }
        if (any_line_has(lines, {"av_interleaved_write_frame", "error writing trailer"})) {
            return "The platform's server stopped taking the stream.";
        }
    }
    if (any_line_has(lines,
                     {"connection refused", "timed out", "network is unreachable", "resolve", "no route to host"})) {
        return "Couldn't reach the platform's server.";
    }
    if (any_line_has(lines, {"broken pipe", "connection reset", "end of file"})) {
        return "The platform closed the connection.";
    }
    // The push's own input: a stream without a picture, or one whose
    // picture could not be read before its probe ended.
    if (any_line_has(lines, {"matches no streams"})) {
        return "The stream has no video. Check the video settings of OBS.";
    }
    if (any_line_has(lines, {"dimensions not set", "unspecified size"})) {
        return "The picture couldn't be read: no keyframe with its H.264 headers arrived.";
    }
    if (!tail.empty()) {
        return format("Disconnected ({}).", first_chars(mask_key(tail.back(), key), REASON_LINE_CHARS));
    }
    return "Disconnected.";
}

ProgressValues read_progress_block(const std::map<std::string, std::string>& block)
{
    ProgressValues v;
    if (auto it = block.find("bitrate"); it != block.end()) {
        v.kbps = read_number(it->second, "kbits/s");
    }
    if (auto it = block.find("speed"); it != block.end()) {
        v.speed = read_number(it->second, "x");
    }
    if (auto it = block.find("frame"); it != block.end()) {
        auto text = trim_ascii_space(it->second);
        std::int64_t frames = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), frames);
        v.frames = (ec == std::errc() && end == text.data() + text.size()) ? frames : -1;
    }
    if (auto it = block.find("out_time_us"); it != block.end()) {
        auto text = trim_ascii_space(it->second);
        std::int64_t out = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        v.out_time_us = (ec == std::errc() && end == text.data() + text.size()) ? out : 0;
    }
    return v;
}

void apply_progress(DestinationStatus& entry, const ProgressValues& values, std::string_view name, double now)
{
    entry.kbps = values.kbps;
    entry.speed = values.speed;
    if (values.out_time_us >= 1 && values.frames == 0) {
        // Sound is going out but no picture yet: not live.
        entry.detail = format("No picture yet: waiting for video to reach {}", name);
    } else if (values.out_time_us >= 1) {
        if (entry.state != "live") {
            entry.state = "live";
            entry.since = now;
        }
        entry.behind = values.speed > 0 && values.speed < 0.9;
        entry.detail = entry.behind ? std::string(BEHIND) : format("Live on {}", name);
    } else if (entry.state == "live") {
        entry.behind = false;
        entry.detail = format("Live on {}", name);
    }
}

namespace {

// A push child that runs, with its progress reader.
struct PushChild {
    UniqueFd in;
    std::shared_ptr<ErrorTail> tail;
    std::shared_ptr<PushWatch> watch;
};

enum class SpawnEnd { Started, Failed, Outdated };

// Starts a push child into `slot`. Its ffmpeg loads, then waits for its first
// bytes before it connects: a child started at the beginning of a back-off
// is ready the moment the back-off ends (loading ffmpeg takes 0.5 to 1.5 s).
SpawnEnd start_push_child(const RelayTarget& target, const std::string& encoder,
                          const std::shared_ptr<MultistreamRelay>& relay, ChildSlot& slot, std::uint64_t generation,
                          PushChild& out)
{
    const auto& d = target.destination;
    SpawnOptions options;
    options.program = ffmpeg_path().string();
    options.args = push_arguments(target, encoder);
    options.in = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.nice = d.vertical ? 10 : 0;  // re-encoding must not starve the copies
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) {
        relay->edit_destination(d.id, [&](DestinationStatus& entry) {
            entry.state = "error";
            entry.detail = format("Couldn't start FFmpeg: {}", spawned.error().message);
        });
        relay->publish_status();
        return SpawnEnd::Failed;
    }
    out.in = (*spawned)->take_stdin();
    UniqueFd err = (*spawned)->take_stderr();
    {
        std::lock_guard lock(slot.mutex);
        slot.child = std::move(*spawned);
    }
    if (relay->outdated(generation)) {
        // A stop that came while the child started may have missed it.
        std::unique_ptr<ChildProcess> late;
        {
            std::lock_guard lock(slot.mutex);
            late = std::move(slot.child);
        }
        return SpawnEnd::Outdated;  // `late` is killed and reaped here
    }
    out.tail = std::make_shared<ErrorTail>();
    out.watch = std::make_shared<PushWatch>();
    auto err_fd = std::make_shared<UniqueFd>(std::move(err));
    bool reading = start_named_thread("ms-progress", [id = d.id, name = d.name, key = target.key, relay,
                                                      tail = out.tail, err_fd, generation, watch = out.watch] {
        parse_ffmpeg_progress(id, name, key, relay, tail, std::move(*err_fd), generation, watch);
    });
    if (!reading) {
        out.tail->close();
    }
    return SpawnEnd::Started;
}

// Ends the child in `slot`, if one is there.
void end_slot_child(ChildSlot& slot)
{
    std::unique_ptr<ChildProcess> child;
    {
        std::lock_guard lock(slot.mutex);
        child = std::move(slot.child);
    }
    if (child) {
        child->terminate();
    }
}

}  // namespace

void relay_destination_thread(std::shared_ptr<ChunkChannel> channel, RelayTarget target,
                              std::shared_ptr<MultistreamRelay> relay, std::shared_ptr<ChildSlot> slot,
                              std::uint64_t generation)
{
    const auto& d = target.destination;
    const std::string encoder = d.vertical ? probe_hw_encoder() : "copy";
    std::uint32_t delay = 2;
    std::uint32_t count = 0;
    // The child of the next try, started while the last back-off waited.
    std::optional<PushChild> ready;
    while (!relay->outdated(generation)) {
        // The first child of a broadcast is started before the broadcast
        // is there and waits on its input: the destination shows "waiting"
        // until the stream reaches it, and only then connecting.
        auto connecting = [&, attempt = count] {
            relay->edit_destination(d.id, [&](DestinationStatus& entry) {
                entry.state = attempt == 0 ? "connecting" : "reconnecting";
                entry.detail = format("Connecting to {}", d.name);
                entry.restarts = attempt;
                entry.behind = false;
            });
            relay->publish_status();
        };
        if (count > 0) {
            connecting();
        }

        if (!ready) {
            PushChild fresh;
            if (start_push_child(target, encoder, relay, *slot, generation, fresh) != SpawnEnd::Started) {
                break;
            }
            ready = std::move(fresh);
        }
        PushChild current = std::move(*ready);
        ready.reset();
        // The child starts at the newest keyframe, whatever the last one got.
        channel->request_start();
        auto started = relay->clock().now();

        bool fed = false;
        FeedEnd end = feed(*channel, current.in.get(), *relay, generation, *current.watch, [&] {
            fed = true;
            if (count == 0) {
                connecting();
            }
        });
        current.in.reset();
        std::unique_ptr<ChildProcess> child;
        {
            std::lock_guard lock(slot->mutex);
            child = std::move(slot->child);
        }
        if (child) {
            if (end == FeedEnd::InputEnded && fed && !relay->outdated(generation)) {
                // Let ffmpeg flush the end of the broadcast to the platform.
                auto begun = std::chrono::steady_clock::now();
                while (!child->try_wait() && std::chrono::steady_clock::now() - begun < std::chrono::seconds(4)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            child->terminate();
        }
        auto ran = relay->clock().now() - started;

        if (relay->outdated(generation)) {
            break;
        }
        if (end == FeedEnd::InputEnded) {
            set_waiting(*relay, d.id);
            break;
        }
        if (end == FeedEnd::Overflowed) {
            // The queue was emptied: start a fresh push that joins the stream
            // where it is now, rather than feed one with a hole in it.
            log_warn(LOG_TARGET, format("multistream: {} fell behind, restarting its push", d.name));
            count += 1;
            continue;
        }

        if (ran > std::chrono::seconds(60)) {
            delay = 2;
        }
        current.tail->wait_closed(std::chrono::milliseconds(500));
        auto reason = end == FeedEnd::NoVideo ? std::string("The platform got sound but no picture.")
                                              : reconnect_reason(current.tail->lines(), d.platform, target.key);
        // The wait is measured from before the status says so, so that a
        // test that moves the clock on seeing it cannot move it too early.
        auto retry_at = relay->clock().now() + std::chrono::seconds(delay);
        log_warn(LOG_TARGET, format("multistream: {} dropped ({}), retrying in {} s", d.name, reason, delay));
        relay->edit_destination(d.id, [&](DestinationStatus& entry) {
            entry.state = "reconnecting";
            entry.detail = format("{} Retrying in {} s", reason, delay);
            entry.restarts = count + 1;
            entry.kbps = 0;
        });
        relay->publish_status();
        // The next child loads while the back-off waits.
        PushChild fresh;
        auto spawned = start_push_child(target, encoder, relay, *slot, generation, fresh);
        if (spawned != SpawnEnd::Started) {
            break;
        }
        ready = std::move(fresh);
        auto waited = wait_discarding(*channel, *relay, generation, retry_at);
        if (waited == WaitEnd::Closed) {
            set_waiting(*relay, d.id);
            break;
        }
        if (waited == WaitEnd::Outdated) {
            break;
        }
        delay = std::min<std::uint32_t>(delay * 2, 30);
        count += 1;
    }
    // A child started for a try that will not come is ended with its input.
    ready.reset();
    end_slot_child(*slot);
    channel->close_receiver();
}

}  // namespace vantore
