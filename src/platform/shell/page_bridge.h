#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/result.h"

namespace vantore {

// The page has loaded its listeners: events may flow.
struct PageReady {};

// One `invoke(command, args)` of the page.
struct PageCall {
    std::string name;
    nlohmann::json args;
};

// The page asks for the desktop's file dialog to pick one program; the shell
// answers with the chosen path or null.
struct PagePickFile {};

// The page waits for its next events; the answer comes once there are some
// (event_batch_json).
struct PageWaitEvents {};

using PageMessage = std::variant<PageReady, PageCall, PagePickFile, PageWaitEvents>;

// Where the page sends its messages: each is one POST to this address of the
// app scheme, answered 200 with the reply's JSON text or 400 with the
// refusal's (refusal_json).
inline constexpr std::string_view BRIDGE_URI = "vantore://app/.call";
// The request header that carries the message: its JSON text, in ASCII
// (other characters written as \u escapes). The request's body is never
// read: WebKit cannot hand the program a body that refers to a Blob (a Blob,
// a File, form data holding a File), and asking for one takes the program
// down; a POST without this header is refused as unreadable.
inline constexpr std::string_view BRIDGE_MESSAGE_HEADER = "Vantore-Call";
// The longest message read; a longer one is refused unread.
inline constexpr std::size_t MAX_PAGE_MESSAGE_BYTES = 16 * 1024 * 1024;

// The text every refused message is answered with.
inline constexpr std::string_view MALFORMED_CALL = "The page sent a call VANTORE can't read.";

// The refusal of a message that gives one key twice in an object: JSON
// readers would keep one of the two silently. The key is shown cut to 40
// characters.
std::string duplicate_key_call(std::string_view key);

// The deepest nesting of arrays and objects a page message may have, the
// message's own object included: the one limit of all JSON the program reads
// (json_nesting_depth counts it).
inline constexpr std::size_t MAX_PAGE_MESSAGE_DEPTH = MAX_JSON_DEPTH;

// Reads a message of the page's bridge script: {"ready": true},
// {"events": true}, {"pick": "program"} or {"cmd": name, "args": value}. Anything else, anything nested deeper
// than MAX_PAGE_MESSAGE_DEPTH and any object giving a key twice (same bytes) is refused.
Result<PageMessage> parse_page_message(std::string_view text);

// A refused call as the page's bridge script reads it: JSON text of
// {"message", "code", "field"}, the last two empty when the error has none.
std::string refusal_json(std::string_view message, std::string_view code = {}, std::string_view field = {});

// Events for the page, oldest first, as the bridge script reads them: JSON
// text of [[event, payload JSON text], ...]. Invalid UTF-8 is replaced.
std::string event_batch_json(const std::deque<std::pair<std::string, std::string>>& events);

// Text made safe for a toast body that the notification server may read as
// markup: &, <, >, quotes and apostrophes become entities.
std::string escape_markup(std::string_view text);

// The script put into the main window's page before its own scripts run: it
// gives the page `window.vantore` with invoke, listen and ready.
std::string_view page_bridge_script();

}  // namespace vantore
