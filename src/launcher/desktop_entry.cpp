/*
 * Reads desktop launchers and InternetShortcut files, and turns a launcher's Exec line into an
 * argument list. Both parsers refuse text that isn't UTF-8 or holds a NUL, then share one line
 * scanner that hands over the raw keys and values of a single group. Exec is decoded in a fixed
 * order: string escapes while the entry is parsed, then quotes and word breaks, then field codes
 * inside each finished word. Because codes come last, a name or icon with spaces can't split into
 * several arguments.
 */
#include "launcher/desktop_entry.h"

#include "core/text.h"
#include "core/utf8.h"

namespace vantore {

namespace {

// Calls `on_key(key, raw value)` for each key=value line of `group`.
template <typename F>
bool for_each_key(std::string_view text, std::string_view group, F on_key)
{
    // Set by the header alone, so a group without keys still counts as found. A group that appears
    // twice is read both times.
    bool found = false;
    bool inside = false;
    std::size_t pos = 0;
    // The step to `size() + 1` ends the loop after a last line without a newline: in "a\nb" the
    // lines start at 0 and 2, then `pos` becomes 4. A final newline only adds an empty line, which
    // is skipped.
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        // Any header ends the group before it, even one without a closing bracket. For `[Desktop
        // Entry]` the bracket is at 14, so 13 characters are compared.
        if (line.front() == '[') {
            auto close = line.find(']');
            inside = close != std::string_view::npos && line.substr(1, close - 1) == group;
            found = found || inside;
            continue;
        }
        if (!inside) {
            continue;
        }
        // Only the first `=` separates, so `Exec=app --branch=stable` keeps the second one in its
        // value.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.remove_suffix(1);
        }
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        // Both views point into `text`; a callback copies what it wants to keep. A translated key
        // such as `Name[de]` arrives whole and so doesn't match `Name`.
        on_key(key, value);
    }
    return found;
}

// Unknown escapes and a backslash at the very end stay as written. Thus both `\\$` and `\$` in an
// Exec value come out as `\$`, which `split_words` reduces to `$` inside quotes.
std::string unescape_string(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\' || i + 1 == raw.size()) {
            out.push_back(c);
            continue;
        }
        char next = raw[++i];
        switch (next) {
        case 's':
            out.push_back(' ');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case '\\':
            out.push_back('\\');
            break;
        default:
            out.push_back('\\');
            out.push_back(next);
        }
    }
    return out;
}

// One word of the Exec line: its text and whether any of it was quoted.
struct Word {
    std::string text;
    // Keeps a quoted `"%U"` as an argument, an empty one, where a bare `%U` is dropped.
    bool quoted = false;
};

// Quotes may open and close inside a word: `a"b c"d` is the one word `ab cd`. Outside quotes a
// backslash is an ordinary character.
Result<std::vector<Word>> split_words(std::string_view exec)
{
    std::vector<Word> words;
    Word current;
    bool in_word = false;
    bool in_quotes = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (in_quotes) {
            if (c == '"') {
                in_quotes = false;
            } else if (c == '\\') {
                if (i + 1 == exec.size()) {
                    return fail("a quoted argument ends in a backslash");
                }
                char next = exec[++i];
                if (next != '"' && next != '`' && next != '$' && next != '\\') {
                    return fail("a quoted argument has an unknown escape");
                }
                current.text.push_back(next);
            } else {
                current.text.push_back(c);
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(std::move(current));
                // The move leaves `quoted` as it was, so without this reset the next word would
                // count as quoted too.
                current = Word{};
                in_word = false;
            }
            continue;
        }
        // Set before the quote is looked at, so that `""` gives an empty word instead of none.
        in_word = true;
        if (c == '"') {
            in_quotes = true;
            current.quoted = true;
        } else {
            current.text.push_back(c);
        }
    }
    if (in_quotes) {
        return fail("a quotation mark is not closed");
    }
    if (in_word) {
        words.push_back(std::move(current));
    }
    return words;
}

}  // namespace

