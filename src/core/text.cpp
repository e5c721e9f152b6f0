/*
 * Formats values into text templates and classifies Unicode characters for trimming and for
 * spotting blank names. The format template passes its arguments as tagged FormatArg values to
 * format_impl, which fills placeholders from left to right and leaves floating-point values to
 * format_number. The character tests build on each other: is_unicode_space narrows
 * is_unicode_space_or_control, and blank_name joins the latter with is_invisible. Text is decoded
 * one code point at a time by utf8_next_lenient, which moves the index it is given.
 */
#include "core/text.h"

#include "core/utf8.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vantore::detail {

std::string format_number(double value, int precision)
{
    char buf[64];
    if (precision >= 0) {
        // A precision of 0 or more fixes the number of decimals, so 87.6 with precision 0 gives
        // "88".
        std::snprintf(buf, sizeof buf, "%.*f", precision, value);
    } else if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        // Whole numbers below 1e15 are written in full without an exponent or a decimal point:
        // 30.0 gives "30".
        std::snprintf(buf, sizeof buf, "%.0f", value);
    } else {
        // 17 significant digits are enough to read any double back exactly, so this is the
        // fallback when no shorter form does. NaN also ends up here, since it never compares equal
        // to itself in the loop.
        std::snprintf(buf, sizeof buf, "%.17g", value);
        // Prefer the shortest text that reads back as the same value.
        for (int p = 1; p < 17; ++p) {
            char shorter[64];
            std::snprintf(shorter, sizeof shorter, "%.*g", p, value);
            if (std::strtod(shorter, nullptr) == value) {
                return shorter;
            }
        }
    }
    return buf;
}

std::string format_impl(std::string_view templ, const FormatArg* args, std::size_t count)
{
    std::string out;
    out.reserve(templ.size() + 16);
    // Index of the next unused argument. It only moves when a placeholder takes a value, so
    // escaped braces use up none.
    std::size_t next = 0;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        char c = templ[i];
        if (c == '{' && i + 1 < templ.size() && templ[i + 1] == '{') {
            out.push_back('{');
            ++i;
            continue;
        }
        if (c == '}' && i + 1 < templ.size() && templ[i + 1] == '}') {
            out.push_back('}');
            ++i;
            continue;
        }
        if (c != '{') {
            out.push_back(c);
            continue;
        }
        auto close = templ.find('}', i);
        if (close == std::string_view::npos) {
            // A "{" that is never closed isn't an error: the rest of the template is copied as it
            // stands.
            out.append(templ.substr(i));
            break;
        }
        auto spec = templ.substr(i + 1, close - i - 1);
        i = close;
        int precision = -1;
        // For "{:.1}" the spec is ":.1" and the precision becomes 1. A spec that doesn't start
        // this way is ignored and acts like "{}".
        if (spec.size() > 2 && spec.substr(0, 2) == ":.") {
            precision = std::atoi(std::string(spec.substr(2)).c_str());
        }
        // With too few arguments the placeholder vanishes: "{} and {}" with only "one" gives "one
        // and ". Surplus arguments are ignored.
        if (next >= count) {
            continue;
        }
        const FormatArg& a = args[next++];
        switch (a.kind) {
        case FormatArg::Kind::Text:
            out.append(a.text);
            break;
        case FormatArg::Kind::Boolean:
            out.append(a.b ? "true" : "false");
            break;
        case FormatArg::Kind::Signed:
            // Without a precision the integer is printed directly and keeps all its digits; only a
            // requested precision sends it through double, so 3 with "{:.1}" gives "3.0".
            out.append(precision >= 0 ? format_number(static_cast<double>(a.i), precision) : std::to_string(a.i));
            break;
        case FormatArg::Kind::Unsigned:
            out.append(precision >= 0 ? format_number(static_cast<double>(a.u), precision) : std::to_string(a.u));
            break;
        case FormatArg::Kind::Floating:
            out.append(format_number(a.d, precision));
            break;
        }
    }
    return out;
}

}  // namespace vantore::detail

namespace vantore {

bool is_unicode_space_or_control(char32_t c)
{
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
        return true;
    }
    switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_unicode_space(char32_t c)
{
    // Controls are settled here because the call below would count all of them as white space;
    // U+0001, for instance, must not be trimmed.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x85;  // of the controls, only these are white space
    }
    return c == 0xFEFF || is_unicode_space_or_control(c);
}

bool is_invisible(char32_t c)
{
    struct Span {
        char32_t first, last;
    };
    // Both ends of a span are included, so a single character has the same value twice.
    static constexpr Span SPANS[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160}, {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F}, {0x2800, 0x2800},
        {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8},
        {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& span : SPANS) {
        if (c >= span.first && c <= span.last) {
            return true;
        }
    }
    return false;
}

bool blank_name(std::string_view text)
{
    // The loop has no step of its own: decoding moves `i` past the character. Empty text skips the
    // loop and counts as blank.
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = utf8_next_lenient(text, i);
        if (!is_unicode_space_or_control(c) && !is_invisible(c)) {
            return false;
        }
    }
    return true;
}

std::string trim(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Decodes with a copy of the index, so `begin` stays in front of the first character that
        // has to be kept.
        std::size_t next = begin;
        if (!is_unicode_space(utf8_next_lenient(text, next))) {
            break;
        }
        begin = next;
    }
    // From the front to the last character that is not white space.
    std::size_t end = begin;
    // Scans forwards, since UTF-8 is decoded from the front. For " a b ", `begin` is 1 and `end`
    // moves to 2, then 4, which leaves "a b". If all is white space, both stay at the end and the
    // result is empty.
    for (std::size_t i = begin; i < text.size();) {
        bool space = is_unicode_space(utf8_next_lenient(text, i));
        if (!space) {
            end = i;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        // Bytes of multi-byte UTF-8 characters lie outside A-Z, so they pass unchanged, and the
        // result doesn't depend on the locale.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string describe_json_value(const nlohmann::json& value)
{
    using json = nlohmann::json;
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
        return format("integer `{}`", value.get<std::int64_t>());
    // Kept apart from the signed case because values above the int64 maximum fit only in the
    // unsigned type.
    case json::value_t::number_unsigned:
        return format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
        return format("floating point `{}`", value.get<double>());
    case json::value_t::string:
        // dump adds the quotes and escapes. The replace handler substitutes invalid UTF-8, where
        // the default one would throw while an error is being described.
        return format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
        return "array";
    case json::value_t::object:
        return "object";
    default:
        return "a value that isn't JSON";
    }
}

}  // namespace vantore
