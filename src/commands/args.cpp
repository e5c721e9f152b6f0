/*
 * Turns one argument of a command from the page's JSON payload into a typed value, and later hands
 * it to the command body under that same type. decode_argument settles bytes payloads, missing
 * keys, bad UTF-8 in free-form JSON and nulls, then read_present picks the reader for the declared
 * type. The result goes into an Args slot through set, and the named getters read it back by
 * position. Both halves must agree on the stored type: a new ArgType needs its expected text, its
 * optional flag, a decoding case and a getter for the same variant alternative.
 */
#include "commands/args.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "core/json_read.h"
#include "core/text.h"
#include "core/utf8.h"

namespace vantore {

namespace {

std::string_view expected_text(ArgType type)
{
    switch (type) {
    case ArgType::Text:
    case ArgType::OptText:
        return "a string";
    case ArgType::YesNo:
    case ArgType::OptYesNo:
        return "a boolean";
    case ArgType::U16:
        return "an integer from 0 to 65535";
    case ArgType::OptU32:
        return "an integer from 0 to 4294967295";
    case ArgType::OptI64:
        return "a 64-bit signed integer";
    case ArgType::Size:
        return "a non-negative integer";
    case ArgType::OptF32:
        return "a number";
    case ArgType::Json:
    case ArgType::OptJson:
    case ArgType::Record:
        return "any value";
    }
    return "any value";
}

// Decides what a missing key or a null means: none for the types listed here, a refusal or a
// further read for the rest. An optional type left out of this list would be refused when its key
// is absent.
bool is_optional(ArgType type)
{
    return type == ArgType::OptText || type == ArgType::OptYesNo || type == ArgType::OptU32 ||
           type == ArgType::OptI64 || type == ArgType::OptF32 || type == ArgType::OptJson;
}

// Every refusal of an argument names it in `field`, for the page to mark.
tl::unexpected<Error> invalid(std::string_view command, std::string_view key, std::string_view detail)
{
    return fail(
        Error::coded(std::string(ARGS_INVALID), format("invalid args `{}` for command `{}`: {}", key, command, detail))
            .on_field(std::string(key)));
}

// Every key and string of `value` is valid UTF-8; walked without recursion.
bool valid_utf8_throughout(const json& value)
{
    // Nesting depth comes from the page, so pending values sit on the heap instead of the call
    // stack. The pointers stay valid because the document isn't changed during the walk.
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            if (!utf8_valid(v->get_ref<const std::string&>())) {
                return false;
            }
        } else if (v->is_object()) {
            // Keys are not JSON values of their own and would never come off the list, so they are
            // checked here. For {"a": ["b"]} the key a is checked now, and b once its array has
            // been taken off.
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (!utf8_valid(it.key())) {
                    return false;
                }
                todo.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (const auto& item : *v) {
                todo.push_back(&item);
            }
        }
    }
    return true;
}

constexpr std::string_view NOT_UTF8 = "the text isn't valid UTF-8";

// What a reader gave, as the argument's value of type T, or its refusal
// after "invalid args …".
template <typename T, typename R>
Result<ArgValue> decoded(std::string_view command, const ArgSpec& spec, Result<R> read)
{
    // Only the reader's message is kept; the refusal gets its code and field from invalid.
    if (!read) {
        return invalid(command, spec.key, read.error().message);
    }
    // T is named explicitly because several alternatives of the variant are numeric. The getters
    // match the exact type, so the alternative must not be left to conversion rules.
    return ArgValue(std::in_place_type<T>, static_cast<T>(std::move(*read)));
}

// An integer within [0, max]; floats are not integers, whatever their value.
template <typename T>
Result<ArgValue> decode_unsigned(std::string_view command, const ArgSpec& spec, const json& value)
{
    // The bound is T's own maximum, so the narrowing cast in decoded loses nothing: for U16, 65535
    // fits and 65536 is refused.
    return decoded<T>(command, spec,
                      json_as_unsigned(value, std::numeric_limits<T>::max(), IntegerWords{expected_text(spec.type)}));
}

