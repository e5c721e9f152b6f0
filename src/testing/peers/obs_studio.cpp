#include "testing/peers/obs_studio.h"

#include <cerrno>
#include <cstdio>

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <fstream>
#include <thread>

namespace vantore::testing {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The ini text with the key's line (the first "key=...") set to the value.
std::string set_ini_value(std::string text, const std::string& key, const std::string& value)
{
    auto line = "\n" + key + "=";
    auto at = text.find(line);
    if (at == std::string::npos) {
        return text;
    }
    at += line.size();
    auto end = text.find('\n', at);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, value);
    return text;
}

// The test profile (two scenes, two colour sources and a looping tone that
// gives audio meters without an audio server), shared with the page tests.
std::string profile_file(const std::string& name, const std::string& root)
{
    std::ifstream in(fs::path(VANTORE_OBS_PROFILE_DIR) / name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return replace_all(std::move(text), "$ROOT", root);
}

// The process id in display `n`'s lock file, or -1.
long lock_owner(int n)
{
    std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
    long pid = -1;
    lock >> pid;
    return pid;
}

// Whether display `n` can be taken. A lock whose server is gone (one killed
// without its clean-up: hundreds of them gathered on a shared machine in a
// day, and every number looked taken) is removed with its socket.
bool display_free(int n)
{
    fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
    fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (!fs::exists(lock)) {
        return !fs::exists(socket);
    }
    long pid = lock_owner(n);
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
        return false;  // in use, or being written by a server that starts now
    }
    std::error_code ec;
    fs::remove(lock, ec);
    fs::remove(socket, ec);
    return !fs::exists(lock) && !fs::exists(socket);
}

}  // namespace

