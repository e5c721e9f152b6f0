#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace vantore {

namespace detail {

std::string format_number(double value, int precision);  // precision < 0: shortest form

struct FormatArg {
    enum class Kind { Text, Signed, Unsigned, Floating, Boolean } kind;
    std::string_view text;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    bool b = false;
};

template <typename T>
FormatArg make_format_arg(const T& value)
{
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        return {FormatArg::Kind::Boolean, {}, 0, 0, 0.0, value};
    } else if constexpr (std::is_floating_point_v<D>) {
        return {FormatArg::Kind::Floating, {}, 0, 0, static_cast<double>(value), false};
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        return {FormatArg::Kind::Signed, {}, static_cast<std::int64_t>(value), 0, 0.0, false};
    } else if constexpr (std::is_integral_v<D>) {
        return {FormatArg::Kind::Unsigned, {}, 0, static_cast<std::uint64_t>(value), 0.0, false};
    } else {
        return {FormatArg::Kind::Text, std::string_view(value), 0, 0, 0.0, false};
    }
}

std::string format_impl(std::string_view templ, const FormatArg* args, std::size_t count);

}  // namespace detail

// Fills the positional placeholders of a text template: "{}" takes the next
// value; "{:.N}" shows a number with N decimals. "{{" and "}}" are braces.
template <typename... Args>
std::string format(std::string_view templ, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return detail::format_impl(templ, nullptr, 0);
    } else {
        detail::FormatArg list[] = {detail::make_format_arg(args)...};
        return detail::format_impl(templ, list, sizeof...(Args));
    }
}

// Names a JSON value the way argument and record errors show what they got:
// "null", "boolean `true`", "integer `5`", "string \"x\"", "array", "object".
// Unicode white space or a control character (C0, DEL, C1).
bool is_unicode_space_or_control(char32_t c);

// Unicode white space: the ASCII spaces and line ends, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF
// (a pasted byte order mark).
bool is_unicode_space(char32_t c);

// The text without the Unicode white space around it.
std::string trim(std::string_view text);

// A character that shows nothing on its own: the default-ignorable ones
// (soft hyphen, zero-width space and joiners, direction marks, word joiner,
// variation selectors, tags, U+FEFF), the Hangul fillers (U+115F, U+1160,
// U+3164, U+FFA0) and the blank Braille cell U+2800.
bool is_invisible(char32_t c);

// Whether a name would show as nothing: empty, or only white space, control
// characters and invisible characters. Every reader that refuses an empty
// name refuses these the same way.
bool blank_name(std::string_view text);

// The text with A-Z turned into a-z; every other byte, UTF-8 included, stays.
std::string ascii_lower(std::string_view text);

std::string describe_json_value(const nlohmann::json& value);

}  // namespace vantore
