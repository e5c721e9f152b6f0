#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantore::testing {

// JSON text nesting `depth` levels around `inner`: arrays (`[[1]]`) or
// objects of one key (`{"a":{"a":1}}`). Built as text, so any depth is safe.
inline std::string nested_json(std::size_t depth, bool objects, std::string_view inner = "1")
{
    std::string text;
    text.reserve(depth * (objects ? 6 : 2) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) {
        text += objects ? "{\"a\":" : "[";
    }
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) {
        text += objects ? '}' : ']';
    }
    return text;
}

}  // namespace vantore::testing
