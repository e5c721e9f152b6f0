#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantore {

// Every secret of the program belongs to this service of the system's
// credential store; its entries are addressed by (service, secret name).
inline constexpr std::string_view SECRET_SERVICE_NAME = "Quorvane VANTORE";

// Limits of the credential store, checked before anything is written so that
// a refused value never disturbs the one already stored. Lengths count UTF-16
// code units, the unit the stores on every platform agree on.
inline constexpr std::size_t SECRET_VALUE_MAX_BYTES = 2560;  // the value encoded as UTF-16
inline constexpr std::size_t SECRET_TARGET_MAX_CHARS = 32767;  // secret name, "." and service name
inline constexpr std::size_t SECRET_USER_MAX_CHARS = 513;  // the secret name itself

// The longest a single call may wait for the credential store. A locked
// keyring may want to show an unlock prompt that nobody can answer; callers
// run on command and worker threads and must get an answer soon.
inline constexpr std::chrono::milliseconds SECRET_STORE_TIMEOUT{5000};

// Named secrets (passwords, stream keys, sign-in tokens) kept in the system's
// credential store, never in the database. Implementations keep nothing in
// memory between calls and may be called from any thread at the same time.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored value, or none. Every failure (no store, a locked store, a
    // name the store cannot address, bytes that are not UTF-8) reads as none.
    virtual std::optional<std::string> get_secret(std::string_view name) = 0;

    // Writes a non-empty value, replacing any earlier one. An empty value
    // deletes the secret instead and always succeeds. A failure leaves the
    // stored value as it was and answers a sentence for the user.
    virtual Result<void> set_secret(std::string_view name, std::string_view value) = 0;

    // Removes the secret; every failure, a missing secret included, is ignored.
    virtual void delete_secret(std::string_view name) = 0;
};

// The operating system's credential store (the Secret Service on Linux), with
// the given bound on each call.
std::unique_ptr<SecretStore> make_system_secret_store(std::chrono::milliseconds timeout = SECRET_STORE_TIMEOUT);

// Checks shared by the implementations. The name check answers the store's
// own sentence for a name it cannot address; the value check answers the
// reason a value cannot be written, which the implementation puts after its
// "Couldn't save to ..." prefix.
Result<void> check_secret_name(std::string_view name);
Result<void> check_secret_value(std::string_view value);

}  // namespace vantore
