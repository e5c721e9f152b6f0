#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.h"

namespace vantore {

class Core;
class StudioEngine;

// The `stage` scheme: the engine's newest preview image for any request, or
// 204 while it has none. Never waits for the engine.
SchemeResponse stage_response(const StudioEngine& engine);

// Closing the main window exits only when `close_to_tray` is the JSON value
// false; absent, unreadable or anything else keeps the program in the tray.
CloseAction close_action_for(const std::optional<nlohmann::json>& close_to_tray);
// The same on a desktop that may show no tray icons: unless it surely does,
// the window is minimised instead of going to a tray nobody sees.
CloseAction close_action_for(const std::optional<nlohmann::json>& close_to_tray, std::optional<bool> tray_shown);

// The window went to the tray: slow sampling, no OBS meters (OBS is asked to
// stop sending them when a view had asked for them), `ui.closed`.
void went_to_tray(Core& core);

// "Quit VANTORE": stops every output that could be left running, capture
// studio first, then the built-in engine (waiting until it is off) and the
// relay; logs each step. Blocks: never on the window thread.
void stop_outputs(Core& core);

bool has_minimized_arg(int argc, char** argv);
// Started by a WebDriver test: accept WebKit's automation session.
bool has_automation_arg(int argc, char** argv);

}  // namespace vantore
