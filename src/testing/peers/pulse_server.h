#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/peers/child_process.h"
#include "testing/temp_dir.h"

namespace vantore::testing {

// Which of the daemon's usual devices it starts with.
struct PulseDevices {
    bool sink_b = true;
    // An input "mic_b" (MicB) that records what plays into sink_b, as a
    // microphone would hear it.
    bool remap_mic = false;
};

// A private PulseAudio daemon in a temporary folder, reached only through its
// own socket: null outputs "sink_a" (SinkA, the default) and "sink_b" (SinkB)
// and a null input "mic_a" (the default input). Stopped by its process id.
class PulseServer {
public:
    using Devices = PulseDevices;

    static std::unique_ptr<PulseServer> start(std::string* error, Devices devices = {});
    ~PulseServer();

    // What a client puts in PULSE_SERVER.
    const std::string& address() const { return m_address; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    const std::filesystem::path& root() const { return m_root.path(); }

    // Ends the daemon at once, without a goodbye to its clients.
    void kill();
    // Starts it again on the same socket.
    bool restart(std::string* error, Devices devices = {});

    struct Output {
        int code = -1;
        std::string text;
    };
    // Runs pactl against this daemon.
    Output pactl(const std::vector<std::string>& args) const;
    // A WAV file with a loud 440 Hz tone of `seconds`, made once.
    std::filesystem::path tone(int seconds = 4);
    // Plays the file into an output until the child goes.
    std::optional<ChildProcess> play(const std::filesystem::path& file, const std::string& sink) const;

    std::map<std::string, std::string> env() const;

private:
    PulseServer() = default;
    bool launch(std::string* error, Devices devices);

    TempDir m_root;
    std::string m_address;
    std::optional<ChildProcess> m_process;
};

// Reads pactl's "Volume:" line of one sink or source as percent of its
// loudest channel; -1 when it isn't there.
int pactl_volume_percent(const PulseServer& server, const std::string& kind, const std::string& name);
// Reads pactl's "Mute:" of one sink or source ("yes" or "no"; empty when missing).
std::string pactl_mute(const PulseServer& server, const std::string& kind, const std::string& name);

}  // namespace vantore::testing
