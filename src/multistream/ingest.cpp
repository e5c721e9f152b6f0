// The relay's receiving end: one ffmpeg listening for a producer on
// 127.0.0.1, re-muxing to MPEG-TS, whose output is cut into chunks and offered
// to every destination's queue.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/text.h"
#include "logging/log.h"
#include "multistream/chunk_channel.h"
#include "multistream/ffmpeg.h"
#include "multistream/relay.h"

namespace vantore {

namespace {

constexpr std::string_view LOG_TARGET = "vantore_lib::multistream";
constexpr std::size_t TS_PACKET = 188;
constexpr std::size_t READ_BUFFER = 348 * TS_PACKET;  // 65,424 bytes
constexpr std::size_t MIN_CHUNK = 64 * TS_PACKET;     // 12,032 bytes
constexpr const char* BEHIND = "Falling behind: your upload can't keep up with this platform";

// Fills chunks from the ingest's output. Chunks end on a packet boundary (the
// rest waits for the next fill), so a destination that rejoins the stream
// starts on a whole packet.
class ChunkReader {
public:
    explicit ChunkReader(int fd) : m_fd(fd), m_buffer(READ_BUFFER) {}

    // The next chunk's bytes, or 0 at the end of the stream.
    std::size_t fill()
    {
        if (m_handed > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_handed, m_filled - m_handed);
            m_filled -= m_handed;
            m_handed = 0;
        }
        while (m_filled < MIN_CHUNK && !m_ended) {
            ssize_t n = ::read(m_fd, m_buffer.data() + m_filled, m_buffer.size() - m_filled);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                m_ended = true;
                break;
            }
            m_filled += static_cast<std::size_t>(n);
        }
        m_handed = m_ended ? m_filled : m_filled - m_filled % TS_PACKET;
        return m_handed;
    }

    const std::uint8_t* data() const { return m_buffer.data(); }

private:
    int m_fd;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_filled = 0;
    std::size_t m_handed = 0;
    bool m_ended = false;
};

struct Outlet {
    const RelayTarget* target = nullptr;
    std::shared_ptr<ChunkChannel> channel;
};

void fan_out(const std::uint8_t* data, std::size_t size, std::vector<Outlet>& outlets, MultistreamRelay& relay)
{
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
    for (auto& outlet : outlets) {
        auto offered = outlet.channel->offer(chunk);
        if (offered == ChunkChannel::Offer::Accepted || offered == ChunkChannel::Offer::Closed) {
            continue;
        }
        relay.count_lost_chunk();
        if (offered != ChunkChannel::Offer::Overflow) {
            continue;
        }
        const auto& id = outlet.target->destination.id;
        log_warn(LOG_TARGET, format("multistream: {} can't keep up, restarting its push",
                                    outlet.target->destination.name));
        if (!relay.destination_behind(id)) {
            relay.edit_destination(id, [](DestinationStatus& entry) {
                entry.behind = true;
                entry.detail = BEHIND;
            });
            relay.publish_status();
        }
    }
}

void wait_backoff(const MultistreamRelay& relay, std::uint64_t generation, std::uint32_t seconds)
{
    auto end = std::chrono::steady_clock::now() + relay.options().backoff_second * seconds;
    auto step = std::max(std::chrono::milliseconds(1), relay.options().backoff_second / 5);  // 200 ms per second
    while (!relay.outdated(generation) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            step, end - std::chrono::steady_clock::now()));
    }
}

}  // namespace

void relay_ingest_thread(std::vector<RelayTarget> targets, std::shared_ptr<MultistreamRelay> relay,
                         std::uint64_t generation, std::string key)
{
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
        options.args = {"-hide_banner", "-loglevel", "error", "-nostats", "-listen", "1", "-i", url, "-map", "0",
                        "-c", "copy", "-f", "mpegts", "-mpegts_flags", "+resend_headers", "pipe:1"};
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
        UniqueFd out = child->take_stdout();
        UniqueFd err = child->take_stderr();
        relay->put_ingest_child(std::move(child));
        if (relay->outdated(generation)) {
            if (auto back = relay->take_ingest_child()) {
                back->terminate();
            }
            return;
        }
        relay->set_ingest("waiting", "Waiting for OBS to start streaming");
        relay->publish_status();

        auto tail = std::make_shared<ErrorTail>();
        auto err_fd = std::make_shared<UniqueFd>(std::move(err));
        start_named_thread("ms-ingest-err", [err_fd, tail] { read_ffmpeg_errors(std::move(*err_fd), tail); });

        ChunkReader reader(out.get());
        std::size_t size = reader.fill();
        bool had_data = size > 0 && !relay->outdated(generation);
        std::vector<Outlet> outlets;
        if (had_data) {
            relay->set_ingest("receiving", "Receiving your stream from OBS");
            relay->publish_status();
            log_info(LOG_TARGET, format("multistream: OBS connected, sending to {} platform(s)", targets.size()));
            auto first = std::chrono::steady_clock::now();
            for (const auto& target : targets) {
                auto channel = std::make_shared<ChunkChannel>(relay->options().channel_bytes);
                auto slot = std::make_shared<ChildSlot>();
                relay->add_push_slot(slot);
                bool started = start_named_thread(
                    "multistream-" + target.destination.id, [channel, target, relay, slot, generation] {
                        relay_destination_thread(channel, target, relay, slot, generation);
                    });
                if (!started) {
                    channel->close_receiver();
                }
                outlets.push_back(Outlet{&target, channel});
            }
            while (size > 0) {
                fan_out(reader.data(), size, outlets, *relay);
                if (relay->outdated(generation)) {
                    break;
                }
                size = reader.fill();
            }
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
            log_info(LOG_TARGET, format("multistream: OBS stopped after {:.0} s", seconds));
        }

        for (auto& outlet : outlets) {
            outlet.channel->close_sender();
        }
        if (auto ended = relay->take_ingest_child()) {
            ended->terminate();
        }
        relay->clear_push_slots();
        if (relay->outdated(generation)) {
            return;
        }
        if (had_data) {
            failures = 0;
            continue;
        }

        // The child ended before anything arrived: say why and try again later.
        tail->wait_closed(std::chrono::milliseconds(500));
        auto line = tail->last_line();
        std::string detail;
        if (line.find("address") != std::string::npos || line.find("bind") != std::string::npos) {
            detail = format("Port {} is in use by another program. Close it and VANTORE will retry.", port);
        } else if (!line.empty()) {
            detail = format("Retrying: {}", line);
        } else {
            detail = "The multistream engine stopped. Retrying\u2026";
        }
        relay->set_ingest("error", std::move(detail));
        relay->publish_status();
        failures += 1;
        wait_backoff(*relay, generation, std::min<std::uint32_t>(2u << std::min<std::uint32_t>(failures, 4), 30));
    }
}

}  // namespace vantore
