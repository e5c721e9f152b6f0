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
Result<void> url_opener(std::string_view target);

// The opener as `Core` holds it, so that tests can put a recorder in its place.
using UrlOpener = std::function<Result<void>(const std::string& target)>;

}  // namespace vantore
