#pragma once

// The launcher's two records, their strict readers and the rules an app
// meets before it is saved or started.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

struct App {
    std::string id;
    std::string name;
    std::string path;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::optional<std::string> icon;
    std::string category;
    bool auto_start = false;
    std::int64_t sort = 0;
    // The desktop launcher it was found by ("com.obsproject.Studio"), which
    // names it where its program is a runtime that many apps share.
    std::optional<std::string> desktop_id;
};

struct LaunchGroup {
    std::string id;
    std::string name;
    std::vector<std::string> app_ids;
    std::uint64_t delay_ms = 1500;
    std::int64_t sort = 0;
};

// How an app is started, by the extension of its file name.
enum class AppKind {
    Program,  // any other name: run with its arguments
    Launcher,  // .desktop
    Script,  // .sh, run by /bin/sh
    WebLink,  // .url
    Refused,  // .lnk, .bat, .cmd: Windows files
};

// The extension of the path's file name after its last dot, lower-cased
// (full Unicode mapping); empty when there is none. A name whose only dot is
// its first character has none.
std::string file_extension_lower(std::string_view path);
AppKind app_kind(std::string_view path);

// Strict readers: a missing required key or a value of the wrong type makes
// the whole record unreadable; unknown keys are ignored.
Result<App> read_app(const nlohmann::json& value);
Result<LaunchGroup> read_launch_group(const nlohmann::json& value);

// The records in field order, every key present.
nlohmann::ordered_json app_json(const App& app);
nlohmann::ordered_json launch_group_json(const LaunchGroup& group);

// The first rule an app breaks, as the sentence the user sees.
Result<void> validate_app(const App& app);

// An app saved or started without a path, blamed on the field "path".
inline constexpr char APP_PATH_MISSING[] =
    "Pick what the app starts: a program, a launcher (.desktop), a web shortcut (.url) or a shell script (.sh).";

inline constexpr std::size_t MAX_APP_NAME = 60;
inline constexpr std::size_t MAX_APP_ARGS = 32;
inline constexpr std::size_t MAX_APP_ARG_BYTES = 512;
inline constexpr std::size_t MAX_ICON_BYTES = 350000;
inline constexpr std::uint64_t MAX_GROUP_PAUSE_MS = 30000;

}  // namespace vantore
