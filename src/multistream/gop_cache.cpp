#include "multistream/gop_cache.h"

#include <algorithm>

namespace vantore {

namespace {

constexpr std::uint8_t SYNC = 0x47;
constexpr int PAT_PID = 0;
constexpr std::uint8_t STREAM_TYPE_H264 = 0x1B;

int pid_of(const std::uint8_t* p)
{
    return ((p[1] & 0x1F) << 8) | p[2];
}
bool unit_start(const std::uint8_t* p)
{
    return (p[1] & 0x40) != 0;
}

// Where the payload of a packet begins, or 0 when it has none.
std::size_t payload_offset(const std::uint8_t* p)
{
    int control = (p[3] >> 4) & 0x3;
    std::size_t offset = 4;
    if ((control & 0x2) != 0) {
        offset += 1 + p[4];
    }
    if ((control & 0x1) == 0 || offset >= GopCache::PACKET) {
        return 0;
    }
    return offset;
}

// The section a payload that starts one carries (after its pointer field).
bool section_of(const std::uint8_t* payload, std::size_t size, const std::uint8_t*& section, std::size_t& length)
{
    if (size < 1 || std::size_t(payload[0]) + 1 + 3 > size) {
        return false;
    }
    section = payload + 1 + payload[0];
    std::size_t room = size - 1 - payload[0];
    length = 3 + (((section[1] & 0x0F) << 8) | section[2]);
    return length <= room && length >= 12;
}

}  // namespace

void GopCache::add(const std::uint8_t* data, std::size_t size)
{
    std::size_t i = 0;
    if (!m_partial.empty()) {
        std::size_t need = std::min(PACKET - m_partial.size(), size);
        m_partial.insert(m_partial.end(), data, data + need);
        i = need;
        if (m_partial.size() < PACKET) {
            return;
        }
        packet(m_partial.data());
        m_partial.clear();
    }
    for (; i + PACKET <= size; i += PACKET) {
        packet(data + i);
    }
    if (i < size) {
        m_partial.assign(data + i, data + size);
    }
}

void GopCache::packet(const std::uint8_t* p)
{
    if (p[0] != SYNC) {
        return;  // not a packet boundary: the muxer never writes one, so leave it out
    }
    const int pid = pid_of(p);
    const std::size_t offset = payload_offset(p);
    if (pid == PAT_PID && unit_start(p) && offset != 0) {
        read_pat(p + offset, PACKET - offset);
        std::copy(p, p + PACKET, m_pat.begin());
        m_have_pat = true;
    } else if (pid == m_pmt_pid && unit_start(p) && offset != 0) {
        read_pmt(p + offset, PACKET - offset);
        std::copy(p, p + PACKET, m_pmt.begin());
        m_have_pmt = true;
    }

    if (m_pmt_read && m_video_pid < 0) {
        m_group.clear();  // no picture to wait for: readers join the live bytes
        return;
    }
    if (pid == m_video_pid && unit_start(p) && offset != 0 && starts_keyframe(p, offset)) {
        m_group.clear();
        m_group.insert(m_group.end(), m_pat.begin(), m_pat.end());
        m_group.insert(m_group.end(), m_pmt.begin(), m_pmt.end());
        m_key = m_have_pat && m_have_pmt;
        m_keyframes += 1;
    }
    if (m_group.size() + PACKET > m_max_bytes) {
        // A group this long is not kept: readers wait for the next keyframe.
        m_group.clear();
        m_key = false;
        return;
    }
    if (m_key) {
        m_group.insert(m_group.end(), p, p + PACKET);
    }
}

void GopCache::read_pat(const std::uint8_t* payload, std::size_t size)
{
    const std::uint8_t* s = nullptr;
    std::size_t length = 0;
    if (!section_of(payload, size, s, length) || s[0] != 0x00) {
        return;
    }
    // Programs from byte 8 up to the 4-byte checksum.
    for (std::size_t i = 8; i + 4 <= length - 4; i += 4) {
        int number = (s[i] << 8) | s[i + 1];
        if (number != 0) {
            int pmt = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
            if (pmt != m_pmt_pid) {
                m_pmt_pid = pmt;
                m_pmt_read = false;
                m_have_pmt = false;
            }
            return;
        }
    }
}

void GopCache::read_pmt(const std::uint8_t* payload, std::size_t size)
{
    const std::uint8_t* s = nullptr;
    std::size_t length = 0;
    if (!section_of(payload, size, s, length) || s[0] != 0x02) {
        return;
    }
    std::size_t info = ((s[10] & 0x0F) << 8) | s[11];
    int video = -1;
    for (std::size_t i = 12 + info; i + 5 <= length - 4;) {
        int type = s[i];
        int pid = ((s[i + 1] & 0x1F) << 8) | s[i + 2];
        std::size_t es_info = ((s[i + 3] & 0x0F) << 8) | s[i + 4];
        if (type == STREAM_TYPE_H264 && video < 0) {
            video = pid;
        }
        i += 5 + es_info;
    }
    if (video != m_video_pid) {
        m_video_pid = video;
        m_key = false;
        m_group.clear();
    }
    m_pmt_read = true;
}

bool GopCache::starts_keyframe(const std::uint8_t* p, std::size_t offset) const
{
    // The muxer marks a keyframe's first packet as a random access point.
    int control = (p[3] >> 4) & 0x3;
    if ((control & 0x2) != 0 && p[4] > 0 && (p[5] & 0x40) != 0) {
        return true;
    }
    // Otherwise look for an IDR slice or a sequence parameter set in the
    // start of the picture (PES header, then Annex B units).
    const std::uint8_t* payload = p + offset;
    std::size_t size = PACKET - offset;
    if (size < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) {
        return false;
    }
    std::size_t es = 9 + payload[8];
    for (std::size_t i = es; i + 3 < size; ++i) {
        if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1) {
            int type = payload[i + 3] & 0x1F;
            if (type == 5 || type == 7) {
                return true;
            }
            if (type == 1) {
                return false;  // a slice of another picture comes first
            }
        }
    }
    return false;
}

std::shared_ptr<const std::vector<std::uint8_t>> GopCache::snapshot() const
{
    auto out = std::make_shared<std::vector<std::uint8_t>>();
    if (!ready()) {
        return out;
    }
    if (m_video_pid < 0) {
        return tables();
    }
    *out = m_group;
    return out;
}

std::shared_ptr<const std::vector<std::uint8_t>> GopCache::tables() const
{
    auto out = std::make_shared<std::vector<std::uint8_t>>();
    if (m_have_pat && m_have_pmt) {
        out->insert(out->end(), m_pat.begin(), m_pat.end());
        out->insert(out->end(), m_pmt.begin(), m_pmt.end());
    }
    return out;
}

}  // namespace vantore
