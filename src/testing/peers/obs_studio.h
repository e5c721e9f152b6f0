#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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

// A real OBS Studio 29 with its WebSocket server, headless on a virtual
// display, in a temporary HOME with a test profile (two scenes "Scene A" and
// "Scene B", two colour sources and a looping tone), on a port and with a
// password of its own. Stopped by its process id.
class ObsStudio {
public:
    static std::unique_ptr<ObsStudio> start(std::string password, std::string* error);
    ~ObsStudio();

    std::uint16_t port() const { return m_port; }
    const std::string& password() const { return m_password; }
    std::filesystem::path recordings() const { return m_root / "rec"; }
    std::filesystem::path root() const { return m_root.path(); }
    bool running() { return m_process && m_process->running(); }

    // Ends OBS at once: the socket just drops.
    void kill();
    // Asks OBS to quit: it says it is exiting, then closes the socket.
    void quit();
    // Starts OBS again on the same port, home and display.
    bool restart(std::string* error);

private:
    ObsStudio(std::string password) : m_password(std::move(password)) {}
    bool launch(std::string* error);

    TempDir m_root;
    std::string m_password;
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
