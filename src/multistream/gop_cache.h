#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantore {

// The newest group of pictures of the ingest's MPEG-TS stream, kept so that a
// push child that starts mid-broadcast begins at a keyframe instead of
// wherever the stream happens to be: its ffmpeg then finds the H.264
// parameter sets (which the ingest's muxer puts before every keyframe) and the
// audio in its first packets, and can probe briefly.
//
// What a new reader gets (snapshot): the newest program association and map
// tables, then every packet from the first packet of the newest keyframe on,
// all of them whole 188-byte packets exactly as the ingest wrote them. A
// stream with no H.264 video gives the tables only: the reader starts at the
// live bytes. While no keyframe has been seen (or the group outgrew the
// bound), the cache is not ready.
class GopCache {
public:
    static constexpr std::size_t PACKET = 188;

    explicit GopCache(std::size_t max_bytes = 16u << 20) : m_max_bytes(max_bytes) {}

    // Adds the next bytes of the stream; a partial packet at the end is kept
    // until the rest arrives.
    void add(const std::uint8_t* data, std::size_t size);

    // A new reader can be started: a keyframe is held, or the stream's map
    // says it carries no H.264 video.
    bool ready() const { return m_have_pat && m_have_pmt && (m_key || (m_pmt_read && m_video_pid < 0)); }
    bool has_video() const { return m_video_pid >= 0; }
    // Keyframes seen since the start.
    std::uint64_t keyframes() const { return m_keyframes; }

    // The bytes a new reader starts with (empty while not ready).
    std::shared_ptr<const std::vector<std::uint8_t>> snapshot() const;
    // The newest program tables alone (empty until both were seen): the start
    // of a reader that can't wait for a keyframe any longer.
    std::shared_ptr<const std::vector<std::uint8_t>> tables() const;
    std::size_t size() const { return m_group.size(); }

private:
    void packet(const std::uint8_t* p);
    void read_pat(const std::uint8_t* payload, std::size_t size);
    void read_pmt(const std::uint8_t* payload, std::size_t size);
    bool starts_keyframe(const std::uint8_t* p, std::size_t payload_offset) const;

    const std::size_t m_max_bytes;
    std::vector<std::uint8_t> m_partial;
    std::vector<std::uint8_t> m_pat = std::vector<std::uint8_t>(PACKET);
    std::vector<std::uint8_t> m_pmt = std::vector<std::uint8_t>(PACKET);
    bool m_have_pat = false;
    bool m_have_pmt = false;
    bool m_pmt_read = false;
    int m_pmt_pid = -1;
    int m_video_pid = -1;
    bool m_key = false;
    std::uint64_t m_keyframes = 0;
    std::vector<std::uint8_t> m_group;
};

}  // namespace vantore
