#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

// Internal to the logging area: the open log file. One implementation per OS
// (log_file_linux.cpp).
namespace vantore::detail {

// A file opened for appending (created when missing, never truncated). Each
// write_whole goes to the file's end in one system call, so a line is never
// split by another writer of the file.
class AppendFile {
public:
    static Result<AppendFile> open(const std::filesystem::path& path);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Write errors (a full disk) are ignored: the bytes are lost.
    void write_whole(std::string_view bytes) noexcept;

private:
    explicit AppendFile(int fd) : m_fd(fd) {}
    void close() noexcept;

    int m_fd = -1;
};

}  // namespace vantore::detail