Result<DesktopEntry> parse_desktop_entry(std::string_view text)
{
    // NUL is valid UTF-8 and needs its own test; it would cut a path or argument short in a C
    // call.
    if (!utf8_valid(text) || text.find('\0') != std::string_view::npos) {
        return fail("it isn't a text file");
    }
    DesktopEntry entry;
    bool found = for_each_key(text, "Desktop Entry", [&](std::string_view key, std::string_view raw) {
        // When a key is repeated, the last value stays.
        std::string value = unescape_string(raw);
        if (key == "Type") {
            entry.type = value;
        } else if (key == "Name") {
            entry.name = value;
        } else if (key == "Icon") {
            entry.icon = value;
        } else if (key == "Exec") {
            entry.exec = value;
        } else if (key == "TryExec") {
            entry.try_exec = value;
        } else if (key == "Path") {
            entry.path = value;
        } else if (key == "URL") {
            entry.url = value;
        } else if (key == "Hidden") {
            // Only the exact word `true` hides an entry; `True` or `1` does not.
            entry.hidden = value == "true";
        }
    });
    // Missing keys are no error here. `exec_command` reports a missing Exec itself.
    if (!found) {
        return fail("it has no [Desktop Entry] group");
    }
    return entry;
}

Result<std::vector<std::string>> exec_command(const DesktopEntry& entry, std::string_view file)
{
    if (!entry.exec) {
        return fail("it has no Exec line");
    }
    TRY_ASSIGN(auto words, split_words(*entry.exec));
    std::vector<std::string> command;
    for (const auto& word : words) {
        const std::string& w = word.text;
        // Codes that stand for whole arguments.
        if (!word.quoted && w.size() == 2 && w[0] == '%') {
            char code = w[1];
            // No file or address is handed over at launch, so the whole argument goes away rather
            // than staying as an empty string.
            if (code == 'f' || code == 'F' || code == 'u' || code == 'U' || code == 'd' || code == 'D' || code == 'n' ||
                code == 'N' || code == 'v' || code == 'm') {
                continue;
            }
            if (code == 'i') {
                if (!entry.icon.empty()) {
                    command.emplace_back("--icon");
                    command.push_back(entry.icon);
                }
                continue;
            }
        }
        // Codes within a longer or quoted word: `--file=%f` becomes `--file=`. Inserted text isn't
        // scanned again, so a percent sign in the name stays as it is.
        std::string out;
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (w[i] != '%') {
                out.push_back(w[i]);
                continue;
            }
            if (i + 1 == w.size()) {
                return fail("a field code is cut off");
            }
            char code = w[++i];
            switch (code) {
            case '%':
                out.push_back('%');
                break;
            case 'c':
                out += entry.name;
                break;
            case 'k':
                out += file;
                break;
            case 'f':
            case 'F':
            case 'u':
            case 'U':
            case 'd':
            case 'D':
            case 'n':
            case 'N':
            case 'v':
            case 'm':
                break;
            // `%i` also lands here when it is quoted or joined to other text, because it stands
            // for two arguments and can't fit inside one.
            default:
                return fail(format("it uses the unknown field code %{}", std::string(1, code)));
            }
        }
        command.push_back(std::move(out));
    }
    // `Exec=%U` leaves no words and `Exec=""` an empty first one. After this check a caller can
    // use `front()` as the program.
    if (command.empty() || command.front().empty()) {
        return fail("its Exec line names no program");
    }
    return command;
}

Result<std::string> parse_url_file(std::string_view text)
{
    if (!utf8_valid(text) || text.find('\0') != std::string_view::npos) {
        return fail("it isn't a text file");
    }
    std::string url;
    // The result is not needed: without the group `url` stays empty and gives the same error as a
    // missing URL.
    for_each_key(text, "InternetShortcut", [&](std::string_view key, std::string_view value) {
        // The first URL that isn't blank wins, unlike in `parse_desktop_entry`. The value is not
        // unescaped, so backslashes in it stay.
        if (key == "URL" && url.empty()) {
            url = trim(value);
        }
    });
    if (url.empty()) {
        return fail("it holds no web address");
    }
    return url;
}

}  // namespace vantore
