/*
 * These helpers check a request type against the allow list, build the Identify message and turn a
 * failed connection into a sentence. obs_identify_message looks at Hello's data and, when it holds
 * an authentication member, gets the answer from obs_auth_string, which hashes twice through
 * base64_sha256. A failure goes through two steps: classify_socket_error reduces the error code to
 * an ObsFailure, and obs_failure_sentence picks the sentence for it. The functions keep no state
 * between calls.
 */
#include "obs/obs_protocol.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vantore {

using json = nlohmann::json;

namespace {

std::string base64_sha256(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // 32 bytes give 44 characters and the terminating zero.
    unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    // The returned length leaves out the terminating zero, so the string below gets exactly the 44
    // characters.
    int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

bool obs_request_allowed(std::string_view request_type)
{
    return std::find(OBS_REQUEST_ALLOW_LIST.begin(), OBS_REQUEST_ALLOW_LIST.end(), request_type) !=
           OBS_REQUEST_ALLOW_LIST.end();
}

std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge)
{
    // The second hash runs over the base64 text of the first, not its 32 raw bytes; hashing the
    // raw bytes would give an answer that OBS rejects.
    std::string secret = base64_sha256(std::string(password) + std::string(salt));
    return base64_sha256(secret + std::string(challenge));
}

ObsFailure classify_socket_error(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::connection_refused) {
        return ObsFailure::Refused;
    }
    if (ec == boost::asio::error::timed_out || ec == boost::beast::error::timeout) {
        return ObsFailure::TimedOut;
    }
    return ObsFailure::Other;
}

std::string obs_failure_sentence(ObsFailure failure, std::string_view text)
{
    switch (failure) {
    case ObsFailure::Refused:
        return std::string(obs_text::NOT_RUNNING);
    case ObsFailure::TimedOut:
        return std::string(obs_text::NO_ANSWER);
    case ObsFailure::Other:
        break;
    }
    return "Couldn't reach OBS (" + std::string(text) + ").";
}

json obs_identify_message(const json& hello_data, std::string_view password)
{
    json d = {{"rpcVersion", 1}, {"eventSubscriptions", OBS_EVENTS}};
    if (hello_data.is_object() && hello_data.contains("authentication")) {
        const auto& auth = hello_data["authentication"];
        d["authentication"] = obs_auth_string(password, json_text(auth, "salt"), json_text(auth, "challenge"));
    }
    return json{{"op", obs_op::IDENTIFY}, {"d", std::move(d)}};
}

}  // namespace vantore
