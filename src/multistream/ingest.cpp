// The relay's receiving end: one ffmpeg listening for a producer on
// 127.0.0.1, re-muxing to MPEG-TS, whose output is cut into chunks and offered
// to every destination's queue.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "logging/log.h"
#include "multistream/chunk_channel.h"
#include "multistream/gop_cache.h"
#include "multistream/relay.h"
#include "platform/ffmpeg.h"
#include "platform/tcp_ports.h"

namespace vantore {

namespace {

constexpr std::string_view LOG_TARGET = "vantore_lib::multistream";
constexpr std::size_t TS_PACKET = 188;
// The most one hand-on takes; more waits for the next.
constexpr std::size_t MAX_CHUNK = 5576 * TS_PACKET;  // 1,048,288 bytes, the size of the pipes
// Hand-ons are paced: what arrived within this time goes on together. Every
// hand-on wakes each destination's child, so 10 a second instead of one per
// video frame divides the relay's own CPU about threefold, for at most this
// much more delay.
constexpr auto HAND_ON_PERIOD = std::chrono::milliseconds(100);
constexpr const char* BEHIND = "Falling behind: your upload can't keep up with this platform";

// Takes the ingest's output straight from its pipe. Each fill waits for
// bytes and for the hand-on period since the last fill, then hands on every
// whole MPEG-TS packet that is there: the bytes stay in the pipe until every
// destination has had them, by tee into its child's pipe or as a copied chunk
// for its queue, and are only then read (the keyframe cache keeps a copy). Chunks end on a packet boundary,
// so a destination that rejoins the stream starts on a whole packet.
class PipeReader {
public:
    explicit PipeReader(int fd)
        : m_fd(fd),
          // Pacing needs room for a period of stream in the pipe; a pipe that
          // could not be enlarged would hold the ingest back, so none then.
          m_paced(::fcntl(fd, F_GETPIPE_SZ) >= static_cast<int>(MAX_CHUNK))
    {}

