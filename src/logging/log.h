#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace vantore {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The process-wide highest enabled level. Callers that build a costly message
// may ask log_enabled first, so that Debug and Trace are never formatted.
inline constexpr LogLevel MAX_LOG_LEVEL = LogLevel::Info;
constexpr bool log_enabled(LogLevel level)
{
    return level <= MAX_LOG_LEVEL;
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* log_level_name(LogLevel level);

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
inline void log_error(std::string_view target, std::string_view message)
{
    log_line(LogLevel::Error, target, message);
}
inline void log_warn(std::string_view target, std::string_view message)
{
    log_line(LogLevel::Warn, target, message);
}
inline void log_info(std::string_view target, std::string_view message)
{
    log_line(LogLevel::Info, target, message);
}

// Replaces the value after any of the secret-looking keys ("password",
// "token", "secret", "authorization", "key=", matched without regard to case
// and inside longer words) with "[redacted]". After "authorization" a scheme
// word such as "Bearer" or "Basic" stays and the credential after it goes.
std::string redact(std::string_view message);

// The message with CR, LF and every other control character (C0, DEL, C1,
// U+2028, U+2029) written as a visible escape ("\n", "\x1b", "\u0085"), as
// every log line's message is written.
std::string escape_log_controls(std::string_view message);

// "vantore-YYYY-MM-DD.log" for the UTC day of the given Unix time.
std::string log_file_name(double unix_seconds);

// Deletes this program's own log files (regular files "vantore-*.log") last
// written before now - 7 days; every other entry of the folder stays. Errors
// are ignored entry by entry.
void delete_old_logs(const std::filesystem::path& logs_dir, double now);

}  // namespace vantore
