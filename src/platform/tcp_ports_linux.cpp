#include "platform/tcp_ports.h"

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

namespace vantore {

namespace {

// A listening socket (state 0A) in one of the kernel's tables whose local
// address is one of `addresses` (as the table writes them) and whose port
// is `port`.
bool listens_in(const char* table_path, std::uint16_t port, std::initializer_list<std::string_view> addresses)
{
    std::ifstream table(table_path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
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
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool tcp_listening_on_loopback(std::uint16_t port)
{
    // The tables write each 32-bit word of an address in the machine's byte
    // order: 127.0.0.1 is 0100007F on x86.
    return listens_in("/proc/net/tcp", port, {"0100007F", "00000000"}) ||
           listens_in("/proc/net/tcp6", port,
                      {
                          "00000000000000000000000001000000",  // ::1
                          "00000000000000000000000000000000",  // ::
                          "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
                      });
}

}  // namespace vantore
