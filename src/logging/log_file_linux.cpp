#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/log_file.h"

namespace vantore::detail {

Result<AppendFile> AppendFile::open(const std::filesystem::path& path)
{
    // Owner-only: redaction catches the known secret shapes, but a log still
    // tells what the user streams and where.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return fail("The log file couldn't be opened.", std::strerror(errno));
    }
    return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

AppendFile::~AppendFile()
{
    close();
}

void AppendFile::close() noexcept
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void AppendFile::write_whole(std::string_view bytes) noexcept
{
    // One write(2) per line on an O_APPEND descriptor; a short write (a
    // signal, a nearly full disk) goes on with the rest.
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0 && m_fd >= 0) {
        ssize_t n = ::write(m_fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace vantore::detail
