/*
 * Decides whether a notification is shown, records it and publishes it as an event. A call passes
 * the category's preferences first, then the repeat filter, then the store, and ends on the event
 * bus; the first two can end it silently, while a store failure can't. Preferences are read from
 * the store on each call, so a change takes effect with the next notification. The table of
 * recently sent keys is the state guarded by the mutex.
 */
#include "notify/notifier.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/result.h"
#include "core/text.h"
#include "logging/log.h"
#include "store/store.h"

namespace vantore {

namespace {

constexpr std::string_view LOG_TARGET = "vantore_lib::notify";

// The entry of one category in merged preferences, or null when there is none.
const json* category_entry(const json& prefs, std::string_view category)
{
    auto cats = prefs.find("categories");
    if (cats == prefs.end() || !cats->is_object()) {
        return nullptr;
    }
    auto it = cats->find(category);
    if (it == cats->end() || !it->is_object()) {
        return nullptr;
    }
    return &*it;
}

// Only an exact JSON boolean counts; anything else gives `fallback`.
bool flag(const json* entry, const char* name, bool fallback)
{
    if (entry == nullptr) {
        return fallback;
    }
    auto it = entry->find(name);
    if (it == entry->end() || !it->is_boolean()) {
        return fallback;
    }
    return it->get<bool>();
}

void append_replacement(std::string& out)
{
    out.append("\xEF\xBF\xBD");
}

}  // namespace

// Copies well-formed sequences and puts U+FFFD in place of each byte that doesn't begin one.
std::string valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t min = 0;
        if ((lead & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        } else {
            append_replacement(out);
            ++i;
            continue;
        }
        // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A9, the lead gives 3 and the next byte 0x29, which makes 0xE9.
        std::uint32_t cp = lead & (0x7F >> len);
        bool good = i + len <= text.size();
        for (std::size_t j = 1; good && j < len; ++j) {
            auto cont = static_cast<unsigned char>(text[i + j]);
            if ((cont & 0xC0) != 0x80) {
                good = false;
            } else {
                cp = (cp << 6) | (cont & 0x3F);
            }
        }
        // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and
        // values above 0x10FFFF aren't valid UTF-8 either.
        if (!good || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            append_replacement(out);
            // Skips one byte and not the whole length, so a good character right after a broken
            // lead byte survives.
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

json default_notify_prefs()
{
    json categories = json::object();
    for (const auto& c : NOTIFY_CATEGORIES) {
        categories[std::string(c.id)] = {{"enabled", c.enabled}, {"toast", c.toast}, {"sound", c.sound}};
    }
    return {
        {"categories", std::move(categories)},
        {"ram_warn", 90},
        {"cpu_warn", 95},
        {"gpu_temp_warn", 85},
        {"cpu_temp_warn", 90},
        {"warn_for_s", 20},
    };
}

json merge_notify_prefs(const std::optional<json>& stored)
{
    json result = default_notify_prefs();
    if (!stored || !stored->is_object()) {
        return result;
    }
    for (const auto& [key, value] : stored->items()) {
        if (key != "categories") {
            result[key] = value;
        }
    }
    auto cats = stored->find("categories");
    if (cats != stored->end() && cats->is_object()) {
        json& merged = result["categories"];
        for (const auto& c : NOTIFY_CATEGORIES) {
            auto entry = cats->find(c.id);
            if (entry != cats->end()) {
                // A stored entry replaces the default one whole. One that holds only "enabled"
                // loses the category's default toast and sound, and notify() then falls back to
                // toast on and sound off.
                merged[std::string(c.id)] = *entry;
            }
        }
    }
    return result;
}

Notifier::Notifier(std::shared_ptr<Store> store, EventBus events, std::shared_ptr<Clock> clock)
    : m_store(std::move(store)), m_events(std::move(events)), m_clock(std::move(clock))
{
    VANTORE_ASSERT(m_store != nullptr, "the notifier needs the store");
    VANTORE_ASSERT(m_clock != nullptr, "the notifier needs a clock");
}

json Notifier::load_prefs() const
{
    return merge_notify_prefs(m_store->get_setting(NOTIFY_PREFS_KEY));
}

std::size_t Notifier::remembered_keys() const
{
    std::lock_guard lock(m_last_sent_mutex);
    return m_last_sent.size();
}

bool Notifier::pass_repeat_filter(const std::string& key, double now, double dedupe_s)
{
    std::lock_guard lock(m_last_sent_mutex);
    // Titles carry viewer names and changing values, so keys are forgotten as
    // soon as their own dedupe time is over instead of piling up for the
    // life of the program.
    std::erase_if(m_last_sent, [now](const auto& item) { return now - item.second.at >= item.second.window; });
    // What is left is still inside its own window, but this call's window decides. After a send at
    // 100 with 30 seconds, a repeat at 110 is dropped since 30 > 10; at 130 the key is gone and it
    // passes. A dropped repeat doesn't extend the window.
    auto it = m_last_sent.find(key);
    if (it != m_last_sent.end() && dedupe_s > now - it->second.at) {
        return false;
    }
    m_last_sent[key] = Sent{now, dedupe_s};
    return true;
}

void Notifier::notify(std::string_view category, std::string_view priority, std::string_view title,
                      std::string_view body, double dedupe_s)
{
    // Has to live as long as the entry below, which points into it.
    const json prefs = load_prefs();
    const json* entry = category_entry(prefs, category);
    // A category without an entry counts as enabled.
    if (!flag(entry, "enabled", true)) {
        return;
    }
    // An infinite or NaN window would never run out, and its key would stay in the table for good.
    if (!std::isfinite(dedupe_s) || dedupe_s < 0.0) {
        dedupe_s = 0.0;
    }

    // Titles and bodies often hold text from outside (viewer names, clip
    // titles, error texts); they stay plain text, only made valid UTF-8.
    std::string clean_category = valid_utf8(category);
    std::string clean_priority = valid_utf8(priority);
    std::string clean_title = valid_utf8(title);
    std::string clean_body = valid_utf8(body);

    const double now = m_clock->now();
    // The body isn't part of the key, so the same title with a new body is still a repeat.
    if (!pass_repeat_filter(clean_category + "|" + clean_title, now, dedupe_s)) {
        return;
    }

    // Stays 0 in the event when the row couldn't be stored.
    std::int64_t id = 0;
    auto added = m_store->add_notification(now, clean_category, clean_priority, clean_title, clean_body);
    if (added) {
        id = *added;
    } else {
        // The user still sees it; only the history misses it.
        log_warn(LOG_TARGET, format("Couldn't store a notification: {}", added.error().message));
    }

    // High priority overrides a switched-off toast, but not a disabled category, which has
    // returned already.
    bool toast = flag(entry, "toast", true) || clean_priority == "high";
    bool sound = flag(entry, "sound", false);

    json data = {
        {"id", id},
        {"at", now},
        {"category", std::move(clean_category)},
        {"priority", std::move(clean_priority)},
        {"title", std::move(clean_title)},
        {"body", std::move(clean_body)},
        {"toast", toast},
        {"sound", sound},
    };
    m_events.publish_at("notification", std::move(data), now);
}

}  // namespace vantore
