#pragma once

#include "testing/ports.h"

// Real RTMP peers for the relay's tests and benchmark: nginx-rtmp servers in
// temporary folders (optionally behind a TLS terminator for rtmps://),
// ffmpeg test-pattern publishers, ffprobe readers and a packet watcher that
// shows gaps in what a server hands out. Every process dies with the test.
// (The program's ::vantore::ChildProcess, named in full: the OBS peers have a
// testing::ChildProcess of their own.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/line_reader.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore::testing {

// Runs a program to its end (at most `limit`) and gives its standard output.
inline std::optional<std::string> run_capture(const std::string& program, std::vector<std::string> args,
                                              std::chrono::milliseconds limit)
{
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.out = Stdio::Pipe;
    auto child = ::vantore::ChildProcess::spawn(options);
    if (!child) {
        return std::nullopt;
    }
    auto out = (*child)->take_stdout();
    std::string text;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out.get(), buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        done = true;
    });
    auto code = (*child)->wait_for(limit);
    if (!code) {
        (*child)->terminate();
    }
    reader.join();
    if (!code) {
        return std::nullopt;
    }
    return text;
}

// One nginx with the RTMP module, application "live", on a port of its own.
class RtmpServer {
public:
    // `tls`: a TLS terminator (nginx stream ssl, self-signed) in front.
    // `applications`: the rtmp applications block, by default one "live".
    static std::unique_ptr<RtmpServer> start(bool tls = false, std::uint16_t port = 0, std::uint16_t tls_port = 0,
                                             std::string applications = "")
    {
        std::unique_ptr<RtmpServer> server(new RtmpServer());
        server->m_applications =
            applications.empty() ? "application live { live on; record off; }" : std::move(applications);
        server->m_port = port != 0 ? port : free_port();
        server->m_tls = tls;
        server->m_tls_port = tls ? (tls_port != 0 ? tls_port : free_port()) : 0;
        if (!server->launch()) {
            return nullptr;
        }
        return server;
    }

    ~RtmpServer() { kill(); }

    // Ends the server at once, as a crash would.
    void kill()
    {
        if (m_child) {
            m_child->terminate();
            m_child.reset();
        }
    }

    // Starts it again on the same ports.
    bool restart()
    {
        kill();
        return launch();
    }

    std::uint16_t port() const { return m_port; }
    std::string server_url() const
    {
        return m_tls ? "rtmps://127.0.0.1:" + std::to_string(m_tls_port) + "/live"
                     : "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live";
    }
    // Where readers play a stream: always the plain port.
    std::string play_url(const std::string& key) const
    {
        return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/" + key;
    }
    bool running() { return m_child && !m_child->try_wait(); }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }

private:
    RtmpServer() = default;

    bool launch()
    {
        std::filesystem::create_directories(m_dir.path() / "logs");
        std::string root = m_dir.path().string();
        std::string conf = "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n";
        if (m_tls) {
            conf += "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
        }
        conf += "daemon off; master_process off; worker_processes 1;\n"
                "error_log " +
                root + "/logs/error.log warn; pid " + root +
                "/logs/nginx.pid;\n"
                "events { worker_connections 256; }\n"
                "rtmp { server { listen 127.0.0.1:" +
                std::to_string(m_port) +
                "; chunk_size 4096;\n"
                "  " +
                m_applications + " } }\n";
        if (m_tls) {
            if (!std::filesystem::exists(m_dir.path() / "cert.pem")) {
                auto made = run_capture("openssl",
                                        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                                         "-days", "2", "-keyout", root + "/key.pem", "-out", root + "/cert.pem"},
                                        std::chrono::seconds(30));
                if (!made) {
                    return false;
                }
            }
            conf += "stream { server { listen 127.0.0.1:" + std::to_string(m_tls_port) +
                    " ssl;\n"
                    "  ssl_certificate " +
                    root + "/cert.pem; ssl_certificate_key " + root +
                    "/key.pem;\n"
                    "  proxy_pass 127.0.0.1:" +
                    std::to_string(m_port) + "; } }\n";
        }
        std::ofstream(m_dir.path() / "nginx.conf") << conf;
        SpawnOptions options;
        options.program = "nginx";
        options.args = {"-p", root, "-c", root + "/nginx.conf", "-e", root + "/logs/error.log"};
        auto child = ::vantore::ChildProcess::spawn(options);
        if (!child) {
            return false;
        }
        m_child = std::move(*child);
        return wait_until([&] { return port_open(m_port) && (!m_tls || port_open(m_tls_port)); },
                          std::chrono::seconds(10));
    }

    TempDir m_dir;
    std::string m_applications;
    std::uint16_t m_port = 0;
    bool m_tls = false;
    std::uint16_t m_tls_port = 0;
    std::unique_ptr<::vantore::ChildProcess> m_child;
};