    // The next chunk's size, or 0 at the end of the stream.
    std::size_t fill()
    {
        while (true) {
            pollfd p{m_fd, POLLIN, 0};
            int r = ::poll(&p, 1, -1);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0 || (p.revents & POLLNVAL) != 0) {
                return 0;
            }
            if (m_paced && (p.revents & POLLHUP) == 0) {
                auto next = m_last + HAND_ON_PERIOD;
                if (std::chrono::steady_clock::now() < next) {
                    std::this_thread::sleep_until(next);
                    continue;  // look again: the stream may have ended meanwhile
                }
            }
            int available = 0;
            if (::ioctl(m_fd, FIONREAD, &available) != 0) {
                return 0;
            }
            auto size = std::min(static_cast<std::size_t>(available), MAX_CHUNK);
            bool ended = (p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0;
            if (size == 0 && ended) {
                return 0;
            }
            if (size >= TS_PACKET) {
                m_last = std::chrono::steady_clock::now();
                return size - size % TS_PACKET;
            }
            if ((p.revents & POLLHUP) != 0 && size > 0) {
                return size;  // the end of the stream: whatever is left
            }
            // Part of one packet: the rest is moments away.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Copies the filled bytes out of the pipe into a chunk.
    Chunk take(std::size_t size)
    {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(m_fd, bytes->data() + got, size - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                bytes->resize(got);
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }

    int fd() const { return m_fd; }

private:
    int m_fd;
    bool m_paced;
    std::chrono::steady_clock::time_point m_last{};
};

struct Outlet {
    const RelayTarget* target = nullptr;
    std::shared_ptr<ChunkChannel> channel;
    std::size_t taken = 0;
    // When its receiver asked for a start that the cache could not give yet.
    std::optional<std::chrono::steady_clock::time_point> start_asked;
};

// How long a new push child waits for a keyframe before it is given the live
// bytes anyway (its ffmpeg then reports what it can't find).
constexpr auto KEYFRAME_WAIT = std::chrono::seconds(15);

void fan_out(PipeReader& reader, std::size_t size, std::vector<Outlet>& outlets, MultistreamRelay& relay,
             GopCache& cache)
{
    for (auto& outlet : outlets) {
        outlet.taken = outlet.channel->offer_direct(reader.fd(), size);
    }
    auto chunk = reader.take(size);
    for (auto& outlet : outlets) {
        if (outlet.taken >= size) {
            continue;
        }
        auto offered = outlet.channel->offer(chunk, outlet.taken);
        if (offered == ChunkChannel::Offer::Accepted || offered == ChunkChannel::Offer::Closed) {
            continue;
        }
        relay.count_lost_chunk();
        if (offered != ChunkChannel::Offer::Overflow) {
            continue;
        }
        const auto& id = outlet.target->destination.id;
        log_warn(LOG_TARGET,
                 format("multistream: {} can't keep up, restarting its push", outlet.target->destination.name));
        if (!relay.destination_behind(id)) {
            relay.edit_destination(id, [](DestinationStatus& entry) {
                entry.behind = true;
                entry.detail = BEHIND;
            });
            relay.publish_status();
        }
    }

    // New push children start at the newest keyframe: the cache holds the
    // stream up to and including this chunk, and the next chunk follows it.
    cache.add(chunk->data(), chunk->size());
    Chunk start;
    for (auto& outlet : outlets) {
        if (!outlet.channel->wants_start()) {
            outlet.start_asked.reset();
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (!outlet.start_asked) {
            outlet.start_asked = now;
        }
        if (cache.ready()) {
            if (!start) {
                start = cache.snapshot();
            }
            outlet.channel->start_with(start);
            outlet.start_asked.reset();
        } else if (now - *outlet.start_asked >= KEYFRAME_WAIT) {
            log_warn(LOG_TARGET, format("multistream: no keyframe in {} s, {} starts without one",
                                        std::chrono::duration_cast<std::chrono::seconds>(KEYFRAME_WAIT).count(),
                                        outlet.target->destination.name));
            outlet.channel->start_with(cache.tables());
            outlet.start_asked.reset();
        }
    }
}

// Waits until the ingest child listens, so that "waiting" means a producer
// can connect now: a go-live that follows it must not be refused (loading
// ffmpeg took seconds on a busy machine). Only the child's own socket
// counts: another program on the port is why a child fails to start. True
// once the child listens or its output has data (a producer came); false
// when its output ended without data (it is gone), when the generation
// changes, or after 15 s.
bool wait_until_listening(int out_fd, std::uint16_t port, pid_t child, const MultistreamRelay& relay,
                          std::uint64_t generation)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!relay.outdated(generation) && std::chrono::steady_clock::now() < deadline) {
        if (tcp_listening_on_loopback(port, child)) {
            return true;
        }
        pollfd watch{out_fd, POLLIN, 0};
        if (::poll(&watch, 1, 50) != 0) {
            return (watch.revents & POLLIN) != 0 || (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
        }
    }
    return false;
}

// Starts one push thread per destination, each with its queue. Their ffmpeg
// children load at once and wait on their input; none connects to its
// platform before the stream's first bytes reach it.
std::vector<Outlet> start_pushes(const std::vector<RelayTarget>& targets,
                                 const std::shared_ptr<MultistreamRelay>& relay, std::uint64_t generation)
{
    std::vector<Outlet> outlets;
    for (const auto& target : targets) {
        auto channel = std::make_shared<ChunkChannel>(relay->options().channel_bytes);
        auto slot = std::make_shared<ChildSlot>();
        relay->add_push_slot(slot, generation);
        bool started =
            start_named_thread("multistream-" + target.destination.id, [channel, target, relay, slot, generation] {
                relay_destination_thread(channel, target, relay, slot, generation);
            });
        if (!started) {
            channel->close_receiver();
        }
        outlets.push_back(Outlet{&target, channel, 0, std::nullopt});
    }
    return outlets;
}

void wait_backoff(const MultistreamRelay& relay, std::uint64_t generation, std::uint32_t seconds)
{
    auto& clock = relay.clock();
    auto end = clock.now() + std::chrono::seconds(seconds);
    while (!relay.outdated(generation) && clock.now() < end) {
        clock.sleep_until(end, std::chrono::milliseconds(200));  // a stop ends the wait within 200 ms
    }
}

}  // namespace

std::string ingest_failure_detail(std::string_view last_line, std::uint16_t port)
{
    // ffmpeg writes "Address already in use" as the system words it, after
    // the URL; matched in any case and on whole words.
    auto text = ffmpeg_line_text(last_line);
    if (has_words(text, "address") || has_words(text, "bind")) {
        return format("Port {} is in use by another program. Close it and VANTORE will retry.", port);
    }
    if (!last_line.empty()) {
        return format("Retrying: {}", last_line);
    }
    return "The multistream engine stopped. Retrying\u2026";
}

void relay_ingest_thread(std::vector<RelayTarget> targets, std::shared_ptr<MultistreamRelay> relay,
                         std::uint64_t generation, std::string key)
{
    block_sigpipe_on_this_thread();  // a push child that goes must not end the program
    bool vertical = std::any_of(targets.begin(), targets.end(), [](const auto& t) { return t.destination.vertical; });
    if (vertical) {
        relay->set_encoder(probe_hw_encoder());
    }
    for (const auto& target : targets) {
        relay->edit_destination(target.destination.id, [](DestinationStatus& entry) {
            entry.state = "waiting";
            entry.detail = "Waiting for OBS to go live";
        });
        relay->publish_status();
    }

    const auto port = relay->options().port;
    const std::string url = ingest_server(port) + "/" + key;
    std::uint32_t failures = 0;
    while (!relay->outdated(generation)) {
        SpawnOptions options;
        options.program = ffmpeg_path().string();
        // No frame-rate probe: ffmpeg would hold the start of every broadcast
        // back for 40 frames (1.3 s at 30 fps) to measure what it copies anyway.
        // Each packet goes out as it comes: the muxer would otherwise gather
        // about 0.2 s of sound into one PES packet and hold its output until
        // its buffer fills, and every push would wait for that sound.
        // Answers to the producer's RTMP commands go out at once rather than
        // after the kernel's 40 ms coalescing (TCP_NODELAY).
        options.args = {"-hide_banner",
                        "-loglevel",
                        "error",
                        "-nostats",
                        "-fpsprobesize",
                        "0",
                        "-tcp_nodelay",
                        "1",
                        "-listen",
                        "1",
                        "-i",
                        url,
                        "-map",
                        "0",
                        "-c",
                        "copy",
                        "-f",
                        "mpegts",
                        "-mpegts_flags",
                        "+resend_headers",
                        "-pes_payload_size",
                        "0",
                        "-flush_packets",
                        "1",
                        "pipe:1"};
        options.out = Stdio::Pipe;
        options.err = Stdio::Pipe;
        auto spawned = ChildProcess::spawn(options);
        if (!spawned) {
            relay->set_ingest("error",
                              format("Couldn't start the multistream engine (FFmpeg): {}", spawned.error().message));
            relay->publish_status();
            return;
        }
        auto child = std::move(*spawned);
        const pid_t child_pid = child->pid();
        UniqueFd out = child->take_stdout();
        UniqueFd err = child->take_stderr();
        if (auto back = relay->put_ingest_child(std::move(child), generation)) {
            back->terminate();  // a stop or a newer restart came meanwhile: this thread is done
            return;
        }
        bool listening = wait_until_listening(out.get(), port, child_pid, *relay, generation);
        relay->set_ingest("waiting", "Waiting for OBS to start streaming");
        relay->publish_status();

        auto tail = std::make_shared<ErrorTail>();
        auto err_fd = std::make_shared<UniqueFd>(std::move(err));
        start_named_thread("ms-ingest-err", [err_fd, tail] { read_ffmpeg_errors(std::move(*err_fd), tail); });

        // The pushes start while the ingest waits for its producer, so that
        // loading ffmpeg (up to seconds apiece on a busy machine, all of them
        // at once) is over when the first keyframe comes; an ingest that never
        // listened (its port taken) starts none before it tries again.
        std::vector<Outlet> outlets;
        if (listening && !relay->outdated(generation)) {
            outlets = start_pushes(targets, relay, generation);
        }
        PipeReader reader(out.get());
        std::size_t size = reader.fill();
        bool had_data = size > 0 && !relay->outdated(generation);
        if (had_data) {
            relay->set_ingest("receiving", "Receiving your stream from OBS");
            relay->publish_status();
            log_info(LOG_TARGET, format("multistream: OBS connected, sending to {} platform(s)", targets.size()));
            auto first = std::chrono::steady_clock::now();
            if (outlets.empty()) {
                outlets = start_pushes(targets, relay, generation);
            }
            GopCache cache;
            while (size > 0) {
                fan_out(reader, size, outlets, *relay, cache);
                if (relay->outdated(generation)) {
                    break;
                }
                size = reader.fill();
            }
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
            log_info(LOG_TARGET, format("multistream: OBS stopped after {:.0} s", seconds));
        }

        for (auto& outlet : outlets) {
            outlet.channel->close_sender();
        }
        if (auto ended = relay->take_ingest_child(generation)) {
            ended->terminate();
        }
        relay->clear_push_slots(generation);
        if (relay->outdated(generation)) {
            return;
        }
        if (had_data) {
            failures = 0;
            continue;
        }

        // The child ended before anything arrived: say why and try again later.
        tail->wait_closed(std::chrono::milliseconds(500));
        relay->set_ingest("error", ingest_failure_detail(tail->last_line(), port));
        relay->publish_status();
        failures += 1;
        wait_backoff(*relay, generation, std::min<std::uint32_t>(2u << std::min<std::uint32_t>(failures, 4), 30));
    }
}

}  // namespace vantore
