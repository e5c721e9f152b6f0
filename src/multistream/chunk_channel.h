#pragma once

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/child_process.h"

namespace vantore {

// One piece of the ingest's MPEG-TS stream, shared by every destination.
using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

// The bounded queue between the ingest (the one sender) and one destination's
// push thread (the one receiver). Offering never blocks. A destination must
// never get a stream with chunks cut out of its middle, so a full queue is
// not trimmed: it is emptied and marked overflowed, further chunks are
// refused until the receiver has restarted its push and called rejoin().
//
// While the receiver has attached its child's input pipe and nothing is
// queued or being written, the sender duplicates the stream's bytes from the
// ingest's pipe straight into the child's pipe (tee: no copy, no thread
// wake-up); only what the child's pipe can't take now is queued for the
// receiver, which writes it the ordinary way.
class ChunkChannel {
public:
    enum class Offer { Accepted, Overflow, Refused, Closed };
    enum class Received { Chunk, Overflowed, Closed, TimedOut, SinkFailed };

    explicit ChunkChannel(std::size_t max_bytes) : m_max_bytes(max_bytes) {}

    // Duplicates up to `size` bytes from the head of the pipe `source`
    // (without consuming them) into the attached child's pipe, when the
    // stream may go there now. Returns how many bytes went; the caller then
    // hands the same bytes, as a chunk, to offer(chunk, taken) unless all went.
    // The calling thread has SIGPIPE blocked (block_sigpipe_on_this_thread).
    std::size_t offer_direct(int source, std::size_t size)
    {
        std::lock_guard lock(m_mutex);
        m_rest_pending = false;
        if (m_receiver_gone) {
            return size;  // nobody takes chunks here any more: nothing to copy for it
        }
        if (m_overflowed || m_sink < 0 || m_sink_failed || m_in_flight || !m_queue.empty()) {
            return 0;
        }
        std::size_t taken = 0;
        while (taken < size) {
            ssize_t n = ::tee(source, m_sink, size - taken, SPLICE_F_NONBLOCK);
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN) {
                // The child is gone (EPIPE): the receiver restarts it and the
                // new child joins the stream at a later chunk.
                if (errno == EPIPE) {
                    discard_pending_sigpipe();
                }
                m_sink_failed = true;
                m_ready.notify_one();
                return size;
            }
            break;
        }
        m_rest_pending = taken > 0 && taken < size;
        return taken;
    }

    // Queues `chunk` from byte `taken` on. With taken 0 this is the plain
    // bounded offer. Otherwise it is the rest of a chunk whose start went to
    // the child by offer_direct: it is queued whatever the bound, or the
    // stream would have a hole, and dropped when that child has gone since.
    Offer offer(const Chunk& chunk, std::size_t taken = 0)
    {
        std::lock_guard lock(m_mutex);
        if (m_receiver_gone) {
            return Offer::Closed;
        }
        if (taken > 0) {
            if (m_rest_pending && taken < chunk->size()) {
                m_rest_pending = false;
                m_bytes += chunk->size() - taken;
                m_queue.push_back(Pending{chunk, taken});
                m_ready.notify_one();
            }
            return Offer::Accepted;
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
        m_queue.push_back(Pending{chunk, 0});
        m_ready.notify_one();
        return Offer::Accepted;
    }

    // Waits at most `limit` for what comes next. A received chunk's bytes
    // from `offset` on are the receiver's to write; it calls written() when
    // done, and until then the sender queues.
    Received receive_for(std::chrono::milliseconds limit, Chunk& out, std::size_t& offset)
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, limit,
                         [&] { return !m_queue.empty() || m_overflowed || m_sender_gone || m_sink_failed; });
        if (m_sink_failed) {
            return Received::SinkFailed;
        }
        if (!m_queue.empty()) {
            out = std::move(m_queue.front().chunk);
            offset = m_queue.front().offset;
            m_queue.pop_front();
            m_bytes -= out->size() - offset;
            m_in_flight = true;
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

    Received receive_for(std::chrono::milliseconds limit, Chunk& out)
    {
        std::size_t offset = 0;
        auto got = receive_for(limit, out, offset);
        if (got == Received::Chunk) {
            written();
        }
        return got;
    }

    void written()
    {
        std::lock_guard lock(m_mutex);
        m_in_flight = false;
    }

    // The receiver's child input pipe. After detach() returns the sender no
    // longer touches the descriptor, so the receiver may close it. A new
    // child starts on a whole chunk: the rest of one whose start went to the
    // previous child is dropped.
    void attach(int pipe)
    {
        std::lock_guard lock(m_mutex);
        m_sink = pipe;
        m_sink_failed = false;
        m_in_flight = false;
        m_rest_pending = false;
        if (!m_queue.empty() && m_queue.front().offset > 0) {
            m_bytes -= m_queue.front().chunk->size() - m_queue.front().offset;
            m_queue.pop_front();
        }
    }

    void detach()
    {
        std::lock_guard lock(m_mutex);
        m_sink = -1;
        m_sink_failed = false;
        m_in_flight = false;
        m_rest_pending = false;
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
        m_sink = -1;
        m_queue.clear();
        m_bytes = 0;
    }

    bool sender_gone() const
    {
        std::lock_guard lock(m_mutex);
        return m_sender_gone;
    }

    bool overflowed() const
    {
        std::lock_guard lock(m_mutex);
        return m_overflowed;
    }

    std::size_t queued_bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    struct Pending {
        Chunk chunk;
        std::size_t offset = 0;
    };

    const std::size_t m_max_bytes;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Pending> m_queue;
    std::size_t m_bytes = 0;
    int m_sink = -1;
    bool m_sink_failed = false;
    bool m_in_flight = false;
    bool m_rest_pending = false;
    bool m_overflowed = false;
    bool m_sender_gone = false;
    bool m_receiver_gone = false;
};

}  // namespace vantore
