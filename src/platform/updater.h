#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantore {

// A release as the update endpoint's manifest describes it.
struct UpdateInfo {
    std::string version;
    std::string url;  // where the package is
    std::string signature;  // the package's minisign signature file, as text
};

// A semantic version: major.minor.patch with an optional pre-release part.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;  // empty for a release

    static std::optional<SemVer> parse(std::string_view text);
    // Release order: 1.2.3-beta < 1.2.3 < 1.2.4.
    int compare(const SemVer& other) const;
};

// A minisign public key: the key line of a .pub file (base64).
struct MinisignKey {
    std::uint8_t key_id[8];
    std::uint8_t public_key[32];

    static Result<MinisignKey> parse(std::string_view text);
};

// Checks a package against a minisign signature file (untrusted comment,
// signature, trusted comment, global signature) made with `key`.
Result<void> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                             const std::vector<std::uint8_t>& data);

// The runtime's lane that the updater's calls run on: a download waits far
// longer than a keyring call, so it holds this lane alone, never another
// area's.
inline constexpr std::string_view UPDATE_LANE = "update";

// The program's updater: the release manifest from the configured endpoint,
// the package checked against the configured public key, installed by
// replacing the program file atomically.
class Updater {
public:
    struct Config {
        std::string endpoint;  // URL of the manifest
        std::string public_key;  // minisign key line
        std::string current_version;
        std::filesystem::path install_path;  // the program file to replace
        std::chrono::seconds timeout{30};  // no progress for this long fails the transfer
        std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
    };

    // Fails when no endpoint or key is configured, or the key can't be read.
    static Result<std::unique_ptr<Updater>> create(Config config);

    // A newer release than the running one, or none.
    Result<std::optional<UpdateInfo>> check() const;
    // The package, once its signature has been checked.
    Result<std::vector<std::uint8_t>> download(const UpdateInfo& update) const;
    // Replaces the program file with the package; the running program is untouched.
    Result<void> install(const std::vector<std::uint8_t>& package) const;

    const Config& config() const { return m_config; }

private:
    Updater(Config config, MinisignKey key) : m_config(std::move(config)), m_key(key) {}

    Config m_config;
    MinisignKey m_key;
};

// Reads the manifest text: {"version", "url", "signature"}.
Result<UpdateInfo> parse_update_manifest(std::string_view text);

// Only https, or plain http to this machine, may be fetched.
bool update_url_allowed(std::string_view url);

// Ends this process and starts the installed program again with the same arguments.
[[noreturn]] void restart_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace vantore
