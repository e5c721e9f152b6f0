#pragma once

// Profiles: a saved set-up (OBS scene and transition, sources shown or
// hidden, OBS input levels, audio endpoints, a launch group and apps) that
// the user switches to in one step. Stored in the list table `profiles`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

class Store;

struct SourceVis {
    std::string scene;
    std::string source;
    bool visible = false;
};

struct InputSet {
    std::string name;
    std::optional<bool> muted;
    std::optional<double> volume_db;
};

struct DeviceSet {
    std::string id;
    std::string name;
    std::optional<float> volume;
    std::optional<bool> muted;
};

struct Profile {
    std::string id;
    std::string name;
    std::string icon;
    std::optional<std::string> scene;
    std::optional<std::string> transition;
    std::vector<SourceVis> sources;
    std::vector<InputSet> inputs;
    std::vector<DeviceSet> devices;
    std::optional<std::string> launch_group;
    std::vector<std::string> apps;
    std::int64_t sort = 0;
};

// One line of a plan; never stored.
struct ProfileChange {
    std::string area;  // "obs", "audio" or "apps"
    std::string what;
    std::string from;
    std::string to;
    bool on_air = false;
    bool operator==(const ProfileChange&) const = default;
};

inline constexpr const char* PROFILES_TABLE = "profiles";
// The commands' area: its blocking work runs on the lane of this name.
inline constexpr std::string_view PROFILES_AREA = "profiles";

// Reads a profile from JSON by field name (or an array of the eleven fields
// in order); the error names the field or the type that was expected.
Result<Profile> read_profile(const nlohmann::json& value);
// The same from JSON text, which can also name a field twice: that makes the
// record unreadable ("duplicate field `name` in a Profile"). Text that is not
// JSON, or nested deeper than MAX_JSON_DEPTH, gives none.
std::optional<Result<Profile>> read_profile_text(std::string_view text);
// Every field, optional ones that are none as null.
nlohmann::ordered_json write_profile(const Profile& profile);
nlohmann::ordered_json write_change(const ProfileChange& change);

// The checks of saving, in order, then the write: the saved record, or
// "Invalid profile: …", "Name the profile." or the store's text.
Result<Profile> save_profile(Store& db, const nlohmann::json& value);

}  // namespace vantore
