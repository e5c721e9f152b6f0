/*
 * Copies environment values into owned strings, so a later setenv can't change a result.
 */
#include "logging/env.h"

#include "core/utf8.h"

#include <cstdint>
#include <cstdlib>

namespace vantore::detail {

std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || !utf8_valid(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> env_bytes(const char* name)
{
    const char* value = std::getenv(name);
    // Null is tested first, because the second test reads through the pointer.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace vantore::detail
