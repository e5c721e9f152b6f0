/*
 * Fetches and verifies program updates. Updater::check downloads the manifest, parses it and
 * returns the offered release only if its version is above the running one; download then fetches
 * the package named there and returns its bytes only once verify_minisign accepts them with the
 * key parsed in create. Both share fetch, which applies the URL rule, the timeout and a size
 * limit. Failures travel back as Result errors with a readable sentence, while SemVer::parse gives
 * an empty optional.
 */
#include "platform/updater.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "core/text.h"

namespace vantore {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// from_chars accepts no sign for an unsigned type and reports overflow, and the end check refuses
// trailing text. A lone 0 passes, 01 doesn't. Use out only on true: 12x is refused after 12 has
// been stored in it.
bool parse_number(std::string_view text, std::uint64_t& out)
{
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Keeps empty pieces: "rc." gives "rc" and "", and empty text gives one empty piece.
// valid_prerelease needs them to notice a doubled or trailing dot. The views borrow from the
// caller's text.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

bool is_numeric_identifier(std::string_view id)
{
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers of ASCII letters, digits and hyphens; none empty, numbers without
// leading zeros.
bool valid_prerelease(std::string_view pre)
{
    for (auto id : split_dots(pre)) {
        if (id.empty()) {
            return false;
        }
        for (char c : id) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) {
                return false;
            }
        }
        if (is_numeric_identifier(id) && id.size() > 1 && id[0] == '0') {
            return false;
        }
    }
    return true;
}

// Pre-release order: identifier by identifier; numbers compare as numbers and come before words,
// words compare in ASCII order, and a shorter list that matches so far comes first.
int compare_prerelease(std::string_view a, std::string_view b)
{
    auto ia = split_dots(a);
    auto ib = split_dots(b);
    for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
        bool na = is_numeric_identifier(ia[i]);
        bool nb = is_numeric_identifier(ib[i]);
        if (na && nb) {
            // No leading zeros, so the longer number is the larger one.
            if (ia[i].size() != ib[i].size()) {
                return ia[i].size() < ib[i].size() ? -1 : 1;
            }
        } else if (na != nb) {
            return na ? -1 : 1;
        }
        // Numbers of equal length end up here too: their ASCII order is their numeric order, so
        // nothing is converted and no number can overflow.
        int c = ia[i].compare(ib[i]);
        if (c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    if (ia.size() == ib.size()) {
        return 0;
    }
    return ia.size() < ib.size() ? -1 : 1;
}

// Decoded data is never longer than its base64 text, so the buffer is large enough and is trimmed
// afterwards. No characters are skipped and no end pointer is passed, so a space or trailing text
// fails the whole decode.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text)
{
    std::vector<std::uint8_t> out(text.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// Drops a \r before the line break, and a final line break adds no empty line. Blank lines in
// between are kept, which matters to verify_minisign because it picks lines by index.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Has to run before the first use of either library. call_once allows calls from several threads;
// sodium_init returns 1 when it was already initialised, so only a negative result is a failure.
void init_libraries()
{
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        VANTORE_ASSERT(sodium_init() >= 0, "libsodium failed to start");
    });
}

struct Body {
    std::vector<std::uint8_t> bytes;
    std::uint64_t limit = 0;
    bool too_large = false;
};

// curl expects the number of bytes handled; a different count aborts the transfer. The limit is
// checked before storing: with 1000 bytes held and a limit of 1024, a piece of 24 is kept and one
// of 25 stops the download.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* body = static_cast<Body*>(user);
    std::size_t n = size * count;
    if (body->bytes.size() + n > body->limit) {
        body->too_large = true;
        return 0;  // ends the transfer
    }
    body->bytes.insert(body->bytes.end(), data, data + n);
    return n;
}

Result<std::vector<std::uint8_t>> fetch(const std::string& url, std::chrono::seconds timeout, std::uint64_t limit)
{
    if (!update_url_allowed(url)) {
        return fail("Updates are only downloaded over https://.", url);
    }
    init_libraries();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        return fail("Couldn't reach the update server: the download couldn't be set up.");
    }
    Body body;
    body.limit = limit;
    char error[CURL_ERROR_SIZE] = {0};
    auto secs = static_cast<long>(timeout.count());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Plain http is allowed for the first request because update_url_allowed admits it for this
    // machine. Redirect targets don't pass through that function, so they are held to https here.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, secs);
    // A server that stops sending fails the transfer instead of holding it forever.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Less than one byte a second over this period ends the transfer. There is no total time
    // limit, so a large package may take long as long as data keeps coming.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, secs);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Quorvane-VANTORE-updater");
    CURLcode rc = curl_easy_perform(curl.get());
    // Must come before the rc check: stopping in collect also makes rc an error, which would be
    // reported as an unreachable server.
    if (body.too_large) {
        return fail("The update is larger than VANTORE accepts.");
    }
    if (rc != CURLE_OK) {
        std::string why = error[0] ? error : curl_easy_strerror(rc);
        return fail(format("Couldn't reach the update server: {}", why));
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // By default curl counts an error page such as a 404 as a successful transfer, so the status
    // needs its own check.
    if (status < 200 || status >= 300) {
        return fail(format("The update server answered with HTTP status {}.", status));
    }
    return std::move(body.bytes);
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text)
{
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) {
        text.remove_prefix(1);
    }
    // The build part goes before the search for a hyphen, or 1.2.3+b-7 would seem to have the
    // pre-release 7. It is dropped unchecked and so never affects the order.
    auto build = text.find('+');
    if (build != std::string_view::npos) {
        text = text.substr(0, build);
    }
    SemVer v;
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (v.pre.empty() || !valid_prerelease(v.pre)) {
            return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    // Without a first dot, d1 + 1 would wrap round to 0, so the second search is skipped.
    auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) {
        return std::nullopt;
    }
    if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(text.substr(d2 + 1), v.patch)) {
        return std::nullopt;
    }
    return v;
}

