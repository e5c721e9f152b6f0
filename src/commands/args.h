#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/call.h"
#include "core/result.h"

namespace vantore {

// The code of an argument that is missing, of the wrong type or refused by
// its reader; the error's `field` is the argument's key.
inline constexpr std::string_view ARGS_INVALID = "args.invalid";

// How one argument is read from the page's JSON object. "Opt" types give none
// when the key is missing or null; the others refuse a missing key.
enum class ArgType {
    Text,  // a JSON string
    OptText,
    YesNo,  // true or false
    OptYesNo,
    U16,  // an integer 0..65535
    OptU32,  // an integer 0..4294967295
    OptI64,  // any 64-bit signed integer
    Size,  // a non-negative 64-bit integer
    OptF32,  // any number, kept in single precision
    Json,  // any value, null included
    OptJson,  // any value; null gives none
    Record,  // read by the record's own reader
};

// A record's reader: the value as the body gets it, or the reason it doesn't
// read (shown after "invalid args ...").
using RecordReader = Result<json> (*)(const json& value);

struct ArgSpec {
    std::string_view key;
    ArgType type = ArgType::Json;
    std::string_view record = {};  // the record's name, for Record
    RecordReader reader = nullptr;  // none: the value goes to the body as sent
};

// No command takes more than four arguments.
inline constexpr std::size_t MAX_ARGS = 4;

struct ArgList {
    std::array<ArgSpec, MAX_ARGS> items{};
    std::size_t count = 0;

    constexpr ArgList() = default;
    constexpr ArgList(std::initializer_list<ArgSpec> list)
    {
        for (const auto& arg : list) {
            items[count++] = arg;  // a fifth argument fails to compile in a constant table
        }
    }
    const ArgSpec* begin() const { return items.data(); }
    const ArgSpec* end() const { return items.data() + count; }
    std::size_t size() const { return count; }
};

// One decoded argument; monostate is an optional argument that was not given.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint16_t, std::uint32_t, std::int64_t,
                              std::uint64_t, float, json>;

// A command's decoded arguments, by their position in the table. Asking for a
// position with another type than the table gives it is a fault.
class Args {
public:
    void set(std::size_t index, ArgValue value);

    const std::string& text(std::size_t index) const;
    std::optional<std::string> opt_text(std::size_t index) const;
    bool yes_no(std::size_t index) const;
    std::optional<bool> opt_yes_no(std::size_t index) const;
    std::uint16_t u16(std::size_t index) const;
    std::optional<std::uint32_t> opt_u32(std::size_t index) const;
    std::optional<std::int64_t> opt_i64(std::size_t index) const;
    std::uint64_t size(std::size_t index) const;
    std::optional<float> opt_f32(std::size_t index) const;
    const json& value(std::size_t index) const;  // Json and Record
    std::optional<json> opt_json(std::size_t index) const;

private:
    template <typename T>
    const T& get(std::size_t index) const;
    template <typename T>
    std::optional<T> get_optional(std::size_t index) const;

    std::array<ArgValue, MAX_ARGS> m_values;
};

// Reads one argument of `command` from the payload; the error is the refusal
// sentence the page gets.
Result<ArgValue> decode_argument(std::string_view command, const ArgSpec& spec, const Payload& payload);

}  // namespace vantore
