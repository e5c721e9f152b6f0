#include "app/shell_wiring.h"

#include <string_view>

#include "app/state/core.h"
#include "obs/obs_client.h"

namespace vantore {

namespace {

bool has_arg(int argc, char** argv, std::string_view wanted)
{
    for (int i = 1; i < argc; ++i) {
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
    if (close_to_tray && close_to_tray->is_boolean() && !close_to_tray->get<bool>()) {
        return CloseAction::Exit;
    }
    return CloseAction::HideToTray;
}

void went_to_tray(Core& core)
{
    core.sysmon->visible_views.exchange(0);
    // OBS is asked to stop sending meters once its connection task can
    // re-identify; until then dropping the count is all there is to do.
    core.obs->meter_listeners.exchange(0);
    publish_event(core.events, "ui.closed", nlohmann::json::object());
}

void stop_outputs(Core& core)
{
    core.studio->shutdown();
    core.stage->engine().shutdown();
    core.relay->stop();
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
