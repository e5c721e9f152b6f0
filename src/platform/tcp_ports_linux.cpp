#include "platform/tcp_ports.h"

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vantore {

namespace {

// The inodes of the listening sockets (state 0A) in one of the kernel's
// tables whose local address is one of `addresses` (as the table writes
// them) and whose port is `port`; `first_only` stops at the first.
std::set<std::string> listening_inodes(const char* table_path, std::uint16_t port,
                                       std::initializer_list<std::string_view> addresses, bool first_only)
{
    std::set<std::string> inodes;
    std::ifstream table(table_path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos) {
            continue;
        }
        unsigned long local_port = 0;
        try {
            local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (local_port != port) {
            continue;
        }
        std::string_view address(local.data(), colon);
        for (auto wanted : addresses) {
            if (address == wanted) {
                inodes.insert(inode);
                break;
            }
        }
        if (first_only && !inodes.empty()) {
            break;
        }
    }
    return inodes;
}

// The loopback listeners of `port` in both tables. The tables write each
// 32-bit word of an address in the machine's byte order: 127.0.0.1 is
// 0100007F on x86.
std::set<std::string> loopback_listeners(std::uint16_t port, bool first_only)
{
    auto inodes = listening_inodes("/proc/net/tcp", port, {"0100007F", "00000000"}, first_only);
    if (first_only && !inodes.empty()) {
        return inodes;
    }
    auto six = listening_inodes("/proc/net/tcp6", port,
                                {
                                    "00000000000000000000000001000000",  // ::1
                                    "00000000000000000000000000000000",  // ::
                                    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
                                },
                                first_only);
    inodes.insert(six.begin(), six.end());
    return inodes;
}

}  // namespace

bool tcp_listening_on_loopback(std::uint16_t port)
{
    return !loopback_listeners(port, true).empty();
}

bool tcp_listening_on_loopback(std::uint16_t port, pid_t pid)
{
    auto inodes = loopback_listeners(port, false);
    if (inodes.empty()) {
        return false;
    }
    // Each open socket of the process is a link "socket:[<inode>]" in its fd folder.
    std::error_code ec;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    for (; !ec && fds != std::filesystem::directory_iterator(); fds.increment(ec)) {
        auto target = std::filesystem::read_symlink(fds->path(), ec);
        if (ec) {
            ec.clear();
            continue;
        }
        const std::string text = target.string();
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']' && inodes.count(text.substr(8, text.size() - 9)) > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace vantore
