/*
 * Runs tables of small cases against the JSON readers and compares one line of text per case. A
 * read goes through shown() or array_size(), which turn a value, an empty optional, an absent
 * array or a refusal into a string, so values and exact error wording are checked by the same
 * comparison. The tests go from single values to fields of an object, list items, whole records,
 * look-ups that give empty values instead of errors, and last the nesting depth. The wanted error
 * texts are spelled out in full, so a change of wording in the readers shows up here.
 */
#include "core/json_read.h"

#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "testing/nested_json.h"

namespace vantore {
namespace {

using json = nlohmann::json;

// What a read gave: its value shown as text, or its refusal.
template <typename T>
std::string shown(const Result<T>& read)
{
    // The error is taken first because dereferencing a tl::expected that holds no value is
    // undefined.
    if (!read) {
        return "error: " + read.error().message;
    }
    // The branches must be `if constexpr`: std::to_string takes no std::string, so a plain `if`
    // would not compile for text. Booleans have their own branch because to_string would print
    // them as 1 and 0.
    if constexpr (std::is_same_v<T, std::string>) {
        return *read;
    } else if constexpr (std::is_same_v<T, bool>) {
        return *read ? "true" : "false";
    } else {
        // A double comes out with six decimals, so -3 reads "-3.000000". The number case therefore
        // builds its wanted text with std::to_string(-3.0) instead of spelling it out.
        return std::to_string(*read);
    }
}

// Overload resolution prefers this more specialised template for a Result of an optional. It keeps
// three outcomes apart: a refusal, a successful read that found nothing ("none"), and a value.
template <typename T>
std::string shown(const Result<std::optional<T>>& read)
{
    if (!read) {
        return "error: " + read.error().message;
    }
    if (!*read) {
        return "none";
    }
    // Wrapping the inner value in a Result again lets the first overload format it, so a value
    // reads the same whether or not it came from an optional field.
    return shown(Result<T>(**read));
}

// The size of the array a field holds, "absent", or the refusal.
std::string array_size(const JsonFields& fields, std::string_view key, bool required)
{
    // Success carries a pointer to the array, and a null pointer stands for a missing key that was
    // not required. With `required` true, the same missing key is a refusal.
    auto read = fields.array(key, "a list", required);
    if (!read) {
        return "error: " + read.error().message;
    }
    // Null is tested before the size is taken. An array that is present but empty gives "0", which
    // stays distinct from "absent".
    return *read == nullptr ? "absent" : std::to_string((*read)->size());
}

// With the expectation alone, an integer outside the range is an "invalid value": both -1 and
// 4294967296 are refused that way for a maximum of 4294967295. A float is still an "invalid type".
constexpr IntegerWords U32_AS_VALUE{"u32"};
// The `true` moves a refused integer from "invalid value" to "invalid type", as the case with -5
// shows.
constexpr IntegerWords FROM_ZERO_AS_TYPE{"a whole number from 0 up", true};
// The third text replaces the first only when an integer is too large. 9223372036854775808 is told
// about the 64-bit range, while 1.5 gets the plain "a whole number".
constexpr IntegerWords WHOLE{"a whole number", true, "a whole number within the 64-bit range"};

TEST(JsonRead, ValuesOnTheirOwn)
{
    struct Case {
        const char* name;
        // Each read is stored as a function, so it runs inside the loop, where the trace already
        // names its case.
        std::function<std::string()> read;
        std::string want;
    };
    // This is the largest unsigned 64-bit value, 2^64 - 1. It fits an unsigned read exactly and
    // lies beyond a signed one, so it serves cases of both kinds.
    const json big = json::parse("18446744073709551615");
    // 2^63 is one more than the signed maximum of 9223372036854775807, the smallest integer a
    // signed read has to refuse for its size.
    const json beyond_signed = json::parse("9223372036854775808");
    const Case cases[] = {
        {"text", [] { return shown(json_as_text(json("Scene A"))); }, "Scene A"},
        {"text from a number", [] { return shown(json_as_text(json(5))); },
         "error: invalid type: integer `5`, expected a string"},
        {"text, own expectation", [] { return shown(json_as_text(json(nullptr), "a string or null")); },
         "error: invalid type: null, expected a string or null"},
        {"boolean", [] { return shown(json_as_bool(json(false))); }, "false"},
        {"boolean from a string", [] { return shown(json_as_bool(json("true"))); },
         "error: invalid type: string \"true\", expected a boolean"},
        {"number from an integer", [] { return shown(json_as_number(json(-3))); }, std::to_string(-3.0)},
        {"number from a string", [] { return shown(json_as_number(json("1"))); },
         "error: invalid type: string \"1\", expected a number"},
        {"unsigned at its maximum",
         [] { return shown(json_as_unsigned(json(4294967295u), 4294967295u, U32_AS_VALUE)); }, "4294967295"},
        {"unsigned above its maximum",
         [] { return shown(json_as_unsigned(json(4294967296u), 4294967295u, U32_AS_VALUE)); },
         "error: invalid value: integer `4294967296`, expected u32"},
        {"unsigned given a negative", [] { return shown(json_as_unsigned(json(-1), 4294967295u, U32_AS_VALUE)); },
         "error: invalid value: integer `-1`, expected u32"},
        {"unsigned given a whole float", [] { return shown(json_as_unsigned(json(3.0), 4294967295u, U32_AS_VALUE)); },
         "error: invalid type: floating point `3`, expected u32"},
        {"unsigned, a negative refused as a type",
         [] { return shown(json_as_unsigned(json(-5), UINT64_MAX, FROM_ZERO_AS_TYPE)); },
         "error: invalid type: integer `-5`, expected a whole number from 0 up"},
        {"unsigned, the 64-bit maximum", [&] { return shown(json_as_unsigned(big, UINT64_MAX, FROM_ZERO_AS_TYPE)); },
         "18446744073709551615"},
        {"signed, negative", [] { return shown(json_as_signed(json(-7), WHOLE)); }, "-7"},
        {"signed, its maximum",
         [] { return shown(json_as_signed(json(std::numeric_limits<std::int64_t>::max()), WHOLE)); },
         "9223372036854775807"},
        {"signed, one beyond its maximum, own wording", [&] { return shown(json_as_signed(beyond_signed, WHOLE)); },
         "error: invalid type: integer `9223372036854775808`, expected a whole number within the 64-bit range"},
        {"signed, beyond its maximum as a value",
         [&] { return shown(json_as_signed(big, IntegerWords{"a 64-bit signed integer"})); },
         "error: invalid value: integer `18446744073709551615`, expected a 64-bit signed integer"},
        {"signed given a float", [] { return shown(json_as_signed(json(1.5), WHOLE)); },
         "error: invalid type: floating point `1.5`, expected a whole number"},
    };
    for (const auto& c : cases) {
        // The assertion below is shared by the whole table, so without this trace a failure would
        // not say which case it came from.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(), c.want);
    }
}

TEST(JsonRead, FieldsNameTheirKeyAndRecordAsAsked)
{
    // The values are mostly of the wrong type for the reads below: a number under "name", strings
    // under "sort" and "list", a null under "none". Keys such as "id", "icon" and "delay" are left
    // out on purpose, since the missing-key cases and the fallbacks depend on their absence.
    const json object = {{"name", 5}, {"on", true}, {"none", nullptr}, {"sort", "2"}, {"list", "x"}};
    struct Case {
        const char* name;
        // These decide how much a refusal says about its place. For the number under "name",
        // {false} ends at "expected a string", {} adds "for `name`", and {true, "a Profile"} adds
        // "for `name` in a Profile". A missing field names its key even with {false}.
        FieldWords words;
        std::function<std::string(const JsonFields&)> read;
        std::string want;
    };
    const Case cases[] = {
        {"missing, bare",
         {false},
         [](const JsonFields& f) { return shown(f.text("id")); },
         "error: missing field `id`"},
        {"missing, in a record",
         {true, "an App"},
         [](const JsonFields& f) { return shown(f.text("id")); },
         "error: missing field `id` in an App"},
        {"wrong type, bare",
         {false},
         [](const JsonFields& f) { return shown(f.text("name")); },
         "error: invalid type: integer `5`, expected a string"},
        {"wrong type, by key",
         {},
         [](const JsonFields& f) { return shown(f.text("name")); },
         "error: invalid type: integer `5`, expected a string for `name`"},
        {"wrong type, in a record",
         {true, "a Profile"},
         [](const JsonFields& f) { return shown(f.text("name")); },
         "error: invalid type: integer `5`, expected a string for `name` in a Profile"},
        {"text fallback", {}, [](const JsonFields& f) { return shown(f.text_or("icon", "x")); }, "x"},
        {"text fallback is only for a missing key",
         {},
         [](const JsonFields& f) { return shown(f.text_or("none", "x")); },
         "error: invalid type: null, expected a string for `none`"},
        {"optional text, null", {}, [](const JsonFields& f) { return shown(f.opt_text("none")); }, "none"},
        {"optional text, own expectation",
         {true, "an App"},
         [](const JsonFields& f) { return shown(f.opt_text("name", "a string or null")); },
         "error: invalid type: integer `5`, expected a string or null for `name` in an App"},
        {"flag", {}, [](const JsonFields& f) { return shown(f.flag("on")); }, "true"},
        {"flag fallback", {}, [](const JsonFields& f) { return shown(f.flag_or("off", true)); }, "true"},
        {"optional flag, wrong type",
         {},
         [](const JsonFields& f) { return shown(f.opt_flag("name")); },
         "error: invalid type: integer `5`, expected a boolean for `name`"},
        {"optional number, missing", {}, [](const JsonFields& f) { return shown(f.opt_number("volume")); }, "none"},
        {"unsigned fallback",
         {},
         [](const JsonFields& f) { return shown(f.unsigned_or("delay", 1500, FROM_ZERO_AS_TYPE)); },
         "1500"},
        {"signed, wrong type in a record",
         {true, "a Profile"},
         [](const JsonFields& f) { return shown(f.signed_or("sort", 0, WHOLE)); },
         "error: invalid type: string \"2\", expected a whole number for `sort` in a Profile"},
        {"array, missing and required",
         {},
         [](const JsonFields& f) { return array_size(f, "actions", true); },
         "error: missing field `actions`"},
        {"array, missing and not required",
         {},
         [](const JsonFields& f) { return array_size(f, "actions", false); },
         "absent"},
        {"array, null is no array",
         {},
         [](const JsonFields& f) { return array_size(f, "none", false); },
         "error: invalid type: null, expected a list for `none`"},
        {"array, of another type",
         {true, "an App"},
         [](const JsonFields& f) { return array_size(f, "list", false); },
         "error: invalid type: string \"x\", expected a list for `list` in an App"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields are wrapped anew for each case because the words differ, while the object
        // stays the same.
        EXPECT_EQ(c.read(JsonFields(object, c.words)), c.want);
    }
}

// An item's refusal passes through list() unchanged. Although these fields name their key and
// record, the message does not gain "for `args` in an App".
TEST(JsonRead, ListItemsKeepTheirOwnRefusals)
{
    // The first item is good and the second is not, so the error has to come from an item after a
    // successful one.
    const json object = {{"args", json::array({"-a", 2})}};
    JsonFields fields(object, {true, "an App"});
    auto read = fields.list<std::string>("args", "a list of strings", false,
                                         [](const json& item) { return json_as_text(item, "text"); });
    // This has to stop the test on failure, because the next line reads error(), which a
    // successful result does not have.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "invalid type: integer `2`, expected text");

    const json good = {{"args", json::array({"-a", "-b"})}};
    auto both =
        JsonFields(good).list<std::string>("args", "a list", true, [](const json& v) { return json_as_text(v); });
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, (std::vector<std::string>{"-a", "-b"}));
}

TEST(JsonRead, RecordsComeAsObjectsOrAsArraysOfTheirFields)
{
    // The order matters: an array's elements are matched to these names by position, so ["a", "A",
    // true] becomes id "a", name "A" and enabled true.
    static constexpr std::string_view FIELDS[] = {"id", "name", "enabled"};
    struct Case {
        const char* name;
        json value;
        // After the name come the shortest array length let through and whether a length refusal
        // states the count. {"a Thing"} refuses two elements out of three, while {"struct Thing",
        // 2, true} takes those two and leaves "enabled" out, but refuses one element with "invalid
        // length 1".
        RecordForm form;
        std::string want;  // the object read, or the refusal
    };
    const Case cases[] = {
        {"object as it came", json{{"id", "a"}, {"other", 1}}, {"a Thing"}, R"({"id":"a","other":1})"},
        {"array of all fields", json::array({"a", "A", true}), {"a Thing"}, R"({"enabled":true,"id":"a","name":"A"})"},
        {"array short of a field", json::array({"a", "A"}), {"a Thing"}, "invalid type: array, expected a Thing"},
        {"array leaving out the optional last",
         json::array({"a", "A"}),
         {"struct Thing", 2, true},
         R"({"id":"a","name":"A"})"},
        {"array too short, length sentence",
         json::array({"a"}),
         {"struct Thing", 2, true},
         "invalid length 1, expected struct Thing with 3 elements"},
        {"array too long, length sentence",
         json::array({"a", "A", true, 4}),
         {"struct Thing", 0, true},
         "invalid length 4, expected struct Thing with 3 elements"},
        {"neither", json("a"), {"struct Thing", 0, true}, "invalid type: string \"a\", expected struct Thing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = json_record_object(c.value, c.form, FIELDS);
        // dump() writes the keys in alphabetical order, because nlohmann::json keeps objects
        // sorted. That is why "enabled" comes first in the wanted text although it is the last
        // field.
        EXPECT_EQ(read ? read->get().dump() : read.error().message, c.want);
    }
}

TEST(JsonRead, LenientLookUpsGiveEmptyValuesForWhatIsMissingOrOfAnotherType)
{
    const json message = {{"eventType", "SceneChanged"}, {"active", true}, {"count", 3}};
    EXPECT_EQ(json_text(message, "eventType"), "SceneChanged");
    // The number 3 is not converted to "3": a value of another type counts as missing.
    EXPECT_EQ(json_text(message, "count"), "");
    // The holder itself may be of the wrong type too. An array has no keys, so the look-up gives
    // empty text instead of throwing.
    EXPECT_EQ(json_text(json::array({1}), "eventType"), "");
    EXPECT_TRUE(json_bool(message, "active"));
    EXPECT_FALSE(json_bool(message, "eventType"));
    EXPECT_EQ(json_member(message, "count"), json(3));
    // An absent key yields a JSON null, so a caller cannot tell it from a key whose value is null.
    EXPECT_TRUE(json_member(message, "absent").is_null());
    EXPECT_TRUE(json_member(json("text"), "count").is_null());
    // json_find reports a miss by a null pointer, unlike json_member, so its result must be tested
    // before use.
    EXPECT_EQ(json_find(json(nullptr), "x"), nullptr);
}

TEST(JsonDepth, TextAndValueCountTheSameLevels)
{
    using testing::nested_json;
    struct Case {
        std::string text;
        std::size_t depth;
    };
    // Depth counts open arrays and objects at the deepest point, so a bare scalar is 0 and "[]" is
    // 1. Brackets inside strings do not count, even after an escaped quote: the case with "a", "b"
    // and "c" has the outer object, the array and the inner object, which makes 3. In the last
    // case the outer array, 100,000 levels and the innermost "{}" add up to 100,002.
    const Case cases[] = {
        {"1", 0},
        {"\"[[{\"", 0},
        {"[]", 1},
        {"{}", 1},
        {"[1,2,[3]]", 2},
        {R"({"a":"[[[{{\"[[","b":[1,{"c":"]]]"}]})", 3},
        {R"([[[1]],[[[[2]]]],{"x":[{}]}])", 5},
        {nested_json(MAX_JSON_DEPTH, false), MAX_JSON_DEPTH},
        {nested_json(MAX_JSON_DEPTH + 1, true), MAX_JSON_DEPTH + 1},
        // Far deeper than any stack could copy or write.
        {nested_json(100'000, false), 100'000},
        {nested_json(100'000, true), 100'000},
        {"[" + nested_json(3, true) + "," + nested_json(100'000, false, "{}") + "]", 100'002},
    };
    for (const auto& c : cases) {
        // Only the first 60 characters go into the trace, since some of these texts are 100,000
        // levels deep.
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(json_nesting_depth(c.text), c.depth);
        // The value is built straight from the parser and not copied, because copying a JSON value
        // recurses once per level.
        auto value = json::parse(c.text);
        EXPECT_EQ(json_value_depth(value), c.depth);
    }
}

}  // namespace
}  // namespace vantore
