#include "platform/system_info.h"

#include <sys/utsname.h>

#include <cctype>

namespace vantore {

SystemInfo running_system()
{
    SystemInfo info;
    struct utsname names {};
    if (uname(&names) == 0) {
        info.os = names.sysname;
        for (auto& ch : info.os) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        info.arch = names.machine;
    }
    return info;
}

}  // namespace vantore
