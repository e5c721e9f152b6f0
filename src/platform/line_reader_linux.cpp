/*
 * Splits a descriptor's bytes into lines, keeping what follows a newline in the buffer for the
 * next call. The descriptor is borrowed and stays open.
 */
#include "platform/line_reader.h"

#include <cerrno>

#include <unistd.h>

namespace vantore {

bool LineReader::next(std::string& line)
{
    line.clear();
    while (true) {
        for (std::size_t i = m_start; i < m_end; ++i) {
            if (m_buffer[i] == '\n') {
                line.append(m_buffer.data() + m_start, i - m_start);
                m_start = i + 1;
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
        }
        // No newline in the rest of the buffer: keep it as the start of a line that the next read
        // continues.
        line.append(m_buffer.data() + m_start, m_end - m_start);
        m_start = m_end = 0;
        if (m_done) {
            return false;
        }
        ssize_t n;
        do {
            n = ::read(m_fd, m_buffer.data(), m_buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            m_done = true;
            if (!line.empty()) {
                if (line.back() == '\r') {
                    line.pop_back();
                }
                // The unfinished last line counts as a line; the next call finds m_done set and
                // returns false.
                return true;
            }
            return false;
        }
        m_end = static_cast<std::size_t>(n);
    }
}

}  // namespace vantore
