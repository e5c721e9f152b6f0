/*
 * Measures how deeply JSON nests and reads typed values from it, checking a value's type before
 * converting it. JsonFields finds a key, hands the value to a json_as_ reader and lets in_field
 * add the field's name to a refusal. Records that come as arrays are first rebuilt as objects by
 * json_record_object, so the same field readers serve both forms. Found values are pointers into
 * the caller's JSON, which must stay alive and unchanged while they are used.
 */
#include "core/json_read.h"

#include <algorithm>
#include <limits>

#include "core/text.h"

namespace vantore {

// Follows strings and escapes but doesn't check that the text is valid JSON: either closing
// bracket ends either kind of opening one. For [[],{}] the depth goes 1, 2, 1, 2, 1, 0 and the
// result is 2.
std::size_t json_nesting_depth(std::string_view text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is passed over whatever it is, so an escaped quote
            // doesn't end the string and the second of two backslashes doesn't escape the quote
            // after it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            deepest = std::max(deepest, ++depth);
            break;
        case ']':
        case '}':
            // Depth is unsigned, so an unmatched closing bracket at 0 would wrap it to a huge
            // number.
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return deepest;
}

// Keeps its own list of values to visit in place of the call stack. For [1,[2]] the outer array is
// taken with 0 and counts as 1, then the inner one is taken with 1 and counts as 2.
std::size_t json_value_depth(const nlohmann::json& value)
{
    std::size_t deepest = 0;
    // Each value still to look at, with the depth of the array or object
    // holding it.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        // Copies the entry, because pop_back destroys it and emplace_back below may move the
        // list's storage.
        auto [next, outer] = pending.back();
        pending.pop_back();
        if (!next->is_structured()) {
            continue;
        }
        std::size_t depth = outer + 1;
        deepest = std::max(deepest, depth);
        for (const auto& item : *next) {
            // Scalars add no depth, so leaving them out keeps the list empty for a long flat
            // array.
            if (item.is_structured()) {
                pending.emplace_back(&item, depth);
            }
        }
    }
    return deepest;
}

using json = nlohmann::json;

