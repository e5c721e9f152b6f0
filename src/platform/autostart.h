#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace vantore {

// Start at log-in: the desktop starts the program with "--minimized" when the
// user logs in, straight into the tray.
class Autostart {
public:
    virtual ~Autostart() = default;

    // Whether the entry exists and the desktop will run it.
    virtual Result<bool> is_enabled() = 0;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
};

// The XDG autostart entry "org.quorvane.vantore.desktop" in the autostart
// folder of $XDG_CONFIG_HOME (default ~/.config), which runs `program` with
// "--minimized". Fails only when no configuration folder can be found.
Result<std::unique_ptr<Autostart>> create_autostart(const std::filesystem::path& program);

// The path of the running program, for create_autostart.
Result<std::filesystem::path> current_program_path();

// The entry file create_autostart uses, from the environment as it is now.
Result<std::filesystem::path> autostart_entry_path();

}  // namespace vantore
