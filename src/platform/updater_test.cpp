/*
 * Exercises version ordering, the URL rule, signature checking and the updater as a whole. The
 * signature tests sign with throwaway keys and then alter one part at a time. The updater tests
 * publish a manifest and a package on a test HTTP server, then go through check, download and, in
 * the successful case, install, against a small shell script that stands in for the program. Each
 * fixture builds its own keys, directories and server, so tests share no state.
 */
#include "platform/updater.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/http_server.h"
#include "testing/minisign_key.h"
#include "testing/temp_dir.h"

using namespace vantore;
using vantore::testing::HttpServer;
using vantore::testing::read_file;
using vantore::testing::SigningKey;
using vantore::testing::TempDir;
using vantore::testing::write_file;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Output of a command, or "" when it failed.
std::string run(const std::string& command)
{
    // fgets returns at most 511 characters at a time, so longer lines are joined from pieces. A
    // non-zero exit status discards whatever was read.
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
        out += buf;
    }
    return ::pclose(p) == 0 ? out : std::string();
}

// Replaces one base64 character of the given line of a signature file.
std::string corrupt_line(std::string sig_file, int line_index)
{
    std::size_t pos = 0;
    for (int i = 0; i < line_index; ++i) {
        pos = sig_file.find('\n', pos) + 1;
    }
    // Character 20 of a base64 line falls in byte 15. In the signature line that is past the 10
    // bytes of algorithm and key id, so the header stays valid and only the signature itself
    // changes; the global signature line is signature throughout.
    pos += 20;
    sig_file[pos] = sig_file[pos] == 'A' ? 'B' : 'A';
    return sig_file;
}

}  // namespace

TEST(SemVer, ParsesAndOrdersReleases)
{
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // want is the result of comparing a with b. The 20-digit identifier doesn't fit in 64 bits, so
    // it only ranks above 9 if numbers are compared by length and not converted.
    const Case cases[] = {
        {"0.2.1", "0.2.1", 0},
        {"0.2.2", "0.2.1", 1},
        {"0.10.0", "0.9.9", 1},
        {"1.0.0", "0.99.99", 1},
        {"1.2.3-beta", "1.2.3", -1},
        {"1.2.3-alpha", "1.2.3-beta", -1},
        {"v1.2.3", "1.2.3", 0},
        {"1.2.3+build5", "1.2.3", 0},
        // Pre-release identifiers: numbers as numbers, numbers before words, longer list later.
        {"0.3.0-rc.10", "0.3.0-rc.9", 1},
        {"0.3.0-rc.2", "0.3.0-rc.11", -1},
        {"0.3.0", "0.3.0-rc.10", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-1", "1.0.0-a", -1},
        {"1.0.0-rc.1+b7", "1.0.0-rc.1", 0},
        {"1.0.0-99999999999999999999", "1.0.0-9", 1},
        {"1.0.0-x-y.1", "1.0.0-x-y.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto a = SemVer::parse(c.a);
        auto b = SemVer::parse(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->compare(*b), c.want);
        // The swapped comparison must give the opposite sign, which catches a branch that handles
        // only one side.
        EXPECT_EQ(b->compare(*a), -c.want);
    }
    // Each text breaks one step of the parser. For example, -1.2.3 is cut at its hyphen, leaving
    // no numbers in front, 1..3 has an empty minor number, and rc.01 has a leading zero.
    for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "-1.2.3", "1..3", "latest", "1.0.0-rc..1",
                            "1.0.0-rc.", "1.0.0-.rc", "1.0.0-rc.01", "1.0.0-rc_1", "1.0.0-ré"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SemVer::parse(bad).has_value());
    }
}

TEST(UpdateUrl, OnlyHttpsOrPlainHttpToThisMachine)
{
    EXPECT_TRUE(update_url_allowed("https://updates.example/latest.json"));
    EXPECT_TRUE(update_url_allowed("http://127.0.0.1:8080/latest.json"));
    EXPECT_TRUE(update_url_allowed("http://localhost/x"));
    EXPECT_FALSE(update_url_allowed("http://updates.example/latest.json"));
    // The host only starts with the loopback address; a match that ignored what follows it would
    // let this through.
    EXPECT_FALSE(update_url_allowed("http://127.0.0.1.evil.example/x"));
    EXPECT_FALSE(update_url_allowed("file:///etc/passwd"));
    EXPECT_FALSE(update_url_allowed("ftp://127.0.0.1/x"));
}

class MinisignTest : public ::testing::Test {
protected:
    // Declared before m_key, which is built from its path: members are constructed in this order
    // and destroyed in reverse, so the directory outlives the key.
    TempDir m_dir;
    SigningKey m_key{m_dir.path()};
};