// 1e39 gives plus infinity and -1e300 minus infinity, while 0.4 is just rounded to the nearest
// float. A NaN fails both comparisons and stays NaN.
float saturated_f32(double value)
{
    constexpr double MAX = std::numeric_limits<float>::max();
    if (value > MAX) {
        return std::numeric_limits<float>::infinity();
    }
    if (value < -MAX) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

Result<ArgValue> read_present(std::string_view command, const ArgSpec& spec, const json& value)
{
    std::string_view expected = expected_text(spec.type);
    switch (spec.type) {
    case ArgType::Text:
    case ArgType::OptText: {
        auto text = json_as_text(value, expected);
        // A failed read skips this check and is reported by decoded below.
        if (text && !utf8_valid(*text)) {
            return invalid(command, spec.key, NOT_UTF8);
        }
        return decoded<std::string>(command, spec, std::move(text));
    }
    case ArgType::YesNo:
    case ArgType::OptYesNo:
        return decoded<bool>(command, spec, json_as_bool(value, expected));
    case ArgType::U16:
        return decode_unsigned<std::uint16_t>(command, spec, value);
    case ArgType::OptU32:
        return decode_unsigned<std::uint32_t>(command, spec, value);
    case ArgType::Size:
        return decode_unsigned<std::uint64_t>(command, spec, value);
    case ArgType::OptI64:
        return decoded<std::int64_t>(command, spec, json_as_signed(value, IntegerWords{expected}));
    case ArgType::OptF32:
        // A number beyond float's range becomes an infinity of its sign (a
        // plain conversion would be undefined), which the setters clamp.
        return decoded<float>(command, spec, json_as_number(value, expected).map(saturated_f32));
    case ArgType::Json:
    case ArgType::OptJson:
        return ArgValue(std::in_place_type<json>, value);
    case ArgType::Record:
        // Without a reader the record is stored as sent, just like Json.
        if (spec.reader == nullptr) {
            return ArgValue(std::in_place_type<json>, value);
        }
        return decoded<json>(command, spec, spec.reader(value));
    }
    // Reached only if the type holds none of the listed values; it ends as a refusal.
    return decoded<json>(command, spec, Result<json>(json_wrong_type(value, expected)));
}

}  // namespace

Result<ArgValue> decode_argument(std::string_view command, const ArgSpec& spec, const Payload& payload)
{
    // Comes before the key lookup, so even an optional argument is refused here. This error
    // doesn't go through invalid and so names no field.
    if (std::holds_alternative<RawBytes>(payload)) {
        return fail(
            format("command {} expected a value for key {} but the IPC call used a bytes payload", command, spec.key));
    }
    const json& object = std::get<json>(payload);
    const json* value = json_find(object, spec.key);
    if (value == nullptr) {
        if (is_optional(spec.type)) {
            return ArgValue();
        }
        return invalid(command, spec.key, format("command {} missing required key {}", command, spec.key));
    }
    // Runs before a record's reader sees the value. Text arguments get the same check in
    // read_present, once they are known to be strings.
    if ((spec.type == ArgType::Json || spec.type == ArgType::OptJson || spec.type == ArgType::Record) &&
        !valid_utf8_throughout(*value)) {
        return invalid(command, spec.key, NOT_UTF8);
    }
    if (value->is_null()) {
        if (is_optional(spec.type)) {
            return ArgValue();
        }
        // Stores a JSON null, which is distinct from the empty monostate of an argument not given.
        // A record with a reader falls through, so its reader decides about null.
        if (spec.type == ArgType::Json || (spec.type == ArgType::Record && spec.reader == nullptr)) {
            return ArgValue(std::in_place_type<json>, nullptr);
        }
    }
    return read_present(command, spec, *value);
}

void Args::set(std::size_t index, ArgValue value)
{
    VANTORE_ASSERT(index < MAX_ARGS, "argument position beyond the table's limit");
    m_values[index] = std::move(value);
}

// The match is exact, with no conversion between number types. The reference points into the slot
// and lasts until that position is set again or the Args object is gone.
template <typename T>
const T& Args::get(std::size_t index) const
{
    VANTORE_ASSERT(index < MAX_ARGS, "argument position beyond the table's limit");
    const T* value = std::get_if<T>(&m_values[index]);
    VANTORE_ASSERT(value != nullptr, "a command body read an argument as another type than its table gives");
    return *value;
}

template <typename T>
std::optional<T> Args::get_optional(std::size_t index) const
{
    VANTORE_ASSERT(index < MAX_ARGS, "argument position beyond the table's limit");
    // A slot that was never set also holds monostate, so it reads as none here, whereas get would
    // trip its assertion.
    if (std::holds_alternative<std::monostate>(m_values[index])) {
        return std::nullopt;
    }
    return get<T>(index);
}

const std::string& Args::text(std::size_t index) const
{
    return get<std::string>(index);
}
std::optional<std::string> Args::opt_text(std::size_t index) const
{
    return get_optional<std::string>(index);
}
bool Args::yes_no(std::size_t index) const
{
    return get<bool>(index);
}
std::optional<bool> Args::opt_yes_no(std::size_t index) const
{
    return get_optional<bool>(index);
}
std::uint16_t Args::u16(std::size_t index) const
{
    return get<std::uint16_t>(index);
}
std::optional<std::uint32_t> Args::opt_u32(std::size_t index) const
{
    return get_optional<std::uint32_t>(index);
}
std::optional<std::int64_t> Args::opt_i64(std::size_t index) const
{
    return get_optional<std::int64_t>(index);
}
std::uint64_t Args::size(std::size_t index) const
{
    return get<std::uint64_t>(index);
}
std::optional<float> Args::opt_f32(std::size_t index) const
{
    return get_optional<float>(index);
}
const json& Args::value(std::size_t index) const
{
    return get<json>(index);
}
// A missing key and an explicit null both come back as none, so the body can't tell them apart.
std::optional<json> Args::opt_json(std::size_t index) const
{
    return get_optional<json>(index);
}

}  // namespace vantore