// A key holding null gives a pointer to that null, not nullptr; the field readers rely on this to
// tell null from missing.
const json* json_find(const json& object, std::string_view key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string json_text(const json& object, std::string_view key)
{
    const json* v = json_find(object, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool json_bool(const json& object, std::string_view key)
{
    const json* v = json_find(object, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Returns a copy, so the result outlives the object; a missing key and a stored null look the same
// here.
json json_member(const json& object, std::string_view key)
{
    const json* v = json_find(object, key);
    return v != nullptr ? *v : json(nullptr);
}

tl::unexpected<Error> json_wrong_type(const json& got, std::string_view expected)
{
    return fail(format("invalid type: {}, expected {}", describe_json_value(got), expected));
}

tl::unexpected<Error> json_wrong_value(const json& got, std::string_view expected)
{
    return fail(format("invalid value: {}, expected {}", describe_json_value(got), expected));
}

namespace {

tl::unexpected<Error> out_of_range(const json& got, const IntegerWords& words)
{
    if (!words.range_is_type) {
        return json_wrong_value(got, words.expected);
    }
    return json_wrong_type(got, words.out_of_range.empty() ? words.expected : words.out_of_range);
}

}  // namespace

Result<std::string> json_as_text(const json& value, std::string_view expected)
{
    if (!value.is_string()) {
        return json_wrong_type(value, expected);
    }
    return value.get<std::string>();
}

Result<bool> json_as_bool(const json& value, std::string_view expected)
{
    if (!value.is_boolean()) {
        return json_wrong_type(value, expected);
    }
    return value.get<bool>();
}

// Integers are accepted too: 5 reads as 5.0, and those beyond 2^53 may be rounded to the nearest
// double.
Result<double> json_as_number(const json& value, std::string_view expected)
{
    if (!value.is_number()) {
        return json_wrong_type(value, expected);
    }
    return value.get<double>();
}

Result<std::uint64_t> json_as_unsigned(const json& value, std::uint64_t max, const IntegerWords& words)
{
    // Must come before the is_number_integer test, which is also true for unsigned values: read as
    // signed, 2^64-1 would turn into -1.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > max) {
            return out_of_range(value, words);
        }
        return n;
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        // The sign is tested before the cast, since -1 would become 2^64-1 and pass when max is
        // the full range. Values from 0 up can also arrive here when the JSON was built from a
        // signed C++ integer.
        if (n < 0 || static_cast<std::uint64_t>(n) > max) {
            return out_of_range(value, words);
        }
        return static_cast<std::uint64_t>(n);
    }
    return json_wrong_type(value, words.expected);
}

Result<std::int64_t> json_as_signed(const json& value, const IntegerWords& words)
{
    // Whole numbers from 0 up are stored unsigned, so those beyond the signed
    // range must be refused before reading any as signed.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return out_of_range(value, words);
        }
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return json_wrong_type(value, words.expected);
}

Result<JsonRecord> json_record_object(const json& value, const RecordForm& form,
                                      std::span<const std::string_view> fields)
{
    if (value.is_object()) {
        return JsonRecord(&value);
    }
    if (value.is_array()) {
        // With 8 fields and a least_fields of 6, arrays of 6 to 8 items pass; with 0, just those
        // of 8.
        std::size_t least = form.least_fields == 0 ? fields.size() : form.least_fields;
        if (value.size() >= least && value.size() <= fields.size()) {
            json object = json::object();
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Items are matched to names by position, so the order of fields is part of the
                // format. Names past the array's end stay missing, while a null item becomes a key
                // holding null, which text_or refuses instead of using its fallback.
                object[std::string(fields[i])] = value[i];
            }
            return JsonRecord(std::move(object));
        }
        // Without this wording, a wrong length falls through to the type refusal below.
        if (form.length_sentence) {
            return fail(
                format("invalid length {}, expected {} with {} elements", value.size(), form.name, fields.size()));
        }
    }
    return json_wrong_type(value, form.name);
}

Result<JsonRecord> json_record_object(const json& value, const RecordForm& form,
                                      std::initializer_list<std::string_view> fields)
{
    // The span only borrows the list's array, which lasts until the call ends; that is enough, as
    // the names are copied into the built object.
    return json_record_object(value, form, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// Names the key even when m_words.key is off, since the sentence would say nothing without it.
tl::unexpected<Error> JsonFields::missing(std::string_view key) const
{
    if (m_words.record.empty()) {
        return fail(format("missing field `{}`", key));
    }
    return fail(format("missing field `{}` in {}", key, m_words.record));
}

tl::unexpected<Error> JsonFields::wrong(std::string_view key, const json& got, std::string_view expected) const
{
    // Takes the plain Error out of its wrapper so that placed can extend the message and wrap it
    // again.
    return placed(key, json_wrong_type(got, expected).value());
}

// For key "sort" and record "a Profile", adds " for `sort` in a Profile" to the message. With
// m_words.key off the message is unchanged, and the record isn't named either.
tl::unexpected<Error> JsonFields::placed(std::string_view key, Error error) const
{
    if (m_words.key) {
        error.message += format(" for `{}`", key);
        if (!m_words.record.empty()) {
            error.message += format(" in {}", m_words.record);
        }
    }
    return fail(std::move(error));
}

Result<std::string> JsonFields::text(std::string_view key) const
{
    const json* v = find(key);
    if (v == nullptr) {
        return missing(key);
    }
    return in_field(key, json_as_text(*v));
}

Result<std::string> JsonFields::text_or(std::string_view key, std::string fallback) const
{
    // The fallback stands in for a missing key only; null or another type goes on to text and is
    // refused.
    if (find(key) == nullptr) {
        return fallback;
    }
    return text(key);
}

Result<std::optional<std::string>> JsonFields::opt_text(std::string_view key, std::string_view expected) const
{
    const json* v = find(key);
    // Null is handled before the reader, which would refuse it as a wrong type.
    if (v == nullptr || v->is_null()) {
        return std::optional<std::string>();
    }
    TRY_ASSIGN(auto read, in_field(key, json_as_text(*v, expected)));
    return std::optional<std::string>(std::move(read));
}

Result<bool> JsonFields::flag(std::string_view key) const
{
    const json* v = find(key);
    if (v == nullptr) {
        return missing(key);
    }
    return in_field(key, json_as_bool(*v));
}

Result<bool> JsonFields::flag_or(std::string_view key, bool fallback) const
{
    if (find(key) == nullptr) {
        return fallback;
    }
    return flag(key);
}

Result<std::optional<bool>> JsonFields::opt_flag(std::string_view key) const
{
    const json* v = find(key);
    if (v == nullptr || v->is_null()) {
        return std::optional<bool>();
    }
    // The key is known to be there, so flag can only refuse it for its type.
    TRY_ASSIGN(bool read, flag(key));
    return std::optional<bool>(read);
}

Result<std::optional<double>> JsonFields::opt_number(std::string_view key) const
{
    const json* v = find(key);
    if (v == nullptr || v->is_null()) {
        return std::optional<double>();
    }
    TRY_ASSIGN(double read, in_field(key, json_as_number(*v)));
    return std::optional<double>(read);
}

Result<std::uint64_t> JsonFields::unsigned_or(std::string_view key, std::uint64_t fallback, const IntegerWords& words,
                                              std::uint64_t max) const
{
    const json* v = find(key);
    if (v == nullptr) {
        // The fallback is returned as given, without a check against max.
        return fallback;
    }
    return in_field(key, json_as_unsigned(*v, max, words));
}

Result<std::int64_t> JsonFields::signed_or(std::string_view key, std::int64_t fallback, const IntegerWords& words) const
{
    const json* v = find(key);
    if (v == nullptr) {
        return fallback;
    }
    return in_field(key, json_as_signed(*v, words));
}

// Has three outcomes: a refusal, a null pointer, or a pointer to the array inside the object read.
Result<const json*> JsonFields::array(std::string_view key, std::string_view expected, bool required) const
{
    const json* v = find(key);
    if (v == nullptr) {
        if (required) {
            return missing(key);
        }
        // This is a success holding a null pointer, so callers must test the pointer as well as
        // the result; list turns it into an empty vector.
        return static_cast<const json*>(nullptr);
    }
    if (!v->is_array()) {
        return wrong(key, *v, expected);
    }
    return v;
}

}  // namespace vantore
