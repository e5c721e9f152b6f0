#include "testing/peers/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantore::testing {

std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& log_file)
{
    if (argv.empty()) {
        return std::nullopt;
    }
    SpawnOptions options;
    options.program = argv[0];
    options.args.assign(argv.begin() + 1, argv.end());
    options.env = env;
    options.output_file = log_file;
    options.own_process_group = true;
    auto child = vantore::ChildProcess::spawn(options);
    if (!child) {
        return std::nullopt;
    }
    return ChildProcess(std::move(*child));
}

bool ChildProcess::running()
{
    return m_child != nullptr && !m_child->try_wait().has_value();
}

void ChildProcess::stop(int signal, int grace_ms)
{
    if (!running()) {
        return;
    }
    m_child->send_signal(signal);
    m_child->wait_for(std::chrono::milliseconds(grace_ms));
    m_child->terminate();
}

bool port_listens(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Looks for a listening socket in the kernel's table instead of connecting:
// some peers take the first connection as their one client.
static bool listening_in(const char* table_path, unsigned short port)
{
    std::ifstream table(table_path);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto colon = local.find(':');
        if (state == "0A" && colon != std::string::npos &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            return true;
        }
    }
    return false;
}

static bool listening(unsigned short port)
{
    return listening_in("/proc/net/tcp", port) || listening_in("/proc/net/tcp6", port);
}

bool wait_for_port(unsigned short port, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (listening(port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace vantore::testing
