/*
 * Picks which ffmpeg binary and H.264 encoder to use, and turns a child's error output into lines
 * from which the cause of an exit can be read. The path and the probed encoder are process-wide
 * and settle once, so the path has to be stored before the first probe. For errors, one thread
 * runs read_ffmpeg_errors, which pushes lines into a shared ErrorTail and then closes it, while
 * the owner waits for that close and reads the tail.
 */
#include "platform/ffmpeg.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "core/utf8.h"

namespace vantore {

namespace {

std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path;

}  // namespace

std::filesystem::path ffmpeg_path()
{
    std::lock_guard lock(g_path_mutex);
    return g_path.value_or(std::filesystem::path("ffmpeg"));
}

bool set_ffmpeg_path(std::filesystem::path path)
{
    std::lock_guard lock(g_path_mutex);
    if (g_path) {
        return false;
    }
    g_path = std::move(path);
    return true;
}

std::optional<std::filesystem::path> bundled_ffmpeg(const std::filesystem::path& resource_dir)
{
    auto candidate = resource_dir / "ffmpeg" / "ffmpeg";
    std::error_code ec;
    // A folder can pass the X_OK test too, so the file type is checked as well; with `ec`, a
    // missing path gives false instead of throwing.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
    }
    return std::nullopt;
}

std::string run_encoder_probe(const std::function<bool(const std::string&)>& try_candidate)
{
    for (const char* candidate : {"h264_nvenc", "h264_qsv", "h264_amf"}) {
        if (try_candidate(candidate)) {
            return candidate;
        }
    }
    return "libx264";
}

bool try_encoder(const std::string& encoder, std::chrono::milliseconds limit)
{
    SpawnOptions options;
    options.program = ffmpeg_path().string();
    // The source would give 6 frames (0.2 s at 30 per second), but encoding stops after 2 and the
    // null muxer writes no file.
    options.args = {
        "-hide_banner", "-loglevel", "error", "-f",    "lavfi", "-i",   "color=c=black:s=256x256:r=30:d=0.2",
        "-frames:v",    "2",         "-c:v",  encoder, "-f",    "null", "-"};
    auto child = ChildProcess::spawn(options);
    if (!child) {
        return false;
    }
    auto code = (*child)->wait_for(limit);
    if (!code) {
        (*child)->terminate();  // hung: counts as failed
        return false;
    }
    return *code == 0;
}

std::string probe_hw_encoder()
{
    // The static is initialised once, and callers arriving meanwhile block until it is done; a
    // path stored later doesn't repeat the probe.
    static const std::string encoder = run_encoder_probe([](const std::string& c) { return try_encoder(c); });
    return encoder;
}

void ErrorTail::push(std::string line)
{
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
    while (m_lines.size() > KEEP) {
        m_lines.pop_front();
    }
}

std::string ErrorTail::last_line() const
{
    std::lock_guard lock(m_mutex);
    return m_lines.empty() ? std::string() : m_lines.back();
}

std::vector<std::string> ErrorTail::lines() const
{
    std::lock_guard lock(m_mutex);
    return {m_lines.begin(), m_lines.end()};
}

void ErrorTail::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_closed_cv.notify_all();
}

bool ErrorTail::wait_closed(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    // The predicate covers a close() that came before the wait as well as spurious wakeups.
    return m_closed_cv.wait_for(lock, limit, [&] { return m_closed; });
}

bool is_blank(std::string_view line)
{
    for (char c : line) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') {
            return false;
        }
    }
    return true;
}

void read_ffmpeg_errors(UniqueFd err, std::shared_ptr<ErrorTail> tail)
{
    LineReader reader(err.get());
    std::string line;
    while (reader.next(line)) {
        if (is_blank(line) || !utf8_valid(line)) {
            continue;
        }
        tail->push(line);
    }
    tail->close();
}

std::string ffmpeg_line_text(std::string_view line)
{
    while (line.starts_with('[')) {
        auto close = line.find("] ");
        // "[error] x" has no " @ " before the bracket and so keeps its prefix.
        if (close == std::string_view::npos || line.substr(0, close).find(" @ ") == std::string_view::npos) {
            break;
        }
        line.remove_prefix(close + 2);
    }
    std::string out(line);
    for (auto& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool has_words(std::string_view text, std::string_view phrase)
{
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    // In "14403 403" the match at 2 is rejected because a digit precedes it, and the search goes
    // on to the one at 6.
    for (auto at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
        bool open = at == 0 || !word_char(text[at - 1]);
        auto end = at + phrase.size();
        bool closed = end == text.size() || !word_char(text[end]);
        if (open && closed) {
            return true;
        }
    }
    return false;
}

std::string mask_key(std::string_view text, std::string_view key)
{
    std::string out(text);
    // An empty key matches at every position, so the loop below would never end.
    if (key.empty()) {
        return out;
    }
    std::size_t pos = 0;
    while ((pos = out.find(key, pos)) != std::string::npos) {
        out.replace(pos, key.size(), "****");
        // Steps past the mask, so that a key such as "*" isn't found again inside it.
        pos += 4;
    }
    return out;
}

}  // namespace vantore
