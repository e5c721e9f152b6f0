/*
 * Finds the user's folders from the environment, the passwd entry and the user-dirs.dirs file, and
 * formats local time. The data, link and videos folders fall back on home_dir when no absolute
 * path is given for them. For the videos folder the settings file is read whole, and
 * videos_dir_from_user_dirs works on its text alone, without touching the disk. No result is kept
 * between calls, so a changed variable counts at the next call.
 */
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "logging/env.h"
#include "platform/paths_os.h"

namespace vantore::os {

namespace fs = std::filesystem;

namespace {

// An environment variable naming an absolute folder; the XDG base directory
// rules say a relative value is invalid and must be ignored.
std::optional<fs::path> absolute_env_dir(const char* name)
{
    auto value = detail::env_bytes(name);
    if (!value || value->front() != '/') {
        return std::nullopt;
    }
    return fs::path(*value);
}

std::optional<fs::path> passwd_home()
{
    // sysconf answers -1 when there is no fixed size, hence the 16384 to start with. Each ERANGE
    // doubles the buffer until it holds 1 MiB, six doublings from 16384; after that the lookup
    // gives up. The strings of the entry lie in buf, so the folder is copied into a path before
    // buf goes away.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (true) {
        int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            return std::nullopt;
        }
        return fs::path(found->pw_dir);
    }
}

std::optional<std::string> read_small_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The value of one `XDG_VIDEOS_DIR=...` line: a double-quoted text with
// backslash escapes, as xdg-user-dirs writes it, or a bare word.
std::optional<std::string> unquote(std::string_view v)
{
    std::string out;
    if (v.empty()) {
        return std::nullopt;
    }
    if (v.front() != '"') {
        auto end = v.find_first_of(" \t#");
        return std::string(v.substr(0, end));
    }
    // Starts after the opening quote. A backslash takes the next character as it is, so an escaped
    // quote doesn't end the text. Whatever follows the closing quote is ignored.
    for (std::size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\\' && i + 1 < v.size()) {
            out.push_back(v[++i]);
        } else if (c == '"') {
            return out;
        } else {
            out.push_back(c);
        }
    }
    return std::nullopt;  // no closing quote
}

}  // namespace

fs::path home_dir()
{
    if (auto home = absolute_env_dir("HOME")) {
        return *home;
    }
    if (auto home = passwd_home()) {
        return *home;
    }
    // No home anywhere: GLib's answer too. Never the working folder.
    return fs::path("/");
}

fs::path user_data_base()
{
    if (auto dir = absolute_env_dir("XDG_DATA_HOME")) {
        return *dir;
    }
    return home_dir() / ".local" / "share";
}

fs::path user_link_base()
{
    return user_data_base();
}

std::optional<fs::path> videos_dir_from_user_dirs(std::string_view text, const fs::path& home)
{
    constexpr std::string_view KEY = "XDG_VIDEOS_DIR";
    std::optional<fs::path> found;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = trim_blanks(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        // After the last line start becomes size + 1, which ends the loop; size itself is still a
        // valid start, that of an empty last line.
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

        if (line.substr(0, KEY.size()) != KEY) {
            continue;
        }
        auto rest = trim_blanks(line.substr(KEY.size()));
        // The key must end here: XDG_VIDEOS_DIRS leaves "S=..." and is skipped.
        if (rest.empty() || rest.front() != '=') {
            continue;
        }
        auto value = unquote(trim_blanks(rest.substr(1)));
        if (!value) {
            continue;
        }
        std::string_view v = *value;
        fs::path dir;
        if (v.substr(0, 5) == "$HOME" && (v.size() == 5 || v[5] == '/')) {
            dir = home;
            auto tail = v.substr(5);
            // Appending a path that begins with a slash would replace home, so "$HOME//Filme" has
            // to leave "Filme" here.
            while (!tail.empty() && tail.front() == '/') {
                tail.remove_prefix(1);
            }
            if (!tail.empty()) {
                dir /= fs::path(std::string(tail));
            }
        } else if (!v.empty() && v.front() == '/') {
            dir = fs::path(std::string(v));
        } else {
            continue;  // relative or another variable: not ours to guess
        }
        // "$HOME/Videos/" and "$HOME/Videos" name the same folder.
        std::string s = dir.string();
        while (s.size() > 1 && s.back() == '/') {
            s.pop_back();
        }
        found = fs::path(s);
    }
    return found;
}

fs::path user_videos_dir()
{
    fs::path home = home_dir();
    fs::path config = absolute_env_dir("XDG_CONFIG_HOME").value_or(home / ".config");
    if (auto text = read_small_file(config / "user-dirs.dirs")) {
        if (auto dir = videos_dir_from_user_dirs(*text, home)) {
            return *dir;
        }
    }
    return home / "Videos";
}

std::string local_time_text(double unix_seconds, const char* strftime_format)
{
    // localtime_r need not look at TZ again; tzset makes a changed zone count.
    tzset();
    // Rounds down, so 1710018425.75 counts as 1710018425 and -0.5 as -1. Infinities and NaN count
    // as 0.
    time_t t = std::isfinite(unix_seconds) ? static_cast<time_t>(std::floor(unix_seconds)) : 0;
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        return {};
    }
    char buf[128];
    // strftime answers 0 when the text and its NUL don't fit in buf, and the result is then an
    // empty string.
    std::size_t n = strftime(buf, sizeof buf, strftime_format, &local);
    return std::string(buf, n);
}

}  // namespace vantore::os