int SemVer::compare(const SemVer& o) const
{
    if (major != o.major) {
        return major < o.major ? -1 : 1;
    }
    if (minor != o.minor) {
        return minor < o.minor ? -1 : 1;
    }
    if (patch != o.patch) {
        return patch < o.patch ? -1 : 1;
    }
    if (pre == o.pre) {
        return 0;
    }
    // These two checks come before compare_prerelease, where an empty string would sort below a
    // word and put 1.2.3 under 1.2.3-beta.
    if (pre.empty()) {
        return 1;  // a release comes after its pre-releases
    }
    if (o.pre.empty()) {
        return -1;
    }
    return compare_prerelease(pre, o.pre);
}

Result<MinisignKey> MinisignKey::parse(std::string_view text)
{
    init_libraries();
    // Accept the whole .pub file or only its key line.
    std::string_view line = text;
    for (auto l : lines_of(text)) {
        if (!l.empty() && l.substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX) {
            line = l;
            break;
        }
    }
    auto bytes = base64_decode(line);
    // The 42 bytes are the algorithm mark (2), the key id (8) and the Ed25519 public key (32). The
    // size test comes first because the indexing and the copies below rely on it.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return fail("The update public key isn't a valid minisign key.");
    }
    MinisignKey key{};
    std::memcpy(key.key_id, bytes->data() + 2, 8);
    std::memcpy(key.public_key, bytes->data() + 10, 32);
    return key;
}

