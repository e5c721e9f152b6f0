#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantore {

// Reads "\n"-ended lines from a descriptor through an 8 KiB buffer; "\r"
// before the "\n" is dropped. A last line without "\n" is still given.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    // False at end of stream or on a read error.
    bool next(std::string& line);

private:
    int m_fd;
    std::vector<char> m_buffer = std::vector<char>(8192);
    std::size_t m_start = 0;
    std::size_t m_end = 0;
    bool m_done = false;
};

}  // namespace vantore
