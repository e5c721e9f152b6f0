#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace vantore {

// One piece of the ingest's MPEG-TS stream, shared by every destination.
using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

// The bounded queue between the ingest (the one sender) and one destination's
// push thread (the one receiver). Offering never blocks. A destination must
// never get a stream with chunks cut out of its middle, so a full queue is
// not trimmed: it is emptied and marked overflowed, further chunks are
// refused until the receiver has restarted its push and called rejoin().
class ChunkChannel {
public:
    enum class Offer { Accepted, Overflow, Refused, Closed };
    enum class Received { Chunk, Overflowed, Closed, TimedOut };

    explicit ChunkChannel(std::size_t max_bytes) : m_max_bytes(max_bytes) {}

    Offer offer(const Chunk& chunk)
    {
        std::lock_guard lock(m_mutex);
        if (m_receiver_gone) {
            return Offer::Closed;
        }
        if (m_overflowed) {
            return Offer::Refused;
        }
        if (m_bytes + chunk->size() > m_max_bytes && !m_queue.empty()) {
            m_queue.clear();
            m_bytes = 0;
            m_overflowed = true;
            m_ready.notify_one();
            return Offer::Overflow;
        }
        m_bytes += chunk->size();
        m_queue.push_back(chunk);
        m_ready.notify_one();
        return Offer::Accepted;
    }

    // Waits at most `limit` for what comes next.
    Received receive_for(std::chrono::milliseconds limit, Chunk& out)
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, limit, [&] { return !m_queue.empty() || m_overflowed || m_sender_gone; });
        if (!m_queue.empty()) {
            out = std::move(m_queue.front());
            m_queue.pop_front();
            m_bytes -= out->size();
            return Received::Chunk;
        }
        if (m_overflowed) {
            return Received::Overflowed;
        }
        if (m_sender_gone) {
            return Received::Closed;
        }
        return Received::TimedOut;
    }

    // The receiver has restarted its push: chunks are taken again.
    void rejoin()
    {
        std::lock_guard lock(m_mutex);
        m_overflowed = false;
    }

    void close_sender()
    {
        std::lock_guard lock(m_mutex);
        m_sender_gone = true;
        m_ready.notify_one();
    }

    void close_receiver()
    {
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
        m_queue.clear();
        m_bytes = 0;
    }

    std::size_t queued_bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    const std::size_t m_max_bytes;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Chunk> m_queue;
    std::size_t m_bytes = 0;
    bool m_overflowed = false;
    bool m_sender_gone = false;
    bool m_receiver_gone = false;
};

}  // namespace vantore