Result<void> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                             const std::vector<std::uint8_t>& data)
{
    init_libraries();
    auto lines = lines_of(signature_file);
    if (lines.size() < 4 || lines[0].substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX ||
        lines[2].substr(0, TRUSTED_PREFIX.size()) != TRUSTED_PREFIX) {
        return fail("The update's signature isn't a valid signature file.");
    }
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // 74 bytes are the algorithm mark (2), the key id (8) and the signature (64). The global
    // signature has no header, so it is 64 bytes alone.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
        return fail("The update's signature isn't a valid signature file.");
    }
    bool prehashed = false;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        prehashed = true;
    } else if (!((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
        return fail("The update's signature uses an unknown algorithm.");
    }
    if (std::memcmp(sig->data() + 2, key.key_id, 8) != 0) {
        return fail("The update was signed with a different key.");
    }
    const std::uint8_t* signature = sig->data() + 10;

    int verified = -1;
    if (prehashed) {
        // The ED form signs a BLAKE2b hash of the package, not the package itself. The digest
        // length has to be the signer's 64 bytes, or good signatures would fail.
        std::uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature, digest, sizeof digest, key.public_key);
    } else {
        verified = crypto_sign_verify_detached(signature, data.data(), data.size(), key.public_key);
    }
    if (verified != 0) {
        return fail("The update's signature doesn't match the package.");
    }
    // The trusted comment is signed together with the signature.
    auto trusted = lines[2].substr(TRUSTED_PREFIX.size());
    // The signed message is the 64 raw signature bytes followed by the comment text without its
    // prefix or line ending. One byte more or less makes the check fail.
    std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.public_key) !=
        0) {
        return fail("The update's signature doesn't match its trusted comment.");
    }
    return ok();
}

Result<UpdateInfo> parse_update_manifest(std::string_view text)
{
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return fail("The update server's answer isn't a release manifest.");
    }
    UpdateInfo info;
    // Each pair names a manifest key and the field it fills. Missing, non-string and empty values
    // are refused alike; other keys are ignored.
    for (auto [key, out] :
         {std::pair{"version", &info.version}, std::pair{"url", &info.url}, std::pair{"signature", &info.signature}}) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
            return fail(format("The release manifest has no {}.", key));
        }
        *out = it->get<std::string>();
    }
    return info;
}

bool update_url_allowed(std::string_view url)
{
    if (url.substr(0, 8) == "https://") {
        return true;
    }
    for (std::string_view host : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                  "http://[::1]:", "http://[::1]/"}) {
        if (url.substr(0, host.size()) == host) {
            return true;
        }
    }
    return false;
}

Result<std::unique_ptr<Updater>> Updater::create(Config config)
{
    if (config.endpoint.empty()) {
        return fail("Updates aren't set up in this build.");
    }
    TRY_ASSIGN(auto key, MinisignKey::parse(config.public_key));
    return std::unique_ptr<Updater>(new Updater(std::move(config), key));
}

Result<std::optional<UpdateInfo>> Updater::check() const
{
    TRY_ASSIGN(auto bytes, fetch(m_config.endpoint, m_config.timeout, 1024 * 1024));
    TRY_ASSIGN(auto info,
               parse_update_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    auto offered = SemVer::parse(info.version);
    if (!offered) {
        return fail(format("The release manifest's version {} isn't a version number.", info.version));
    }
    auto current = SemVer::parse(m_config.current_version);
    // An unreadable offered version is the server's fault and returned as an error; the program's
    // own version must parse, so that is asserted.
    VANTORE_ASSERT(current.has_value(), "the program's own version is a version number");
    if (offered->compare(*current) <= 0) {
        return std::optional<UpdateInfo>();
    }
    return std::optional<UpdateInfo>(std::move(info));
}

// The URL comes from the manifest and passes the same check in fetch as the endpoint. The whole
// package is held in memory, since the signature covers all of it.
Result<std::vector<std::uint8_t>> Updater::download(const UpdateInfo& update) const
{
    TRY_ASSIGN(auto bytes, fetch(update.url, m_config.timeout, m_config.max_package_bytes));
    TRY(verify_minisign(m_key, update.signature, bytes));
    return bytes;
}

}  // namespace vantore
