#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "testing/peers/child_process.h"
#include "testing/temp_dir.h"

namespace vantore::testing {

// A virtual X display on a free display number, with one screen of the size
// and depth given as Xvfb takes them ("640x360x24").
class VirtualDisplay {
public:
    static std::unique_ptr<VirtualDisplay> start(const std::filesystem::path& log_dir, std::string* error,
                                                 const std::string& screen = "1280x720x24");
    const std::string& name() const { return m_name; }  // ":N"
    pid_t pid() const { return m_process.pid(); }
    // Stopped with SIGTERM, so that it removes its lock and socket.
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

private:
    VirtualDisplay(ChildProcess process, std::string name) : m_process(std::move(process)), m_name(std::move(name)) {}
    ChildProcess m_process;
    std::string m_name;
};

// What an OBS of the tests starts with, when not the test profile as it is.
struct ObsStudioOptions {
    // The scene collection's JSON text; empty: the test profile's two scenes
    // and its looping tone.
    std::string scenes;
    // The canvas (base and output) and its frame rate.
    std::uint32_t canvas_width = 1280;
    std::uint32_t canvas_height = 720;
    std::uint32_t fps = 30;
    // The screen of its virtual display, as Xvfb takes it.
    std::string screen = "1280x720x24";
    // Set in OBS's environment on top of the test's own settings (a sound
    // server, proxies).
    std::map<std::string, std::string> env;
    // Values of the test profile's basic.ini to replace, by key (keys it
    // has: the output's mode, quality, bitrate, encoder options).
    std::map<std::string, std::string> profile;
};

// A real OBS Studio 29 with its WebSocket server, headless on a virtual
// display, its preview off, in a temporary HOME with a test profile (by
// default two scenes "Scene A" and "Scene B", two colour sources and a
// looping tone), on a port and with a password of its own. Stopped by its
// process id.
class ObsStudio {
public:
    static std::unique_ptr<ObsStudio> start(std::string password, std::string* error, ObsStudioOptions options = {});
    ~ObsStudio();

    std::uint16_t port() const { return m_port; }
    const std::string& password() const { return m_password; }
    std::filesystem::path recordings() const { return m_root / "rec"; }
    std::filesystem::path root() const { return m_root.path(); }
    bool running() { return m_process && m_process->running(); }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    pid_t display_pid() const { return m_display ? m_display->pid() : -1; }

    // Ends OBS at once: the socket just drops.
    void kill();
    // Asks OBS to quit: it says it is exiting, then closes the socket.
    void quit();
    // Starts OBS again on the same port, home and display.
    bool restart(std::string* error);

private:
    ObsStudio(std::string password, ObsStudioOptions options)
        : m_password(std::move(password)), m_options(std::move(options))
    {}
    bool launch(std::string* error);

    TempDir m_root;
    std::string m_password;
    ObsStudioOptions m_options;
    std::uint16_t m_port = 0;
    std::unique_ptr<VirtualDisplay> m_display;
    std::optional<ChildProcess> m_process;
};

// Takes one RTMP publisher on 127.0.0.1 (any app and key) and throws the
// stream away; exits when the publisher leaves.
class RtmpSink {
public:
    static std::unique_ptr<RtmpSink> start(const std::filesystem::path& log_dir, std::string* error);
    std::string url() const;  // rtmp://127.0.0.1:P/live
    std::uint16_t port() const { return m_port; }

private:
    RtmpSink(ChildProcess process, std::uint16_t port) : m_process(std::move(process)), m_port(port) {}
    ChildProcess m_process;
    std::uint16_t m_port;
};

}  // namespace vantore::testing