VirtualDisplay::~VirtualDisplay()
{
    // SIGTERM: the server removes its lock file and socket as it ends.
    m_process.stop(SIGTERM, 2000);
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(const fs::path& log_dir, std::string* error,
                                                      const std::string& screen)
{
    // Displays 90 to 999, from a place chosen by the process id and round
    // again from 90, so runs side by side rarely try the same one.
    constexpr int FIRST = 90;
    constexpr int COUNT = 910;
    for (int i = 0; i < COUNT; ++i) {
        int n = FIRST + (::getpid() % 200 + i) % COUNT;
        if (!display_free(n)) {
            continue;
        }
        auto name = ":" + std::to_string(n);
        auto process =
            ChildProcess::spawn({"Xvfb", name, "-screen", "0", screen, "-nolisten", "tcp"}, {}, log_dir / "xvfb.log");
        if (!process) {
            *error = "Xvfb could not be started";
            return nullptr;
        }
        auto socket = fs::path("/tmp/.X11-unix/X" + std::to_string(n));
        for (int i = 0; i < 100 && process->running(); ++i) {
            // The socket is this server's only when the lock is too (another
            // test may have started one on the same number at the same time).
            if (fs::exists(socket) && lock_owner(n) == process->pid()) {
                return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(std::move(*process), name));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    *error = "no free X display";
    return nullptr;
}

std::unique_ptr<ObsStudio> ObsStudio::start(std::string password, std::string* error, ObsStudioOptions options)
{
    std::unique_ptr<ObsStudio> obs(new ObsStudio(std::move(password), std::move(options)));
    const auto& o = obs->m_options;
    auto root = obs->m_root.path().string();
    fs::create_directories(obs->m_root / "rec");
    fs::create_directories(obs->m_root / "run");
    fs::permissions(obs->m_root / "run", fs::perms::owner_all, fs::perm_options::replace);
    auto config = obs->m_root / "home/.config/obs-studio";
    write_file(config / "global.ini", profile_file("global.ini", root));
    auto basic = profile_file("basic.ini", root);
    for (const auto& [key, value] : {std::pair{"BaseCX", o.canvas_width}, std::pair{"OutputCX", o.canvas_width},
                                     std::pair{"BaseCY", o.canvas_height}, std::pair{"OutputCY", o.canvas_height},
                                     std::pair{"FPSCommon", o.fps}}) {
        basic = set_ini_value(std::move(basic), key, std::to_string(value));
    }
    for (const auto& [key, value] : o.profile) {
        basic = set_ini_value(std::move(basic), key, value);
    }
    write_file(config / "basic/profiles/Test/basic.ini", basic);

    if (!o.scenes.empty()) {
        write_file(config / "basic/scenes/Test.json", o.scenes);
    } else {
        write_file(config / "basic/scenes/Test.json", profile_file("scenes.json", root));
        auto tone = ChildProcess::spawn({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=440:duration=10:sample_rate=48000", "-ac", "2",
                                         (obs->m_root / "tone.wav").string()},
                                        {}, obs->m_root / "ffmpeg.log");
        if (!tone) {
            *error = "ffmpeg could not be started";
            return nullptr;
        }
        for (int i = 0; i < 200 && tone->running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    obs->m_display = VirtualDisplay::start(obs->m_root.path(), error, o.screen);
    if (!obs->m_display) {
        return nullptr;
    }
    obs->m_port = free_port();
    if (!obs->launch(error)) {
        return nullptr;
    }
    return obs;
}

// The longest OBS may take to open its WebSocket port, and to end after it
// was asked to quit.
// The longest of 58 starts was 25.8 s (median 5.9 s), on a machine loaded far
// past its cores; the page test's OBS took up to 34.7 s.
constexpr int OBS_START_LIMIT_MS = 90000;
constexpr int OBS_QUIT_LIMIT_MS = 15000;

bool ObsStudio::launch(std::string* error)
{
    auto home = m_root / "home";
    // The test's own settings win over the options' extra ones.
    std::map<std::string, std::string> env = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_RUNTIME_DIR", (m_root / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"NO_AT_BRIDGE", "1"},
        {"DISPLAY", m_display->name()},
    };
    env.insert(m_options.env.begin(), m_options.env.end());
    m_process = ChildProcess::spawn({"obs", "--multi", "--disable-missing-files-check", "--websocket_port",
                                     std::to_string(m_port), "--websocket_password", m_password},
                                    env, m_root / "obs.log");
    if (!m_process) {
        *error = "obs could not be started";
        return false;
    }
    auto begun = std::chrono::steady_clock::now();
    if (!wait_for_port(m_port, std::chrono::milliseconds(OBS_START_LIMIT_MS))) {
        *error = "OBS did not open its WebSocket port within " + std::to_string(OBS_START_LIMIT_MS / 1000) +
                 " s (see " + (m_root / "obs.log").string() + ")";
        return false;
    }
    // Logged for every start, so that the limit above follows measured times.
    std::fprintf(stderr, "[ peers ] OBS opened its WebSocket port after %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    return true;
}

ObsStudio::~ObsStudio()
{
    if (m_process) {
        m_process->stop(SIGTERM, 5000);
    }
}

void ObsStudio::kill()
{
    if (m_process) {
        m_process->stop(SIGKILL, 5000);
    }
}

void ObsStudio::quit()
{
    if (m_process) {
        // SIGINT makes OBS shut down the way its own Exit does. Logged, so
        // that the limit follows measured times: on a busy machine a clean
        // exit that is cut short by SIGKILL looks like a lost connection.
        auto begun = std::chrono::steady_clock::now();
        m_process->stop(SIGINT, OBS_QUIT_LIMIT_MS);
        std::fprintf(stderr, "[ peers ] OBS ended %.1f s after it was asked to quit\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    }
}

bool ObsStudio::restart(std::string* error)
{
    if (m_process && m_process->running()) {
        m_process->stop(SIGTERM, 5000);
    }
    return launch(error);
}

std::unique_ptr<RtmpSink> RtmpSink::start(const fs::path& log_dir, std::string* error)
{
    auto port = free_port();
    auto url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/test";
    auto process = ChildProcess::spawn(
        {"ffmpeg", "-nostdin", "-loglevel", "warning", "-listen", "1", "-i", url, "-f", "null", "-"}, {},
        log_dir / "rtmp-sink.log");
    if (!process) {
        *error = "ffmpeg could not be started";
        return nullptr;
    }
    // ffmpeg took over 10 s to listen once at a load average of 167.
    auto begun = std::chrono::steady_clock::now();
    if (!wait_for_port(port, std::chrono::seconds(30))) {
        *error = "the RTMP sink did not listen";
        return nullptr;
    }
    std::fprintf(stderr, "[ peers ] the RTMP sink listened after %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    return std::unique_ptr<RtmpSink>(new RtmpSink(std::move(*process), port));
}

std::string RtmpSink::url() const
{
    return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live";
}

}  // namespace vantore::testing
