#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace vantore {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Writes one text file per UTC day ("vantore-YYYY-MM-DD.log") in its logs
// folder; secret-looking values are redacted before a line reaches the disk.
class FileLogger {
public:
    explicit FileLogger(std::filesystem::path logs_dir, std::shared_ptr<Clock> clock = SystemClock::shared());
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // Writes one line or nothing; never fails and never reports an error.
    void write_log_line(LogLevel level, std::string_view target, std::string_view message);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Installs the process's one logger; a second installation leaves the first.
// Returns whether this call installed it.
bool install_logger(std::shared_ptr<FileLogger> logger);

// The process-wide logging calls. Before a logger is installed they write
// nothing. Debug and Trace are never formatted or written.
void log_line(LogLevel level, std::string_view target, std::string_view message);
inline void log_error(std::string_view target, std::string_view message) { log_line(LogLevel::Error, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log_line(LogLevel::Warn, target, message); }
inline void log_info(std::string_view target, std::string_view message) { log_line(LogLevel::Info, target, message); }

// Replaces the value after any of the secret-looking keys with "[redacted]".
std::string redact(std::string_view message);

// "vantore-YYYY-MM-DD.log" for the UTC day of the given Unix time.
std::string log_file_name(double unix_seconds);

// Deletes this program's own log files last written before now - 7 days.
void delete_old_logs(const std::filesystem::path& logs_dir, double now);

}  // namespace vantore
