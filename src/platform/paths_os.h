#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Internal to the logging area: the operating system's own per-user folders
// under which the program's folders sit, and the local time. One
// implementation per OS (paths_linux.cpp); paths.cpp builds on them. None of
// these folders is ever relative to the working folder.
namespace vantore::os {

// The user's home folder: $HOME when it is an absolute path, else the home
// folder of the user's passwd entry, else "/".
std::filesystem::path home_dir();

// Base of the default data folder: $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share.
std::filesystem::path user_data_base();

// Base of the default link folder; on Linux the same as user_data_base().
std::filesystem::path user_link_base();

// The user's videos folder: XDG_VIDEOS_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config) when it names one,
// else ~/Videos.
std::filesystem::path user_videos_dir();

// XDG_VIDEOS_DIR from the text of a user-dirs.dirs file, with "$HOME"
// expanded to `home`; none when the file doesn't name an absolute folder.
// The last valid line wins, as when a shell sources the file.
std::optional<std::filesystem::path> videos_dir_from_user_dirs(std::string_view text,
                                                               const std::filesystem::path& home);

// The given Unix time in the local time zone, formatted by strftime rules.
std::string local_time_text(double unix_seconds, const char* strftime_format);

}  // namespace vantore::os
