/*
 * Makes record ids and screens ids that come from elsewhere. An acceptable id comes back unchanged
 * and any other is swapped for a new random one without an error, so callers must go on with the
 * returned id.
 */
#include "core/ids.h"

#include <array>

#include <openssl/rand.h>

#include "core/result.h"

namespace vantore {

std::string new_record_id(std::string_view prefix)
{
    std::array<unsigned char, 6> bytes{};
    VANTORE_ASSERT(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1, "the system random source failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id(prefix);
    id.push_back('_');
    for (unsigned char b : bytes) {
        // High half first, so byte 0x3a adds "3a"; the bytes are unsigned, which keeps both
        // indexes within 0 to 15.
        id.push_back(HEX[b >> 4]);
        id.push_back(HEX[b & 0x0f]);
    }
    return id;
}

std::string ensure_id(std::string_view id, std::string_view prefix)
{
    bool usable = !id.empty() && id.size() <= 39;
    for (char c : id) {
        // Explicit ranges, because isalnum depends on the locale and is undefined for negative
        // char values.
        bool ascii_word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ascii_word) {
            usable = false;
            break;
        }
    }
    return usable ? std::string(id) : new_record_id(prefix);
}

}  // namespace vantore
