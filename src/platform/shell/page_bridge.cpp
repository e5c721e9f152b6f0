/*
 * Carries the conversation between the page and the program: the script that gives the page its
 * window.vantore object, and the functions that read what the script posts and write the JSON it
 * expects back. A posted message goes through parse_page_message, which yields a typed message or
 * a sentence of refusal. Refusals travel as refusal_json's object and events as event_batch_json's
 * pairs, and the script takes both apart by name and position. The shapes on the two sides must
 * therefore change together.
 */
#include "platform/shell/page_bridge.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"

namespace vantore {

namespace {

// Longest command name accepted; the table's names are far shorter.
constexpr std::size_t MAX_NAME = 128;

// @BRIDGE_URI@ and @BRIDGE_MESSAGE_HEADER@ stand in for the bridge's address
// and the header that carries each message.
constexpr std::string_view BRIDGE_SCRIPT = R"JS((() => {
    if (window.vantore) {
        return;
    }
    const bridge = "@BRIDGE_URI@";
    const header = "@BRIDGE_MESSAGE_HEADER@";
    const listeners = new Map();
    // A header's value is bytes: the JSON text goes in ASCII, every other
    // character (and DEL) as a \u escape, which JSON reads back unchanged.
    const asciiJson = (message) =>
        JSON.stringify(message).replace(/[\u007f-\uffff]/g,
            (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
    // Resolves with the reply's text; rejects with the refusal's.
    const post = (message) =>
        fetch(bridge, { method: "POST", headers: { [header]: asciiJson(message) }, cache: "no-store" }).then(
            (response) => response.text().then((text) => (response.ok ? text : Promise.reject(text))));
    const asText = (err) => (typeof err === "string" ? err : (err && err.message) || String(err));
    // A refusal comes as JSON text of {message, code, field}; the page gets
    // that object. Anything else is a sentence alone.
    const refusal = (err) => {
        const text = asText(err);
        try {
            const r = JSON.parse(text);
            if (r && typeof r === "object" && typeof r.message === "string") {
                return { message: r.message, code: String(r.code || ""), field: String(r.field || "") };
            }
        } catch (e) {}
        return { message: text, code: "", field: "" };
    };
    // Replies come as JSON text, parsed here so that key order is the back end's.
    const invoke = (cmd, args) =>
        post({ cmd: String(cmd), args: args === undefined ? {} : args }).then(
            (text) => JSON.parse(text),
            (err) => Promise.reject(refusal(err)));
    const listen = (event, callback) => {
        if (!listeners.has(event)) {
            listeners.set(event, new Set());
        }
        listeners.get(event).add(callback);
        return () => listeners.get(event).delete(callback);
    };
    const dispatch = (event, text) => {
        const payload = JSON.parse(text);
        for (const callback of listeners.get(event) || []) {
            try { callback(payload); } catch (e) { console.error(e); }
        }
    };
    // One request for events is always out; the program answers it when it
    // has some, and the next goes out at once.
    const pump = () =>
        post({ events: true }).then(
            (text) => {
                for (const [event, payload] of JSON.parse(text)) {
                    try { dispatch(event, payload); } catch (e) { console.error(e); }
                }
                pump();
            },
            () => setTimeout(pump, 1000));
    let pumping = false;
    const ready = () => {
        post({ ready: true }).catch(() => {});
        if (!pumping) {
            pumping = true;
            pump();
        }
    };
    const pickFile = () =>
        post({ pick: "program" }).then((text) => JSON.parse(text), (err) => Promise.reject(asText(err)));
    Object.defineProperty(window, "vantore", { value: Object.freeze({ invoke, listen, ready, pickFile }) });
})();
)JS";

// The first key that an object of the text gives twice, found while the
// text is read.
class RepeatedKeys {
public:
    // Called by the JSON parser for each event. It always returns true, because false would make
    // the parser drop the value; this class only watches.
    bool on(nlohmann::json::parse_event_t event, const nlohmann::json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
            m_objects.emplace_back();
            break;
        case Event::object_end:
            if (!m_objects.empty()) {
                m_objects.pop_back();
            }
            break;
        // Only keys of the same object clash: {"a":{"b":1},"b":2} is fine, while {"a":1,"a":2}
        // reports "a". Once a key is recorded, later repeats don't replace it.
        case Event::key:
            // Keys come only in the innermost open object.
            if (!m_repeated && !m_objects.empty() && parsed.is_string() &&
                !m_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
                m_repeated = parsed.get<std::string>();
            }
            break;
        default:
            break;
        }
        return true;
    }

    const std::optional<std::string>& repeated() const { return m_repeated; }

private:
    // A stack with one set of seen keys for each object still open, innermost last. Arrays add
    // nothing to it, since they have no keys of their own.
    std::vector<std::unordered_set<std::string>> m_objects;
    std::optional<std::string> m_repeated;
};

}  // namespace

