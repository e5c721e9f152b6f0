#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "platform/line_reader.h"

namespace vantore {

// The ffmpeg program every launch runs: the path stored at start-up, else the
// bare name "ffmpeg" found on PATH.
std::filesystem::path ffmpeg_path();
// Stores the path once; later calls are ignored. Returns whether it stored.
bool set_ffmpeg_path(std::filesystem::path path);
// The ffmpeg shipped with the program, "ffmpeg/ffmpeg" in its resource
// folder (the folder of its executable), when that is an executable file.
std::optional<std::filesystem::path> bundled_ffmpeg(const std::filesystem::path& resource_dir);

// The longest the relay waits for an ffmpeg whose answer it needs (the
// encoder probe): a hung ffmpeg counts as failed.
inline constexpr std::chrono::seconds FFMPEG_ANSWER_LIMIT{10};

// The H.264 encoder for re-encoding: "h264_nvenc", "h264_qsv", "h264_amf" or
// "libx264". The first call probes (each candidate bounded by the limit);
// every other caller waits for that one result.
std::string probe_hw_encoder();

// The probe itself, with an injectable runner (candidate -> passed), for
// tests; probe_hw_encoder runs it once with real ffmpeg children.
std::string run_encoder_probe(const std::function<bool(const std::string&)>& try_candidate);
// One real candidate run.
bool try_encoder(const std::string& encoder, std::chrono::milliseconds limit = FFMPEG_ANSWER_LIMIT);

// The tail of an ffmpeg's error output: the last few non-blank lines, so
// that the reason for an exit can be told from the whole tail. Shared by the
// thread draining the output and the child's owner.
class ErrorTail {
public:
    static constexpr std::size_t KEEP = 8;

    void push(std::string line);
    std::string last_line() const;
    std::vector<std::string> lines() const;  // oldest first

    // The drain has seen the end of the output.
    void close();
    // Waits at most `limit` for close(): the owner reads the tail after the
    // child ended, when the last lines may still be in flight.
    bool wait_closed(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_closed_cv;
    bool m_closed = false;
    std::deque<std::string> m_lines;
};

bool is_blank(std::string_view line);

// Drains an ingest child's error output into the tail until it closes. Lines
// that are not UTF-8 are skipped rather than ending the drain: a closed pipe
// would kill the child with SIGPIPE.
void read_ffmpeg_errors(UniqueFd err, std::shared_ptr<ErrorTail> tail);

// A line of ffmpeg's error output as reasons are read from it: without the
// "[tcp @ 0x55d4031b2c40] " prefixes that name the component, lower-cased.
std::string ffmpeg_line_text(std::string_view line);

// Whether `phrase` stands in `text` as whole words: no letter, digit or "_"
// touches it on either side, so "403" is not found inside "0x5640312403a0".
bool has_words(std::string_view text, std::string_view phrase);

// Every occurrence of the secret replaced by "****"; ffmpeg names the whole
// URL, key included, in its error lines.
std::string mask_key(std::string_view text, std::string_view key);

}  // namespace vantore
