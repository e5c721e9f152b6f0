#include "logging/log.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/text.h"
#include "logging/log_file.h"

namespace vantore {

namespace fs = std::filesystem;

const char* log_level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warn:
        return "WARN";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Trace:
        return "TRACE";
    }
    return "INFO";
}

// ---------------------------------------------------------------------------
// Redaction

namespace {

// Tried in this order at each position; matched without regard to case and
// also inside longer words ("access_token", "tokens").
constexpr std::array<std::string_view, 5> REDACT_KEYS = {"password", "token", "secret", "authorization", "key="};
constexpr std::string_view AUTHORIZATION = "authorization";
constexpr std::string_view REDACTED = "[redacted]";

// Scheme words of an authorization value ("Bearer abc"). They carry no secret
// and are kept, so the credential after them is what gets redacted; an unknown
// word is redacted as the value itself.
constexpr std::array<std::string_view, 12> AUTH_SCHEMES = {
    "bearer", "basic", "digest", "token",  "negotiate", "ntlm",
    "oauth",  "dpop",  "hoba",   "mutual", "vapid",     "aws4-hmac-sha256",
};

bool is_separator(char c)
{
    return c == ' ' || c == '"' || c == '\'' || c == ':' || c == '=';
}

bool ends_value(char c)
{
    return c == '\n' || c == ' ' || c == '"' || c == '\'' || c == '&' || c == ',' || c == '}';
}

// Whether the text is only the marks that end a sentence or a clause: what
// follows a key written in a sentence ("rejected the password.") and no value.
bool only_sentence_marks(std::string_view text)
{
    for (char c : text) {
        if (c != '.' && c != '!' && c != '?' && c != ';' && c != ')') {
            return false;
        }
    }
    return true;
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_at_ci(std::string_view text, std::size_t pos, std::string_view lower_key)
{
    if (text.size() - pos < lower_key.size()) {
        return false;
    }
    for (std::size_t k = 0; k < lower_key.size(); ++k) {
        if (ascii_lower(text[pos + k]) != lower_key[k]) {
            return false;
        }
    }
    return true;
}

std::size_t value_end(std::string_view text, std::size_t from)
{
    std::size_t end = from;
    while (end < text.size() && !ends_value(text[end])) {
        ++end;
    }
    return end;
}

// After "authorization" and its separators: when the value starts with a
// scheme word, copies it and the spaces after it and returns where the
// credential starts; otherwise returns `pos` unchanged.
std::size_t copy_auth_scheme(std::string_view text, std::size_t pos, std::string& out)
{
    std::size_t end = value_end(text, pos);
    std::size_t len = end - pos;
    for (auto scheme : AUTH_SCHEMES) {
        if (len == scheme.size() && equals_at_ci(text, pos, scheme)) {
            out.append(text.substr(pos, len));
            while (end < text.size() && text[end] == ' ') {
                out.push_back(' ');
                ++end;
            }
            return end;
        }
    }
    return pos;
}

}  // namespace

std::string redact(std::string_view message)
{
    std::string out;
    out.reserve(message.size() + 16);
    std::size_t i = 0;
    while (i < message.size()) {
        std::string_view key;
        for (auto candidate : REDACT_KEYS) {
            if (equals_at_ci(message, i, candidate)) {
                key = candidate;
                break;
            }
        }
        if (key.empty()) {
            out.push_back(message[i]);
            ++i;
            continue;
        }
        out.append(message.substr(i, key.size()));  // as written, whatever its case
        i += key.size();
        const std::size_t after_key = i;
        while (i < message.size() && is_separator(message[i])) {
            out.push_back(message[i]);
            ++i;
        }
        if (key == AUTHORIZATION) {
            i = copy_auth_scheme(message, i, out);
        }
        std::size_t end = value_end(message, i);
        // A key that a sentence mark follows at once ends its sentence; after
        // a separator ("password=.") the marks are the value.
        bool sentence_end = i == after_key && only_sentence_marks(message.substr(i, end - i));
        if (end > i && !sentence_end) {
            out.append(REDACTED);
            i = end;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// File names and retention

namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days), valid far beyond any clock we will meet.
CivilDate civil_from_days(std::int64_t z)
{
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<std::uint64_t>(z - era * 146097);
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::uint64_t mp = (5 * doy + 2) / 153;
    auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {m <= 2 ? y + 1 : y, m, d};
}

// Seconds and nanoseconds of a Unix time, for exact comparisons.
struct Stamp {
    std::int64_t sec;
    std::int64_t nsec;
    auto operator<=>(const Stamp&) const = default;
};

Stamp stamp_of(double unix_seconds)
{
    double whole = std::floor(unix_seconds);
    auto nsec = static_cast<std::int64_t>(std::llround((unix_seconds - whole) * 1e9));
    auto sec = static_cast<std::int64_t>(whole);
    if (nsec >= 1'000'000'000) {
        sec += 1;
        nsec -= 1'000'000'000;
    }
    return {sec, nsec};
}

std::optional<Stamp> last_write_stamp(const fs::path& path)
{
    std::error_code ec;
    auto written = fs::last_write_time(path, ec);
    if (ec) {
        return std::nullopt;
    }
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(file_clock::to_sys(written).time_since_epoch()).count();
    std::int64_t sec = ns / 1'000'000'000;
    std::int64_t nsec = ns % 1'000'000'000;
    if (nsec < 0) {
        sec -= 1;
        nsec += 1'000'000'000;
    }
    return Stamp{sec, nsec};
}

bool is_own_log_name(const std::string& name)
{
    constexpr std::string_view PREFIX = "vantore-";
    constexpr std::string_view SUFFIX = ".log";
    return name.size() >= PREFIX.size() + SUFFIX.size() && name.compare(0, PREFIX.size(), PREFIX) == 0 &&
           name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0;
}

constexpr double RETENTION_SECONDS = 7 * 86400.0;

}  // namespace

std::string log_file_name(double unix_seconds)
{
    double days = std::isfinite(unix_seconds) && unix_seconds > 0 ? std::floor(unix_seconds / 86400.0) : 0.0;
    CivilDate date = civil_from_days(static_cast<std::int64_t>(days));
    char buf[48];
    std::snprintf(buf, sizeof buf, "vantore-%04lld-%02u-%02u.log", static_cast<long long>(date.year), date.month,
                  date.day);
    return buf;
}

void delete_old_logs(const fs::path& logs_dir, double now)
{
    std::error_code ec;
    fs::directory_iterator it(logs_dir, ec);
    if (ec) {
        return;
    }
    const Stamp cutoff = stamp_of(now - RETENTION_SECONDS);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        // Only our own regular files: a folder, a link or another program's
        // file in the folder is never touched, whatever its age.
        if (!is_own_log_name(path.filename().string())) {
            continue;
        }
        std::error_code status_ec;
        if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) {
            continue;
        }
        auto written = last_write_stamp(path);
        if (written && *written < cutoff) {
            std::error_code remove_ec;
            fs::remove(path, remove_ec);  // in use or no rights: left for the next start
        }
    }
}

