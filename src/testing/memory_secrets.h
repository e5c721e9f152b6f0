/*
 * Keeps secrets in a map in memory, so code written against SecretStore can run without a system
 * keyring. A flag fixed at construction makes reads come back empty and writes return an error.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secrets.h"

namespace vantore::testing {

// An in-memory credential store, or one that fails every call.
class MemorySecrets final : public SecretStore {
public:
    explicit MemorySecrets(std::map<std::string, std::string> values, bool broken = false)
        : m_values(std::move(values)), m_broken(broken)
    {}
    std::optional<std::string> get_secret(std::string_view name) override
    {
        if (m_broken) {
            return std::nullopt;
        }
        // The map is keyed by std::string, so the view is copied into one for the lookup. An
        // absent name gives nullopt, the same answer a broken store gives.
        auto it = m_values.find(std::string(name));
        return it == m_values.end() ? std::nullopt : std::optional(it->second);
    }
    Result<void> set_secret(std::string_view name, std::string_view value) override
    {
        if (m_broken) {
            return fail("The system keyring can't be reached.");
        }
        m_values[std::string(name)] = std::string(value);
        return ok();
    }
    void delete_secret(std::string_view name) override { m_values.erase(std::string(name)); }

private:
    std::map<std::string, std::string> m_values;
    bool m_broken;
};

}  // namespace vantore::testing
