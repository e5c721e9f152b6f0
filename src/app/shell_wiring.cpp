/*
 * Answers the shell's questions about the preview image, window closing and start-up flags, and
 * carries out the two changes that reach into Core: going to the tray and quitting. The answers
 * depend only on their arguments. went_to_tray and stop_outputs act through Core's parts, and
 * there the order of steps matters.
 */
#include "app/shell_wiring.h"

#include <string_view>

#include "app/state/core.h"
#include "logging/log.h"
#include "obs/obs_client.h"

namespace vantore {

namespace {

constexpr std::string_view QUIT_LOG_TARGET = "vantore_lib";

bool has_arg(int argc, char** argv, std::string_view wanted)
{
    for (int i = 1; i < argc; ++i) {
        // The null test comes first because comparing would build a string_view from a null
        // pointer, which is undefined.
        if (argv[i] != nullptr && wanted == argv[i]) {
            return true;
        }
    }
    return false;
}

}  // namespace

SchemeResponse stage_response(const StudioEngine& engine)
{
    SchemeResponse response;
    // This shared pointer keeps the image alive until its bytes are copied below.
    auto frame = engine.preview_frame();
    if (frame == nullptr) {
        response.status = 204;
        response.headers = {{"Access-Control-Allow-Origin", "*"}};
        return response;
    }
    response.status = 200;
    response.content_type = "image/jpeg";
    response.headers = {{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}};
    response.body.assign(frame->begin(), frame->end());
    return response;
}

CloseAction close_action_for(const std::optional<nlohmann::json>& close_to_tray)
{
    // get<bool> throws on other JSON types, so is_boolean must come first.
    if (close_to_tray && close_to_tray->is_boolean() && !close_to_tray->get<bool>()) {
        return CloseAction::Exit;
    }
    return CloseAction::HideToTray;
}

CloseAction close_action_for(const std::optional<nlohmann::json>& close_to_tray, std::optional<bool> tray_shown)
{
    CloseAction action = close_action_for(close_to_tray);
    // An unknown tray (nullopt) counts like a missing one; Exit passes through unchanged.
    if (action == CloseAction::HideToTray && tray_shown != true) {
        return CloseAction::Minimize;
    }
    return action;
}

void went_to_tray(Core& core)
{
    core.sysmon->visible_views.exchange(0);
    // With no view left to show them, OBS stops sending audio levels.
    if (core.obs->meter_listeners.exchange(0) > 0) {
        // The counter is already zero here, so a repeated call skips this request.
        core.obs->reidentify();
    }
    publish_event(core.events, "ui.closed", nlohmann::json::object());
}

void stop_outputs(Core& core)
{
    log_info(QUIT_LOG_TARGET, "Quitting: stopping the capture studio, the Studio engine and the relay");
    core.studio->shutdown();
    // Waits until the engine is off, within the engine's own limits.
    core.stage->engine().shutdown();
    log_info(QUIT_LOG_TARGET, "Quitting: the Studio engine is " + core.stage->engine().status().state);
    core.relay->stop();
    log_info(QUIT_LOG_TARGET, "Quitting: the relay is stopped");
}

bool has_minimized_arg(int argc, char** argv)
{
    return has_arg(argc, argv, "--minimized");
}

bool has_automation_arg(int argc, char** argv)
{
    return has_arg(argc, argv, "--automation");
}

}  // namespace vantore
