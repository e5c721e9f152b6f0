/*
 * Asks uname() for the kernel's name and the machine, lower-casing only the name; a failed call
 * leaves both at "unknown".
 */
#include "platform/system_info.h"

#include "core/text.h"

#include <sys/utsname.h>

#include <cctype>

namespace vantore {

SystemInfo running_system()
{
    SystemInfo info;
    struct utsname names {};
    if (uname(&names) == 0) {
        info.os = ascii_lower(names.sysname);
        info.arch = names.machine;
    }
    return info;
}

}  // namespace vantore
