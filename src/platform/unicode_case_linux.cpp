// Full Unicode lower-casing through GLib, which carries the Unicode tables.

#include <glib.h>

#include "core/utf8.h"
#include "platform/glib_ptr.h"
#include "platform/unicode_case.h"

namespace vantore {

std::string unicode_lower(std::string_view text)
{
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    std::string valid = utf8_valid(text) ? std::string(text) : utf8_lossy(text);
    GCharPtr lower(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
    return lower ? std::string(lower.get()) : valid;
}

}  // namespace vantore
