#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/shell/embedded.h"

namespace vantore {

// The answer to one request of a custom scheme of ours.
struct SchemeResponse {
    int status = 200;
    std::string content_type;  // empty: none
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

// The scheme and host that the program's own pages come from.
inline constexpr std::string_view APP_SCHEME = "vantore";
inline constexpr std::string_view APP_ORIGIN = "vantore://app";

// Whether a page address belongs to the program's own front end.
bool is_own_page(std::string_view uri);

// The embedded file that an address of the app scheme names: "" and "/" are
// "index.html"; query and fragment are dropped; %XX escapes are decoded. None
// for another host, a bad escape, a NUL, or a "." or ".." segment.
std::optional<std::string> asset_path_from_uri(std::string_view uri);

std::string mime_type_for(std::string_view path);

// Inflates a Brotli stream; refuses a truncated or damaged one.
Result<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> packed);

// Answers a request of the app scheme from `files` (Brotli-compressed): the
// decoded file with its type, and the content security policy on pages; 404
// for anything that isn't a sound embedded file.
SchemeResponse app_scheme_response(std::string_view uri, std::span<const embedded::EmbeddedFile> files,
                                   std::string_view content_security_policy);

}  // namespace vantore