struct PublisherOptions {
    std::string size = "1280x720";
    int fps = 30;
    std::string video_bitrate;  // e.g. "6000k"; empty: the encoder's choice
    std::string preset = "veryfast";
    int gop = 60;
    bool zerolatency = false;
    // A second server that gets the same packets at the same time, each
    // written to it just before the first server, so that a comparison with
    // it never favours the first (the publisher ends when either refuses it).
    std::string also;
};

// An ffmpeg that publishes a moving test pattern with a tone, in real time.
inline Result<std::unique_ptr<::vantore::ChildProcess>> start_publisher(const std::string& url, PublisherOptions o = {})
{
    SpawnOptions options;
    options.program = "ffmpeg";
    options.args = {"-hide_banner", "-loglevel",
                    "error",        "-re",
                    "-f",           "lavfi",
                    "-i",           "testsrc2=size=" + o.size + ":rate=" + std::to_string(o.fps),
                    "-f",           "lavfi",
                    "-i",           "sine=frequency=440:sample_rate=48000",
                    "-c:v",         "libx264",
                    "-preset",      o.preset,
                    "-g",           std::to_string(o.gop),
                    "-pix_fmt",     "yuv420p"};
    if (o.zerolatency) {
        options.args.insert(options.args.end(), {"-tune", "zerolatency"});
    }
    if (!o.video_bitrate.empty()) {
        options.args.insert(options.args.end(),
                            {"-b:v", o.video_bitrate, "-maxrate", o.video_bitrate, "-bufsize", o.video_bitrate});
    }
    options.args.insert(options.args.end(), {"-c:a", "aac", "-b:a", "128k"});
    if (o.also.empty()) {
        options.args.insert(options.args.end(), {"-f", "flv", url});
    } else {
        options.args.insert(options.args.end(),
                            {"-map", "0:v", "-map", "1:a", "-f", "tee", "[f=flv]" + o.also + "|[f=flv]" + url});
    }
    return ::vantore::ChildProcess::spawn(options);
}

// What ffprobe sees of a stream: "codec_type=video|codec_name=h264|width=..."
// lines, or none when it found nothing in time. nginx-rtmp gives a new
// reader the picture only from the next keyframe on, so `analyze` (stream
// time) must be longer than the publisher's keyframe interval. `limit` is
// real time: at a load average of 65, a re-encoded destination was read in
// more than 15 s.
inline std::optional<std::string> probe_streams(const std::string& url,
                                                std::chrono::milliseconds limit = std::chrono::seconds(30),
                                                std::chrono::milliseconds analyze = std::chrono::seconds(4))
{
    auto us = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(analyze).count());
    auto out = run_capture("ffprobe",
                           {"-v", "error", "-rw_timeout", "8000000", "-analyzeduration", us, "-probesize", "50000000",
                            "-show_entries", "stream=codec_type,codec_name,width,height", "-of", "compact", url},
                           limit);
    if (!out || out->empty()) {
        return std::nullopt;
    }
    return out;
}

