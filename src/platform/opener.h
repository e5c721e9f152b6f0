#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantore {

// Opens a target with the desktop's default handler: a web address (or any
// other URI), a settings page written as "ms-settings:<page>", or a file or
// folder path. It checks nothing about the target; callers that take targets
// from users or automations check them first. On failure it answers
// "Couldn't open <target>: <reason>".
//
// SOUND_SETTINGS opens the sound settings this desktop has: GNOME's sound
// panel, Plasma's audio module, else the PulseAudio mixer (pavucontrol); with
// none installed it fails with a sentence naming what to install.
Result<void> url_opener(std::string_view target);

inline constexpr char SOUND_SETTINGS[] = "ms-settings:sound";

// What web shortcuts, link launchers and automations may open: an address
// that begins with "http://" or "https://", the scheme in lower case as
// written. Anything else (javascript:, file:, data:, a scheme in capitals,
// white space first) is refused with WEB_LINKS_ONLY.
inline bool is_web_link(std::string_view target)
{
    return target.starts_with("http://") || target.starts_with("https://");
}

inline constexpr char WEB_LINKS_ONLY[] = "Only http:// and https:// links can be opened.";

// The opener as `Core` holds it, so that tests can put a recorder in its place.
using UrlOpener = std::function<Result<void>(const std::string& target)>;

}  // namespace vantore
