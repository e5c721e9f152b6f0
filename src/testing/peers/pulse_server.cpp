/*
 * Runs a private PulseAudio daemon for a test and queries it through pactl. start() makes the
 * folders and the socket address, then launch() writes the startup script, spawns the daemon and
 * polls pactl until it answers. restart() goes through kill() and launch() again with the same
 * folder and address. The daemon and paplay get the whole of env(), while pactl() sets just the
 * server address. The volume and mute readers cut one device's block out of pactl's listing and
 * parse its text.
 */
#include "testing/peers/pulse_server.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "testing/wait.h"

namespace vantore::testing {

namespace fs = std::filesystem;

namespace {

// Makes one shell word: each single quote closes the string, adds an escaped quote and opens it
// again, so it's becomes 'it'\''s'.
std::string quote(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string script(PulseServer::Devices devices, const std::string& socket)
{
    std::string text = "load-module module-native-protocol-unix socket=" + socket + " auth-anonymous=1\n";
    text += "load-module module-null-sink sink_name=sink_a sink_properties=device.description=SinkA\n";
    if (devices.sink_b) {
        text += "load-module module-null-sink sink_name=sink_b sink_properties=device.description=SinkB\n";
    }
    // The remap's master is sink_b's monitor, so remap_mic has no effect without sink_b.
    if (devices.sink_b && devices.remap_mic) {
        text += "load-module module-remap-source master=sink_b.monitor source_name=mic_b "
                "source_properties=device.description=MicB\n";
    }
    text += "load-module module-null-source source_name=mic_a\n";
    // The defaults name devices, so they come after the modules that create them.
    text += "set-default-sink sink_a\n";
    text += "set-default-source mic_a\n";
    return text;
}

}  // namespace

std::unique_ptr<PulseServer> PulseServer::start(std::string* error, Devices devices)
{
    std::unique_ptr<PulseServer> server(new PulseServer());
    fs::create_directories(server->m_root / "run");
    // The socket accepts clients without authentication, so the folder's permissions are what
    // keeps other users out.
    fs::permissions(server->m_root / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(server->m_root / "home/state");
    // Set before launch(), whose env() and readiness poll both read it.
    server->m_address = "unix:" + (server->m_root / "run/native").string();
    if (!server->launch(error, devices)) {
        return nullptr;
    }
    return server;
}

PulseServer::~PulseServer()
{
    kill();
}

std::map<std::string, std::string> PulseServer::env() const
{
    auto root = m_root.path().string();
    return {{"HOME", root + "/home"},
            {"XDG_RUNTIME_DIR", root + "/run"},
            {"PULSE_RUNTIME_PATH", root + "/run"},
            {"PULSE_STATE_PATH", root + "/home/state"},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"PULSE_SERVER", m_address}};
}

bool PulseServer::launch(std::string* error, Devices devices)
{
    auto pa = m_root / "test.pa";
    std::ofstream(pa) << script(devices, (m_root / "run/native").string());
    std::error_code ec;
    // A daemon ended by SIGKILL leaves its socket file behind. The error code keeps a missing
    // file, as on the first start, from throwing.
    fs::remove(m_root / "run/native", ec);
    m_process = ChildProcess::spawn(
        {"pulseaudio", "-n", "-F", pa.string(), "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr"}, env(),
        m_root / "pulseaudio.log");
    if (!m_process) {
        *error = "pulseaudio could not be started";
        return false;
    }
    // Ends early when the daemon exits, so a bad start needn't take the full ten seconds;
    // running() is therefore checked again below.
    bool ready = wait_until([&] { return !m_process->running() || pactl({"info"}).code == 0; },
                            std::chrono::seconds(10), std::chrono::milliseconds(50));
    if (!ready || !m_process->running()) {
        *error = "pulseaudio did not come up (see " + (m_root / "pulseaudio.log").string() + ")";
        return false;
    }
    return true;
}

void PulseServer::kill()
{
    if (m_process) {
        m_process->stop(SIGKILL, 2000);
        // Emptying it makes pid() give -1 and a second kill() do nothing.
        m_process.reset();
    }
}

bool PulseServer::restart(std::string* error, Devices devices)
{
    kill();
    return launch(error, devices);
}

PulseServer::Output PulseServer::pactl(const std::vector<std::string>& args) const
{
    std::string command = "env PULSE_SERVER=" + quote(m_address) + " pactl";
    for (const auto& a : args) {
        command += " " + quote(a);
    }
    // Error messages land in the same text as the normal output.
    command += " 2>&1";
    Output out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // The code is still -1 here, so it can't pass for success.
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.text.append(buffer, n);
    }
    int status = pclose(pipe);
    // An exit by signal has no exit code and also gives -1.
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

fs::path PulseServer::tone(int seconds)
{
    // The length is in the name (4 gives tone4.wav), so each length has its own cached file.
    auto file = m_root / ("tone" + std::to_string(seconds) + ".wav");
    if (!fs::exists(file)) {
        std::string command =
            "ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
            "' -af volume=4 -ac 2 " + quote(file.string());
        [[maybe_unused]] int rc = std::system(command.c_str());
    }
    return file;
}

std::optional<ChildProcess> PulseServer::play(const fs::path& file, const std::string& sink) const
{
    return ChildProcess::spawn({"paplay", "--device=" + sink, file.string()}, env(), m_root / "paplay.log");
}

namespace {

// The block of `pactl list <kind>s` that belongs to one name.
std::string block_of(const PulseServer& server, const std::string& kind, const std::string& name)
{
    auto out = server.pactl({"list", kind + "s"}).text;
    // The newline makes the match exact: sink_b doesn't find sink_b.monitor.
    auto at = out.find("Name: " + name + "\n");
    if (at == std::string::npos) {
        return {};
    }
    // The block ends at the next heading, "\nSink #" for kind "sink"; the last block has none and
    // runs to the end.
    auto end = out.find("\n" + std::string(1, std::toupper(kind[0])) + kind.substr(1) + " #", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

int pactl_volume_percent(const PulseServer& server, const std::string& kind, const std::string& name)
{
    auto block = block_of(server, kind, name);
    // The tab keeps "Base Volume:" from matching.
    auto at = block.find("\tVolume:");
    if (at == std::string::npos) {
        return -1;
    }
    auto line = block.substr(at, block.find('\n', at) - at);
    static const std::regex percent(R"((\d+)%)");
    // Channels at 40% and 55% give 55; a line without a percentage leaves -1.
    int loudest = -1;
    for (std::sregex_iterator it(line.begin(), line.end(), percent), end; it != end; ++it) {
        loudest = std::max(loudest, std::stoi((*it)[1]));
    }
    return loudest;
}

std::string pactl_mute(const PulseServer& server, const std::string& kind, const std::string& name)
{
    auto block = block_of(server, kind, name);
    auto at = block.find("\tMute: ");
    if (at == std::string::npos) {
        return {};
    }
    // Skips the tab, "Mute:" and the space, 7 characters.
    at += 7;
    return block.substr(at, block.find('\n', at) - at);
}

}  // namespace vantore::testing
