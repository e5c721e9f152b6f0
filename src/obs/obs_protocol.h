#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "core/json_read.h"  // json_text, json_bool, json_member: the messages' member readers

namespace vantore {

// The protocol's message kinds ("op") and the close code it uses.
namespace obs_op {
inline constexpr int HELLO = 0;
inline constexpr int IDENTIFY = 1;
inline constexpr int IDENTIFIED = 2;
inline constexpr int REIDENTIFY = 3;
inline constexpr int EVENT = 5;
inline constexpr int REQUEST = 6;
inline constexpr int REQUEST_RESPONSE = 7;
}  // namespace obs_op

// OBS closes with this code when the password's answer is wrong.
inline constexpr std::uint16_t OBS_CLOSE_AUTHENTICATION_FAILED = 4009;

// Event categories we subscribe to: General, Config, Scenes, Inputs,
// Transitions, Outputs, SceneItems and Ui. Filters, media inputs and vendor
// events are of no use to us.
inline constexpr std::uint32_t OBS_EVENTS = 1247;
// The same plus the high-rate audio levels, only while a view shows meters.
inline constexpr std::uint32_t OBS_EVENTS_WITH_METERS = 66783;

// Messages from OBS larger than this close the connection. OBS's largest
// answers are screenshots: a 3840x2160 PNG of a busy picture came to 33.5 MB
// in base64 here, and the largest it can make (4096x4096, 4 bytes a pixel
// that don't compress) to about 90 MB; anything beyond this means something
// is wrong on the other end.
inline constexpr std::size_t OBS_MESSAGE_MAX_BYTES = 128 * 1024 * 1024;

// The connection statuses and their texts.
namespace obs_text {
inline constexpr std::string_view NOT_CONNECTED_YET = "Not connected yet";
inline constexpr std::string_view AUTO_CONNECT_OFF = "Auto-connect is off. Press Connect when OBS is open.";
inline constexpr std::string_view CONNECTING = "Connecting to OBS…";
inline constexpr std::string_view LOST = "Lost the connection to OBS. Reconnecting…";
inline constexpr std::string_view CONNECTED = "Connected to OBS";
inline constexpr std::string_view STOPPED = "OBS closed. VANTORE reconnects when it's open again.";
inline constexpr std::string_view AUTH_FAILED =
    "OBS rejected the password. Copy it from OBS → Tools → WebSocket Server Settings → Show Connect Info.";
inline constexpr std::string_view NOT_RUNNING =
    "OBS isn't running, or its WebSocket server is off. In OBS: Tools → WebSocket Server Settings → Enable "
    "WebSocket server.";
inline constexpr std::string_view NO_ANSWER =
    "OBS didn't answer. Check the address and port in VANTORE match OBS → Tools → WebSocket Server Settings.";
inline constexpr std::string_view NO_GREETING = "OBS didn't greet us";
inline constexpr std::string_view CONNECTION_CLOSED = "Connection closed";
}  // namespace obs_text

// The request types the page may send to OBS through `obs_request`.
inline constexpr std::array<std::string_view, 29> OBS_REQUEST_ALLOW_LIST = {
    "SetCurrentProgramScene",
    "SetCurrentPreviewScene",
    "TriggerStudioModeTransition",
    "SetStudioModeEnabled",
    "GetSceneItemList",
    "SetSceneItemEnabled",
    "GetSceneItemId",
    "SetInputMute",
    "ToggleInputMute",
    "SetInputVolume",
    "StartStream",
    "StopStream",
    "StartRecord",
    "StopRecord",
    "PauseRecord",
    "ResumeRecord",
    "ToggleRecordPause",
    "GetRecordDirectory",
    "SetCurrentSceneTransition",
    "SetCurrentSceneTransitionDuration",
    "GetSourceScreenshot",
    "StartReplayBuffer",
    "StopReplayBuffer",
    "SaveReplayBuffer",
    "GetReplayBufferStatus",
    "GetStats",
    "GetStreamStatus",
    "GetRecordStatus",
    "GetInputList",
};

// Exact, case-sensitive.
bool obs_request_allowed(std::string_view request_type);

// The answer to OBS's challenge:
// base64(SHA-256(base64(SHA-256(password + salt)) + challenge)).
std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge);

// Why a connection attempt failed, as far as the user needs to know.
enum class ObsFailure {
    Refused,  // nothing listens at the address: OBS or its server is off
    TimedOut,  // no answer in time
    Other,
};

// What a socket's error code says about OBS.
ObsFailure classify_socket_error(const boost::system::error_code& ec);

// The sentence shown for a failed connection attempt; `text` is the
// failure's own text, shown for failures of no known kind.
std::string obs_failure_sentence(ObsFailure failure, std::string_view text);

// The Identify message (op 1), with the authentication answer when Hello's
// data asked for one; the password is only used to compute that answer.
nlohmann::json obs_identify_message(const nlohmann::json& hello_data, std::string_view password);

}  // namespace vantore