// The key comes from the page and can be of any length, so only a beginning of it goes into the
// sentence. utf8_prefix_bytes picks the cut in bytes, and the ellipsis is added only when
// something was left out.
std::string duplicate_key_call(std::string_view key)
{
    constexpr std::size_t SHOWN = 40;
    std::size_t cut = utf8_prefix_bytes(key, SHOWN);
    std::string shown(key.substr(0, cut));
    if (cut < key.size()) {
        shown += "\xe2\x80\xa6";  // "…"
    }
    return format("The page sent a call that gives `{}` twice.", shown);
}

// The script's refusal() looks for these three keys and treats text without a string "message" as
// a bare sentence. Invalid UTF-8 in an argument is replaced while writing, where the default
// handling would throw.
std::string refusal_json(std::string_view message, std::string_view code, std::string_view field)
{
    nlohmann::json out = {{"message", message}, {"code", code}, {"field", field}};
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Checks run from the whole text to the details: nesting, syntax, repeated keys, the fixed
// messages, then a command call. The first that fails decides the answer, so broken JSON that also
// repeats a key is reported as malformed.
Result<PageMessage> parse_page_message(std::string_view text)
{
    // Measured on the raw text, so that a deeply nested message is turned away before any value is
    // built from it.
    if (json_nesting_depth(text) > MAX_PAGE_MESSAGE_DEPTH) {
        return fail(std::string(MALFORMED_CALL));
    }
    RepeatedKeys keys;
    // Repeats have to be caught during the parse, as the finished object holds one value for each
    // key. The last argument turns exceptions off: bad syntax gives a discarded value, tested
    // next.
    auto value = nlohmann::json::parse(
        text,
        [&keys](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) { return keys.on(event, parsed); },
        false);
    if (value.is_discarded() || !value.is_object()) {
        return fail(std::string(MALFORMED_CALL));
    }
    if (keys.repeated()) {
        return fail(duplicate_key_call(*keys.repeated()));
    }
    // The messages that are one key with one value and nothing else.
    struct Fixed {
        const char* key;
        nlohmann::json value;
        PageMessage message;
    };
    static const Fixed FIXED[] = {
        {"ready", true, PageReady{}},
        {"events", true, PageWaitEvents{}},
        {"pick", "program", PagePickFile{}},
    };
    // The presence of a fixed key at the top level settles the matter: {"ready":true} is accepted,
    // but {"ready":false} and {"ready":true,"cmd":"x"} are malformed and never tried as calls.
    // Keys inside "args" aren't looked at.
    for (const auto& fixed : FIXED) {
        auto found = value.find(fixed.key);
        if (found != value.end()) {
            if (*found == fixed.value && value.size() == 1) {
                return fixed.message;
            }
            return fail(std::string(MALFORMED_CALL));
        }
    }
    auto cmd = value.find("cmd");
    if (cmd == value.end() || !cmd->is_string()) {
        return fail(std::string(MALFORMED_CALL));
    }
    auto name = cmd->get<std::string>();
    // The size is in bytes of the decoded name, so JSON escapes don't count by their written
    // length.
    if (name.empty() || name.size() > MAX_NAME) {
        return fail(std::string(MALFORMED_CALL));
    }
    PageCall call{std::move(name), nlohmann::json::object()};
    auto args = value.find("args");
    // A call without "args" keeps the empty object set above. Arguments that are given pass
    // through whatever their JSON type, even null or a number, so the code that handles a command
    // has to check their shape.
    if (args != value.end()) {
        call.args = std::move(*args);
    }
    return PageMessage(std::move(call));
}

// Each payload is already JSON text and goes in as a string, so it is encoded twice: event "tick"
// with payload {"n":1} becomes [["tick","{\"n\":1}"]]. The script parses the batch first and each
// payload in dispatch.
std::string event_batch_json(const std::deque<std::pair<std::string, std::string>>& events)
{
    // Starts as an explicit array so that no events give "[]"; a default value would give "null",
    // which the script can't loop over.
    auto batch = nlohmann::json::array();
    for (const auto& [event, payload] : events) {
        batch.push_back({event, payload});
    }
    return batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Covers the characters that matter in element text and in attribute values in either kind of
// quote. Going byte by byte leaves UTF-8 intact, since the bytes of longer characters never equal
// these ASCII ones. Text that is already escaped gets escaped again, so call it once.
std::string escape_markup(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// The script is filled in on the first call and kept in a static, so the returned view stays valid
// afterwards.
std::string_view page_bridge_script()
{
    static const std::string script = [] {
        std::string text(BRIDGE_SCRIPT);
        for (auto [mark, value] : {std::pair{std::string_view("@BRIDGE_URI@"), BRIDGE_URI},
                                   std::pair{std::string_view("@BRIDGE_MESSAGE_HEADER@"), BRIDGE_MESSAGE_HEADER}}) {
            // Replaces the first occurrence only, and each mark must be in the script: if find
            // came back empty-handed, replace would throw. The values land unescaped inside
            // double-quoted JavaScript strings, so they must hold no quote, backslash or line
            // break.
            text.replace(text.find(mark), mark.size(), value);
        }
        return text;
    }();
    return script;
}

}  // namespace vantore
