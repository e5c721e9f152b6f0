#pragma once

// Comparing a profile with the live state (the plan) and applying it, all
// through ActionHost.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "obs/action_host.h"
#include "profiles/profile.h"

namespace vantore {

class Store;

// The profile stored under this id: "That profile doesn't exist." for no row
// (or one that is not JSON), the reader's message for one that is not a
// profile, the store's text when the store fails.
Result<Profile> load_profile(Store& db, const std::string& id);

// What applying would change, in order, against this copy of the OBS state
// and the host's endpoints and apps. Changes nothing. `running` answers
// whether an app runs now; without it the host is asked app by app.
using AppRunning = std::function<bool(const std::string& app_id)>;
std::vector<ProfileChange> plan_profile(const Profile& profile, const ObsState& obs, ActionHost& host,
                                        const AppRunning& running);
std::vector<ProfileChange> plan_profile(const Profile& profile, const ObsState& obs, ActionHost& host);
std::vector<ProfileChange> plan_profile(const Profile& profile, ActionHost& host);

// Called once an application got past the confirmation rule and changed
// something (or had nothing to change): marks the profile active.
using ProfileApplied = std::function<void(const Profile& profile)>;

// Loads and applies the profile; "{name}: {lines joined by " · "}" or an
// error text. While OBS streams or records, on-air changes need allow_live.
// `keep` holds whatever `host` and `db` live in for as long as the work runs.
boost::asio::awaitable<Result<std::string>> apply_saved_profile(ActionHost& host, Store& db, std::string id,
                                                                bool allow_live, ProfileApplied applied,
                                                                std::shared_ptr<void> keep = nullptr);

}  // namespace vantore