// ---------------------------------------------------------------------------
// The file logger

struct FileLogger::State {
    fs::path logs_dir;
    std::shared_ptr<Clock> clock;

    std::mutex lock;  // guards the two fields below; one line is written at a time
    std::string file_name;
    std::optional<detail::AppendFile> file;
};

FileLogger::FileLogger(fs::path logs_dir, std::shared_ptr<Clock> clock) : m_state(std::make_unique<State>())
{
    m_state->logs_dir = std::move(logs_dir);
    m_state->clock = clock ? std::move(clock) : SystemClock::shared();
}

FileLogger::~FileLogger() = default;

namespace {

std::string hex_escape(std::string_view prefix, unsigned value, int digits)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(prefix);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(HEX[(value >> shift) & 0xF]);
    }
    return out;
}

}  // namespace

// A message as one line of the log: CR, LF and every other control
// character written as an escape, so that no outside text in a message can
// end the line and forge another.
std::string escape_log_controls(std::string_view message)
{
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += hex_escape("\\x", c, 2);
        } else if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
            out += hex_escape("\\u", static_cast<unsigned char>(message[i + 1]), 4);  // C1 controls, NEL included
            ++i;
        } else if (c == 0xE2 && i + 2 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(message[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(message[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(message[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";  // line separators
            i += 2;
        } else {
            out.push_back(message[i]);
        }
    }
    return out;
}

void FileLogger::write_log_line(LogLevel level, std::string_view target, std::string_view message)
{
    if (!log_enabled(level)) {
        return;
    }
    State& s = *m_state;
    // The day is read before the lock, the line's time stamp after it.
    std::string name = log_file_name(s.clock->now());

    std::lock_guard guard(s.lock);
    if (!s.file || name != s.file_name) {
        auto opened = detail::AppendFile::open(s.logs_dir / name);
        if (opened) {
            s.file = std::move(*opened);  // closes the previous day's file
            s.file_name = std::move(name);
        } else if (!s.file) {
            return;  // nowhere to write; the next line tries again
        }
        // Else the day's change failed: stay with the open file and retry with the next line.
    }
    std::string line = format("{:.3} {} {}: {}\n", s.clock->now(), log_level_name(level), target,
                              escape_log_controls(redact(message)));
    s.file->write_whole(line);
}

// ---------------------------------------------------------------------------
// The process-wide logger

namespace {

// Never freed: threads may still log while static objects are destroyed at
// exit, and a logger outlives every line anyway.
std::atomic<std::shared_ptr<FileLogger>*> g_installed{nullptr};

}  // namespace

bool install_logger(std::shared_ptr<FileLogger> logger)
{
    if (!logger) {
        return false;
    }
    auto* holder = new std::shared_ptr<FileLogger>(std::move(logger));
    std::shared_ptr<FileLogger>* expected = nullptr;
    if (!g_installed.compare_exchange_strong(expected, holder, std::memory_order_acq_rel)) {
        delete holder;
        return false;
    }
    return true;
}

void log_line(LogLevel level, std::string_view target, std::string_view message)
{
    if (!log_enabled(level)) {
        return;
    }
    if (auto* holder = g_installed.load(std::memory_order_acquire)) {
        (*holder)->write_log_line(level, target, message);
    }
}

}  // namespace vantore
