#include "platform/paths.h"

#include "core/clock.h"
#include "core/utf8.h"
#include "logging/env.h"
#include "platform/paths_os.h"

namespace vantore {

namespace fs = std::filesystem;

// The overrides are used unchanged, even when empty or relative: that is the
// user's explicit choice. Only the defaults come from the OS and are absolute.

fs::path data_dir()
{
    if (auto value = detail::env_text("QUORVANE_VANTORE_DATA")) {
        return fs::path(*value);
    }
    return os::user_data_base() / "Quorvane" / "VANTORE";
}

fs::path link_dir()
{
    if (auto value = detail::env_text("QUORVANE_LINK_DIR")) {
        return fs::path(*value);
    }
    return os::user_link_base() / "Quorvane" / "link";
}

fs::path sysmon_root()
{
    if (auto value = detail::env_text("QUORVANE_VANTORE_SYSMON_ROOT"); value && !value->empty()) {
        return fs::path(*value);
    }
    return fs::path("/");
}

std::string recordings_dir()
{
    return utf8_lossy((os::user_videos_dir() / "VANTORE").string());
}

std::string recording_file_name(double unix_seconds)
{
    return "VANTORE " + os::local_time_text(unix_seconds, "%Y-%m-%d %H-%M-%S") + ".mkv";
}

std::string new_recording_path()
{
    return (fs::path(recordings_dir()) / recording_file_name(unix_now())).string();
}

}  // namespace vantore