TEST_F(MinisignTest, AcceptsWhatTheKeyOwnerSignedAndNothingElse)
{
    const std::string package = "#!/bin/sh\necho new\n";
    auto signature = m_key.sign(package);
    auto key = MinisignKey::parse(m_key.public_key());
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_TRUE(verify_minisign(*key, signature, bytes_of(package)));

    TempDir other_dir;
    SigningKey other(other_dir.path());
    auto other_key = MinisignKey::parse(other.public_key());
    ASSERT_TRUE(other_key);

    std::string tampered_comment = signature;
    // The leading line break is needed because "untrusted comment: " contains the same words. The
    // search text is 18 characters long, so the X lands at the start of the comment's own text,
    // leaving the prefix intact.
    auto tc = tampered_comment.find("\ntrusted comment: ");
    tampered_comment.insert(tc + 18, "X");

    struct Case {
        const char* name;
        const MinisignKey* key;
        std::string signature;
        std::string data;
        std::string want;
    };
    // An empty want asks only for a failure, whatever its message. The wrong key is caught by its
    // id, before any signature is computed, and the altered comment passes the package check and
    // fails only at the global signature.
    const Case cases[] = {
        {"tampered bytes", &*key, signature, package + " ", "The update's signature doesn't match the package."},
        {"wrong key", &*other_key, signature, package, "The update was signed with a different key."},
        {"signature line altered", &*key, corrupt_line(signature, 1), package, ""},
        {"trusted comment altered", &*key, tampered_comment, package,
         "The update's signature doesn't match its trusted comment."},
        {"global signature altered", &*key, corrupt_line(signature, 3), package,
         "The update's signature doesn't match its trusted comment."},
        {"not a signature file", &*key, "<html>nope</html>", package,
         "The update's signature isn't a valid signature file."},
        {"empty", &*key, "", package, "The update's signature isn't a valid signature file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verify_minisign(*c.key, c.signature, bytes_of(c.data));
        ASSERT_FALSE(r.has_value());
        if (!c.want.empty()) {
            EXPECT_EQ(r.error().message, c.want);
        }
    }
    // The spaces aren't base64 characters, so decoding already fails.
    EXPECT_FALSE(MinisignKey::parse("not a key").has_value());
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_program = m_dir / "vantore";
        write_file(m_program, "#!/bin/sh\necho old $@\n");
        std::filesystem::permissions(m_program, std::filesystem::perms::owner_all);
    }

    // Builds an updater that runs as 0.2.1, so tests choose published versions around that number.
    // EXPECT is used because ASSERT can't return from a function with a result; after a failure
    // the caller gets a null pointer.
    std::unique_ptr<Updater> updater(std::chrono::seconds timeout = std::chrono::seconds(5))
    {
        Updater::Config config;
        config.endpoint = m_server.url("/updates/vantore/latest.json");
        config.public_key = m_key.public_key();
        config.current_version = "0.2.1";
        config.install_path = m_program;
        config.timeout = timeout;
        auto u = Updater::create(config);
        EXPECT_TRUE(u) << u.error().message;
        return u ? std::move(*u) : nullptr;
    }

    // Serves the manifest and the package it points to, replacing the manifest of an earlier call.
    // dump() escapes the line breaks of the signature file, so it survives as one JSON string.
    void publish(const std::string& version, const std::string& package, const std::string& signature,
                 HttpServer::Mode package_mode = HttpServer::Mode::Normal)
    {
        nlohmann::json manifest = {
            {"version", version}, {"url", m_server.url("/pkg/vantore-" + version)}, {"signature", signature}};
        m_server.route("/updates/vantore/latest.json", {200, manifest.dump(), "application/json"});
        m_server.route("/pkg/vantore-" + version, {200, package, "application/octet-stream", package_mode});
    }

    TempDir m_dir;
    // Kept apart from m_dir so that m_dir holds nothing but the program; the install test counts
    // its entries.
    TempDir m_keys;
    SigningKey m_key{m_keys.path()};
    HttpServer m_server;
    std::filesystem::path m_program;
};

TEST_F(UpdaterTest, ANewerSignedReleaseIsDownloadedInstalledAndRuns)
{
    const std::string package = "#!/bin/sh\necho new $@\n";
    publish("0.2.2", package, m_key.sign(package));
    auto u = updater();
    auto found = u->check();
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.2.2");
    auto bytes = u->download(**found);
    ASSERT_TRUE(bytes) << bytes.error().message;
    ASSERT_TRUE(u->install(*bytes));
    // Running the file shows more than its content: the installed copy must also be executable,
    // and the argument must reach it through $@.
    EXPECT_EQ(run("'" + m_program.string() + "' --minimized"), "new --minimized\n");
    // No temporary file is left beside the program.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.path()), {}), 1);
}

