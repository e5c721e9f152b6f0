#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

// The page has loaded its listeners: events may flow.
struct PageReady {};

// One `invoke(command, args)` of the page.
struct PageCall {
    std::string name;
    nlohmann::json args;
};

using PageMessage = std::variant<PageReady, PageCall>;

// The text every refused message is answered with.
inline constexpr std::string_view MALFORMED_CALL = "The page sent a call VANTORE can't read.";

// Reads a message of the page's bridge script: {"ready": true} or
// {"cmd": name, "args": value}. Anything else is refused.
Result<PageMessage> parse_page_message(std::string_view text);

// A JavaScript string literal holding `text` exactly.
std::string js_string_literal(std::string_view text);

// Text made safe for a toast body that the notification server may read as
// markup: &, <, >, quotes and apostrophes become entities.
std::string escape_markup(std::string_view text);

// The script put into the main window's page before its own scripts run: it
// gives the page `window.vantore` with invoke, listen and ready.
std::string_view page_bridge_script();

}  // namespace vantore
