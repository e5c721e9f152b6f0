#pragma once

#include <filesystem>
#include <string>

namespace vantore {

// The data folder: $QUORVANE_VANTORE_DATA, else $XDG_DATA_HOME (default
// ~/.local/share) /Quorvane/VANTORE. Not created here.
std::filesystem::path data_dir();

// The link folder: $QUORVANE_LINK_DIR, else the "link" folder beside the data
// folder's parent: $XDG_DATA_HOME/Quorvane/link. Not created here.
std::filesystem::path link_dir();

// The folder under which the PC monitor reads /proc and /sys:
// $QUORVANE_VANTORE_SYSMON_ROOT (tests point it at a fixture tree), else "/".
std::filesystem::path sysmon_root();

// The recordings folder, as text: the user's videos folder /VANTORE. Not
// created here; whoever records creates it.
std::string recordings_dir();

// recordings_dir() / "VANTORE <local %Y-%m-%d %H-%M-%S>.mkv".
std::string new_recording_path();

// "VANTORE <local %Y-%m-%d %H-%M-%S>.mkv" for the given Unix time.
std::string recording_file_name(double unix_seconds);

}  // namespace vantore