TEST_F(UpdaterTest, NothingNewerIsNoUpdate)
{
    // The same version, an older one, and a pre-release of the running version, which sorts below
    // it.
    for (const char* version : {"0.2.1", "0.2.0", "0.2.1-rc1"}) {
        SCOPED_TRACE(version);
        publish(version, "x", m_key.sign("x"));
        auto found = updater()->check();
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_FALSE(found->has_value());
    }
}

TEST_F(UpdaterTest, BrokenServersGiveClearSentencesAndInstallNothing)
{
    const std::string package = "#!/bin/sh\necho new\n";
    const std::string good_sig = m_key.sign(package);
    // want_prefix is only the start of the message, because transfer errors continue with curl's
    // own text.
    struct Case {
        const char* name;
        HttpServer::Route manifest;
        HttpServer::Mode package_mode;
        std::string package_body;
        std::string want_prefix;
    };
    auto manifest_for = [&](const std::string& version) {
        // The signature is valid for package, so when the body is cut or hangs the failure has to
        // come from the transfer, and only the web page case reaches the signature check.
        return nlohmann::json{{"version", version}, {"url", m_server.url("/pkg/p")}, {"signature", good_sig}}.dump();
    };
    const Case cases[] = {
        {"manifest not JSON",
         {200, "<html>maintenance</html>", "text/html"},
         HttpServer::Mode::Normal,
         package,
         "The update server's answer isn't a release manifest."},
        {"manifest 404",
         {404, "gone", "text/plain"},
         HttpServer::Mode::Normal,
         package,
         "The update server answered with HTTP status 404."},
        {"version not a version",
         {200, manifest_for("latest"), "application/json"},
         HttpServer::Mode::Normal,
         package,
         "The release manifest's version latest isn't a version number."},
        {"manifest hangs",
         {200, "", "application/json", HttpServer::Mode::Hang},
         HttpServer::Mode::Normal,
         package,
         "Couldn't reach the update server: "},
        {"package cut",
         {200, manifest_for("0.3.0"), "application/json"},
         HttpServer::Mode::CutBody,
         package,
         "Couldn't reach the update server: "},
        {"package hangs",
         {200, manifest_for("0.3.0"), "application/json"},
         HttpServer::Mode::Hang,
         package,
         "Couldn't reach the update server: "},
        {"package is a web page",
         {200, manifest_for("0.3.0"), "application/json"},
         HttpServer::Mode::Normal,
         "<html>login</html>",
         "The update's signature doesn't match the package."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.route("/updates/vantore/latest.json", c.manifest);
        m_server.route("/pkg/p", {200, c.package_body, "application/octet-stream", c.package_mode});
        // One second keeps the hanging cases short, since the updater waits this long without data
        // before giving up.
        auto u = updater(std::chrono::seconds(1));
        auto found = u->check();
        std::string error;
        if (!found) {
            error = found.error().message;
        } else {
            // A case that gets past check must have been offered 0.3.0, and its failure then has
            // to come from download.
            ASSERT_TRUE(found->has_value());
            auto bytes = u->download(**found);
            ASSERT_FALSE(bytes.has_value());
            error = bytes.error().message;
        }
        EXPECT_EQ(error.substr(0, c.want_prefix.size()), c.want_prefix) << error;
        // Neither check nor download may touch the installed program, whichever step failed.
        EXPECT_EQ(read_file(m_program), "#!/bin/sh\necho old $@\n");
    }
}

TEST(UpdaterConfig, NoEndpointOrBadKeyIsRefused)
{
    Updater::Config config;
    config.current_version = "0.2.1";
    config.public_key = "RWR4YCqA/qTi7ZzGvjayTiznlSlBDT2Yp8sIW1fdnXSC2CW53tMpGTdq";
    // The key is good here, so the error can only come from the empty endpoint. config is passed
    // by value and can be changed and used again below.
    auto none = Updater::create(config);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Updates aren't set up in this build.");
    config.endpoint = "https://updates.example/latest.json";
    // create only parses the key and contacts no server, so the endpoint needn't exist.
    EXPECT_TRUE(Updater::create(config));
    // Four base64 characters hold at most three bytes, far from the 42 a key needs.
    config.public_key = "RWQ=";
    auto bad = Updater::create(config);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "The update public key isn't a valid minisign key.");
}
