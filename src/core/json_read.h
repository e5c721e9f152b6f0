#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

// Typed readers of JSON: one value on its own (the command arguments, a
// record's array form), the fields of an object (the stored records and the
// records the pages send), and the lenient look-ups of a peer's messages.
//
// Refusals are the sentences the pages and the log show:
//   "missing field `key`"
//   "invalid type: <what came>, expected <what>"
//   "invalid value: <what came>, expected <what>"
// where <what came> is `describe_json_value` ("integer `5`", "string \"x\"").
// A field's refusal may go on to name the field and its record, as each
// reader's `FieldWords` says ("… for `sort` in a Profile").

namespace vantore {

// The deepest nesting of arrays and objects that JSON the program reads may
// have: a page's message (its own object included), a command's arguments
// and every stored value. Deeper values are refused before they are read:
// copying, converting or writing them would need a stack as deep as they are.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// How deep arrays and objects nest in JSON text (strings skipped); counts
// without building anything, so any length of text is safe.
std::size_t json_nesting_depth(std::string_view text);

// How deep arrays and objects nest in a value, counted as in its text (a
// scalar is 0, `[]` and `[1]` are 1); walks without recursion, so a value of
// any depth is safe.
std::size_t json_value_depth(const nlohmann::json& value);

// The value at `key` of an object; none when `object` is no object or has no
// such key.
const nlohmann::json* json_find(const nlohmann::json& object, std::string_view key);

// Lenient look-ups for peers' messages: the string, the boolean or the value
// at `key`, or empty text, false and null when it is missing or of another
// type.
std::string json_text(const nlohmann::json& object, std::string_view key);
bool json_bool(const nlohmann::json& object, std::string_view key);
nlohmann::json json_member(const nlohmann::json& object, std::string_view key);

tl::unexpected<Error> json_wrong_type(const nlohmann::json& got, std::string_view expected);
tl::unexpected<Error> json_wrong_value(const nlohmann::json& got, std::string_view expected);

// How an integer reader words its refusals. A number that isn't a whole
// number is refused as "invalid type … expected <expected>"; a whole number
// outside the range as "invalid value … expected <expected>", or as "invalid
// type" when `range_is_type`, then expecting `out_of_range` if given.
struct IntegerWords {
    std::string_view expected;
    bool range_is_type = false;
    std::string_view out_of_range = {};
};

// One value on its own. Floats are never whole numbers, whatever their value.
Result<std::string> json_as_text(const nlohmann::json& value, std::string_view expected = "a string");
Result<bool> json_as_bool(const nlohmann::json& value, std::string_view expected = "a boolean");
Result<double> json_as_number(const nlohmann::json& value, std::string_view expected = "a number");
Result<std::uint64_t> json_as_unsigned(const nlohmann::json& value, std::uint64_t max, const IntegerWords& words);
Result<std::int64_t> json_as_signed(const nlohmann::json& value, const IntegerWords& words);

// The shape of a record that may come as an object of its fields or as an
// array of them in order.
struct RecordForm {
    std::string_view name;  // what a refusal expects: "a Profile", "struct Destination"
    std::size_t least_fields = 0;  // an array may leave out the fields after this many; 0: it gives all
    // An array of another length is refused as "invalid length 3, expected
    // <name> with 8 elements" rather than "invalid type: array, expected <name>".
    bool length_sentence = false;
};

// A record's fields as one object: the value it was read from when that is
// an object (never copied: the value must outlive the record), or the object
// built from the array form.
class JsonRecord {
public:
    explicit JsonRecord(const nlohmann::json* view) : m_view(view) {}
    explicit JsonRecord(nlohmann::json built) : m_built(std::move(built)) {}

    const nlohmann::json& get() const { return m_view != nullptr ? *m_view : m_built; }

private:
    const nlohmann::json* m_view = nullptr;
    nlohmann::json m_built;
};

// The record as an object of its fields: an object as it came (unknown keys
// kept), an array as the object of the fields it gives. Anything else is
// refused as "invalid type: <what came>, expected <name>".
Result<JsonRecord> json_record_object(const nlohmann::json& value, const RecordForm& form,
                                      std::span<const std::string_view> fields);
Result<JsonRecord> json_record_object(const nlohmann::json& value, const RecordForm& form,
                                      std::initializer_list<std::string_view> fields);

// How refusals of an object's fields name the field.
struct FieldWords {
    bool key = true;  // "… for `key`"
    std::string_view record = {};  // "… in an App" (also after "missing field `key`"); empty: nothing
};

// Reads the fields of one object (keys it doesn't ask for are ignored). A
// reader ending in `_or` gives its fallback for a missing key; `opt_` gives
// none for a missing key or null; the others refuse a missing key.
class JsonFields {
public:
    JsonFields(const nlohmann::json& object, FieldWords words = {}) : m_object(object), m_words(words) {}

    const nlohmann::json* find(std::string_view key) const { return json_find(m_object, key); }

    tl::unexpected<Error> missing(std::string_view key) const;
    tl::unexpected<Error> wrong(std::string_view key, const nlohmann::json& got, std::string_view expected) const;

    Result<std::string> text(std::string_view key) const;
    Result<std::string> text_or(std::string_view key, std::string fallback) const;
    Result<std::optional<std::string>> opt_text(std::string_view key, std::string_view expected = "a string") const;

    Result<bool> flag(std::string_view key) const;
    Result<bool> flag_or(std::string_view key, bool fallback) const;
    Result<std::optional<bool>> opt_flag(std::string_view key) const;

    Result<std::optional<double>> opt_number(std::string_view key) const;

    Result<std::uint64_t> unsigned_or(std::string_view key, std::uint64_t fallback, const IntegerWords& words,
                                      std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
    Result<std::int64_t> signed_or(std::string_view key, std::int64_t fallback, const IntegerWords& words) const;

    // The array at `key`; none when it is missing and not `required`. Null
    // is no array.
    Result<const nlohmann::json*> array(std::string_view key, std::string_view expected, bool required) const;

    // Each item of the array at `key`, read by `read_one`, whose refusals
    // stand as they are; empty when the key is missing and not `required`.
    template <typename T, typename F>
    Result<std::vector<T>> list(std::string_view key, std::string_view expected, bool required, F read_one) const
    {
        TRY_ASSIGN(const nlohmann::json* items, array(key, expected, required));
        std::vector<T> out;
        if (items == nullptr) {
            return out;
        }
        out.reserve(items->size());
        for (const auto& item : *items) {
            TRY_ASSIGN(T one, read_one(item));
            out.push_back(std::move(one));
        }
        return out;
    }

private:
    // A value reader's refusal, naming the field as the words say.
    tl::unexpected<Error> placed(std::string_view key, Error error) const;
    template <typename T>
    Result<T> in_field(std::string_view key, Result<T> read) const
    {
        if (!read) {
            return placed(key, std::move(read).error());
        }
        return read;
    }

    const nlohmann::json& m_object;
    FieldWords m_words;
};

}  // namespace vantore
