#pragma once

// Desktop launchers (.desktop files) and web shortcuts (.url files): reading
// them and turning a launcher's Exec line into a program and its arguments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantore {

// The keys of a launcher's [Desktop Entry] group that the launcher uses,
// string escapes (\s \n \t \r \\) resolved; localised keys are ignored.
struct DesktopEntry {
    std::string type;  // "Application", "Link", ...
    std::string name;
    std::string icon;
    std::optional<std::string> exec;
    std::optional<std::string> try_exec;
    std::optional<std::string> path;  // the working folder
    std::optional<std::string> url;  // Type=Link
    bool hidden = false;
};

// Refuses text that isn't UTF-8 or has no [Desktop Entry] group.
Result<DesktopEntry> parse_desktop_entry(std::string_view text);

// The Exec line as a command: quoting and escapes undone, field codes
// expanded (%f %F %u %U dropped, as nothing is opened with the app; %i gives
// "--icon" and the icon; %c the name; %k `file`; %% a percent sign;
// the deprecated %d %D %n %N %v %m dropped). Unknown codes, an open quote
// or an empty line make it invalid.
Result<std::vector<std::string>> exec_command(const DesktopEntry& entry, std::string_view file);

// The URL= of a web shortcut's [InternetShortcut] group.
Result<std::string> parse_url_file(std::string_view text);

}  // namespace vantore
