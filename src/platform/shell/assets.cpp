/*
 * Serves the front end's pages out of the files built into the program. A request's address is
 * turned into a relative path, the path is looked up among the embedded files, and the match is
 * decompressed and sent with its type and headers. Each step can refuse, and every refusal ends in
 * the same 404, so the page can't tell a bad address from a missing or damaged file; only the
 * damaged one is logged.
 */
#include "platform/shell/assets.h"

#include <algorithm>

#include <brotli/decode.h>

#include "logging/log.h"

namespace vantore {

namespace {

// Far above any file of the front end; stops a damaged stream from growing
// without end.
constexpr std::size_t MAX_DECODED = 64u << 20;

// Gives -1 for anything but a hex digit, which percent_decode tests for before it combines two
// digits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes in one pass, so an escape that yields a percent sign isn't decoded again: "%252e"
// becomes "%2e". For "%2F" the digits 2 and 15 give 2 * 16 + 15 = 47, the slash. The result may
// hold any byte, NUL included, so the caller has to check it.
std::optional<std::string> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it before
        // text[i + 2] is read.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

SchemeResponse not_found()
{
    SchemeResponse response;
    response.status = 404;
    response.content_type = "text/plain";
    std::string_view text = "Not found";
    response.body.assign(text.begin(), text.end());
    return response;
}

}  // namespace

bool is_own_page(std::string_view uri)
{
    if (uri.substr(0, APP_ORIGIN.size()) != APP_ORIGIN) {
        return false;
    }
    // "vantore://app.evil/" or "vantore://app:1/" are other origins.
    return uri.size() == APP_ORIGIN.size() || uri[APP_ORIGIN.size()] == '/';
}

std::optional<std::string> asset_path_from_uri(std::string_view uri)
{
    if (!is_own_page(uri)) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(APP_ORIGIN.size());
    // The query and fragment are cut off before decoding, so an escaped "%3F" stays part of the
    // file name instead of starting a query.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto decoded = percent_decode(rest);
    if (!decoded) {
        return std::nullopt;
    }
    std::string path = std::move(*decoded);
    // These checks and the segment loop work on the decoded text; run earlier, they would miss
    // "%00", "%5C" or "%2e%2e".
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    while (!path.empty() && path.front() == '/') {
        path.erase(path.begin());
    }
    if (path.empty()) {
        return std::string("index.html");
    }
    std::size_t start = 0;
    // The bound includes path.size() so that the empty segment after a trailing slash is seen: for
    // "a/" the second round starts at 2, finds nothing and refuses. "a//b" is refused likewise,
    // while leading slashes were already dropped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string_view segment(path.data() + start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return std::nullopt;
        }
        start = end + 1;
    }
    return path;
}

// Matches the ending exactly, so ".PNG" gets the fallback type. The order of the rows doesn't
// matter, since no ending in the table is the tail of another. Responses also carry nosniff, so a
// browser won't guess a better type: a new kind of script or style file needs its own row.
std::string mime_type_for(std::string_view path)
{
    static const std::pair<std::string_view, std::string_view> TYPES[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    for (const auto& [ext, type] : TYPES) {
        if (ends_with(path, ext)) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

Result<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> packed)
{
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    VANTORE_ASSERT(state != nullptr, "out of memory for a Brotli decoder");
    std::vector<std::uint8_t> out;
    const std::uint8_t* next_in = packed.data();
    std::size_t avail_in = packed.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round offers the decoder more room: 4096 bytes first, then twice what is filled.
    // Doubling reaches MAX_DECODED exactly, and a stream that still wants room there leaves the
    // loop with its result unchanged, which counts as damaged below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t used = out.size();
        if (used >= MAX_DECODED) {
            break;
        }
        out.resize(std::max<std::size_t>(4096, used * 2));
        // Taken anew each round, because resize may have moved the buffer.
        std::uint8_t* next_out = out.data() + used;
        std::size_t avail_out = out.size() - used;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.resize(out.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    // A truncated or empty input ends the loop asking for more input, so it isn't a success. Bytes
    // left over after a complete stream are refused too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
        return fail("The file is damaged.", "brotli stream did not decode to its end");
    }
    return out;
}

SchemeResponse app_scheme_response(std::string_view uri, std::span<const embedded::EmbeddedFile> files,
                                   std::string_view content_security_policy)
{
    auto path = asset_path_from_uri(uri);
    if (!path) {
        return not_found();
    }
    // A linear search for an exact match, so it doesn't depend on the files being sorted.
    auto it =
        std::find_if(files.begin(), files.end(), [&](const embedded::EmbeddedFile& f) { return *path == f.path; });
    if (it == files.end()) {
        return not_found();
    }
    auto bytes = brotli_decode({it->data, it->size});
    if (!bytes) {
        log_error("vantore_lib::shell", "embedded file " + *path + ": " + bytes.error().detail);
        return not_found();
    }
    SchemeResponse response;
    response.content_type = mime_type_for(*path);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (ends_with(*path, ".html")) {
        response.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy));
    }
    response.body = std::move(*bytes);
    return response;
}

}  // namespace vantore
