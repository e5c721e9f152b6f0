#pragma once

#include <string>
#include <string_view>

namespace vantore {

// A fresh record id: the prefix, "_" and 12 lower-case hex digits from 6 random
// bytes of the operating system's random source.
std::string new_record_id(std::string_view prefix);

// Keeps an id sent by the front end when it has 1 to 39 ASCII letters, digits
// or underscores; otherwise gives a fresh id with the prefix.
std::string ensure_id(std::string_view id, std::string_view prefix);

}  // namespace vantore