// Plays a stream and notes every video packet's timestamp and arrival, so a
// test can tell whether the stream ran without a hole.
class PacketWatcher {
public:
    static std::unique_ptr<PacketWatcher> start(const std::string& url)
    {
        std::unique_ptr<PacketWatcher> w(new PacketWatcher());
        SpawnOptions options;
        options.program = "ffmpeg";
        options.args = {"-hide_banner", "-loglevel", "error", "-rw_timeout",    "10000000", "-i", url,        "-map",
                        "0:v:0",        "-c",        "copy",  "-flush_packets", "1",        "-f", "framecrc", "-"};
        options.out = Stdio::Pipe;
        auto child = ::vantore::ChildProcess::spawn(options);
        if (!child) {
            return nullptr;
        }
        w->m_child = std::move(*child);
        w->m_out = w->m_child->take_stdout();
        w->m_reader = std::thread([raw = w.get()] { raw->read(); });
        return w;
    }

    ~PacketWatcher()
    {
        m_child->terminate();
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }

    std::size_t packets() const
    {
        std::lock_guard lock(m_mutex);
        return m_dts.size();
    }
    // The largest step between two packets' timestamps (ms) from `from` on.
    std::int64_t max_dts_step(std::size_t from = 1) const
    {
        std::lock_guard lock(m_mutex);
        std::int64_t worst = 0;
        for (std::size_t i = std::max<std::size_t>(from, 1); i < m_dts.size(); ++i) {
            worst = std::max(worst, m_dts[i] - m_dts[i - 1]);
        }
        return worst;
    }
    // Every video packet as it arrived.
    struct Arrival {
        std::chrono::steady_clock::time_point at;
        std::int64_t dts = 0;  // ms
        std::int64_t size = 0;
        bool keyframe = false;
    };
    std::vector<Arrival> arrivals() const
    {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }
    bool alive() { return !m_child->try_wait(); }
    pid_t pid() const { return m_child->pid(); }
    std::int64_t last_dts() const
    {
        std::lock_guard lock(m_mutex);
        return m_dts.empty() ? 0 : m_dts.back();
    }

private:
    PacketWatcher() = default;

    void read()
    {
        LineReader reader(m_out.get());
        std::string line;
        while (reader.next(line)) {
            // "0,       1234,       1234,       33,    12345, 0x..."
            if (line.empty() || line[0] == '#') {
                continue;
            }
            auto a = line.find(',');
            if (a == std::string::npos) {
                continue;
            }
            try {
                // "stream, dts, pts, duration, size, checksum[, F=0x0 for a frame that is no keyframe], ..."
                std::int64_t dts = std::stoll(line.substr(a + 1));
                std::size_t field = a;
                for (int i = 0; i < 3 && field != std::string::npos; ++i) {
                    field = line.find(',', field + 1);
                }
                Arrival arrival;
                arrival.at = std::chrono::steady_clock::now();
                arrival.dts = dts;
                arrival.size = field == std::string::npos ? 0 : std::stoll(line.substr(field + 1));
                arrival.keyframe = line.find("F=") == std::string::npos;
                std::lock_guard lock(m_mutex);
                m_dts.push_back(dts);
                m_arrived.push_back(arrival);
            } catch (...) {}
        }
    }

    std::unique_ptr<::vantore::ChildProcess> m_child;
    UniqueFd m_out;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::vector<std::int64_t> m_dts;
    std::vector<Arrival> m_arrived;
};

// Child processes of `parent` whose command name is `comm`.
inline std::vector<pid_t> child_pids(pid_t parent, const std::string& comm)
{
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string text;
        try {
            std::ifstream stat(entry.path() / "stat");
            text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;  // the process went while it was read
        }
        auto open = text.find('(');
        auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) {
            continue;
        }
        std::string c = text.substr(open + 1, close - open - 1);
        char state = text[close + 2];
        pid_t ppid = std::atoi(text.c_str() + close + 4);
        if (ppid == parent && c == comm && state != 'Z') {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

inline bool process_alive(pid_t pid)
{
    std::string text;
    try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return false;  // it went while it was read
    }
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace vantore::testing
