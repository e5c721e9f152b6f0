/*
 * Declares a table of pointers to the OBS library's functions, so that the engine can call them
 * without a link-time dependency. One macro list drives both sides: here it is expanded into the
 * members of ObsApi, and in load_obs_api into one lookup per member, so the two can't drift apart.
 * The runtime has to be opened before load_obs_api is called, and calls then go through the table
 * it returns. The folder, display and font helpers take nothing from the table, so they can be
 * used before it is loaded.
 */
#pragma once

// The rendering library's functions, looked up by name in the runtime the
// engine opened (the program does not link the library), and what the
// library needs from the system: its folders, the X display, fonts.
// Types come from the library's installed headers.

#include <obs-nix-platform.h>
#include <obs.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/engine_runtime.h"

namespace vantore {

// Every function of the library that the engine calls.
#define VANTORE_OBS_FUNCTIONS(X)                                                                                       \
    X(obs_initialized)                                                                                                 \
    X(obs_startup)                                                                                                     \
    X(obs_set_nix_platform)                                                                                            \
    X(obs_set_nix_platform_display)                                                                                    \
    X(obs_add_data_path)                                                                                               \
    X(obs_open_module)                                                                                                 \
    X(obs_init_module)                                                                                                 \
    X(obs_post_load_modules)                                                                                           \
    X(obs_get_module)                                                                                                  \
    X(obs_reset_audio)                                                                                                 \
    X(obs_reset_video)                                                                                                 \
    X(obs_get_video_info)                                                                                              \
    X(obs_get_version_string)                                                                                          \
    X(obs_wait_for_destroy_queue)                                                                                      \
    X(obs_set_output_source)                                                                                           \
    X(obs_get_output_source)                                                                                           \
    X(obs_get_source_by_name)                                                                                          \
    X(obs_get_source_properties)                                                                                       \
    X(obs_source_create)                                                                                               \
    X(obs_source_create_private)                                                                                       \
    X(obs_source_get_ref)                                                                                              \
    X(obs_source_release)                                                                                              \
    X(obs_source_remove)                                                                                               \
    X(obs_source_removed)                                                                                              \
    X(obs_source_update)                                                                                               \
    X(obs_source_get_settings)                                                                                         \
    X(obs_source_get_id)                                                                                               \
    X(obs_source_get_name)                                                                                             \
    X(obs_source_get_display_name)                                                                                     \
    X(obs_source_get_width)                                                                                            \
    X(obs_source_get_height)                                                                                           \
    X(obs_source_set_volume)                                                                                           \
    X(obs_source_get_volume)                                                                                           \
    X(obs_source_set_muted)                                                                                            \
    X(obs_source_muted)                                                                                                \
    X(obs_source_set_monitoring_type)                                                                                  \
    X(obs_source_get_monitoring_type)                                                                                  \
    X(obs_source_properties)                                                                                           \
    X(obs_properties_get)                                                                                              \
    X(obs_properties_destroy)                                                                                          \
    X(obs_property_list_format)                                                                                        \
    X(obs_property_list_item_count)                                                                                    \
    X(obs_property_list_item_name)                                                                                     \
    X(obs_property_list_item_string)                                                                                   \
    X(obs_property_list_item_int)                                                                                      \
    X(obs_data_create)                                                                                                 \
    X(obs_data_create_from_json)                                                                                       \
    X(obs_data_get_json)                                                                                               \
    X(obs_data_release)                                                                                                \
    X(obs_scene_create)                                                                                                \
    X(obs_scene_release)                                                                                               \
    X(obs_scene_get_source)                                                                                            \
    X(obs_scene_from_source)                                                                                           \
    X(obs_scene_add)                                                                                                   \
    X(obs_scene_enum_items)                                                                                            \
    X(obs_sceneitem_addref)                                                                                            \
    X(obs_sceneitem_release)                                                                                           \
    X(obs_sceneitem_remove)                                                                                            \
    X(obs_sceneitem_get_source)                                                                                        \
    X(obs_sceneitem_get_pos)                                                                                           \
    X(obs_sceneitem_get_bounds)                                                                                        \
    X(obs_sceneitem_get_crop)                                                                                          \
    X(obs_sceneitem_visible)                                                                                           \
    X(obs_sceneitem_get_bounds_type)                                                                                   \
    X(obs_sceneitem_set_alignment)                                                                                     \
    X(obs_sceneitem_set_bounds_type)                                                                                   \
    X(obs_sceneitem_set_bounds_alignment)                                                                              \
    X(obs_sceneitem_set_bounds)                                                                                        \
    X(obs_sceneitem_set_pos)                                                                                           \
    X(obs_sceneitem_set_crop)                                                                                          \
    X(obs_sceneitem_set_visible)                                                                                       \
    X(obs_transition_start)                                                                                            \
    X(obs_transition_set)                                                                                              \
    X(obs_transition_get_active_source)                                                                                \
    X(obs_transition_get_source)                                                                                       \
    X(obs_get_video)                                                                                                   \
    X(obs_add_raw_video_callback)                                                                                      \
    X(obs_remove_raw_video_callback)                                                                                   \
    X(obs_get_audio)                                                                                                   \
    X(obs_enum_encoder_types)                                                                                          \
    X(obs_video_encoder_create)                                                                                        \
    X(obs_audio_encoder_create)                                                                                        \
    X(obs_encoder_set_video)                                                                                           \
    X(obs_encoder_set_audio)                                                                                           \
    X(obs_encoder_get_settings)                                                                                        \
    X(obs_encoder_release)                                                                                             \
    X(obs_output_create)                                                                                               \
    X(obs_output_set_video_encoder)                                                                                    \
    X(obs_output_set_audio_encoder)                                                                                    \
    X(obs_output_start)                                                                                                \
    X(obs_output_stop)                                                                                                 \
    X(obs_output_force_stop)                                                                                           \
    X(obs_output_active)                                                                                               \
    X(obs_output_reconnecting)                                                                                         \
    X(obs_output_get_last_error)                                                                                       \
    X(obs_output_get_total_bytes)                                                                                      \
    X(obs_output_get_frames_dropped)                                                                                   \
    X(obs_output_get_total_frames)                                                                                     \
    X(obs_output_get_signal_handler)                                                                                   \
    X(obs_output_release)                                                                                              \
    X(obs_output_set_service)                                                                                          \
    X(obs_output_set_reconnect_settings)                                                                               \
    X(obs_output_get_proc_handler)                                                                                     \
    X(obs_register_service_s)                                                                                          \
    X(obs_service_create)                                                                                              \
    X(obs_service_release)                                                                                             \
    X(obs_data_get_string)                                                                                             \
    X(obs_get_encoder_by_name)                                                                                         \
    X(proc_handler_call)                                                                                               \
    X(calldata_get_string)                                                                                             \
    X(bfree)                                                                                                           \
    X(signal_handler_connect)                                                                                          \
    X(signal_handler_disconnect)

// One pointer per function, each typed as the library's header declares it.
// Tests may replace an entry after loading.
struct ObsApi {
// Turns a listed name into a member of the same name: X(obs_startup) becomes
// `decltype(&::obs_startup) obs_startup = nullptr;`. The operand of decltype is never evaluated,
// so it takes the type from the header without making the program need the symbol at link time.
// The leading `::` is required, because it names the global function and not the member being
// declared. A default-made ObsApi holds only null pointers, so an entry may be called only after
// load_obs_api has filled the table or a test has set that entry.
#define VANTORE_OBS_MEMBER(name) decltype(&::name) name = nullptr;
    // To add a function, add its name to the list: the member and its lookup both follow from
    // that. The name must be declared by the headers included above, or this expansion doesn't
    // compile. It also becomes a hard requirement at run time, since load_obs_api fails as a whole
    // when a single name is absent. The lookup goes by name alone, so the signatures seen at build
    // time must match those of the library that is opened. The order of the list decides only the
    // layout of the struct and which missing name is reported first.
    VANTORE_OBS_FUNCTIONS(VANTORE_OBS_MEMBER)
#undef VANTORE_OBS_MEMBER
};

// The Debian packages that hold the library and its modules.
inline constexpr const char* OBS_LIBRARY_PACKAGE = "libobs0";
// Both failure messages of load_obs_api name the library package above and not this one, because a
// missing function is a matter of the library itself. With obs_startup absent, for example, the
// text reads "Couldn't get the OBS engine: its library lacks obs_startup; install the Debian
// package libobs0". Both constants are plain C strings, and two of those can't be joined with `+`,
// so a message built from them needs a std::string as one of its first two operands.
inline constexpr const char* OBS_MODULES_PACKAGE = "obs-studio";

// Looks every function up in the opened runtime's library. A missing one
// fails (code RUNTIME_MISSING) with "Couldn't get the OBS engine: " and the
// package to install.
Result<ObsApi> load_obs_api(const EngineRuntime& runtime);

// Where the installed library keeps its data and its modules, as its
// pkg-config file gave them when the program was built.
struct ObsFolders {
    // Built from the install prefix: with a prefix of "/usr" this is "/usr/share/obs/libobs".
    // obs_folders fills the struct by position, in the order data, modules, module_data. All three
    // fields have the same type, so reordering them here without changing that initialiser would
    // still compile and would silently swap the folders.
    std::filesystem::path data;  // the library's own data ("…/share/obs/libobs")
    // Built from the library folder and not from the prefix, because modules are compiled code and
    // belong with the other files for the machine's architecture. With a library folder of
    // "/usr/lib/x86_64-linux-gnu" this is "/usr/lib/x86_64-linux-gnu/obs-plugins". On such a
    // system it can't be derived from `data`, so the two roots are configured separately.
    std::filesystem::path modules;  // the modules' files ("…/obs-plugins")
    // This is the parent of the per-module folders, so a module's name has to be appended to reach
    // its own data: with a prefix of "/usr", a module called "obs-x264" has its data in
    // "/usr/share/obs/obs-plugins/obs-x264". The last part of the path, "obs-plugins", is the same
    // as in `modules`, but the root differs: this one lies under the prefix's "share" folder and
    // holds data, the other under the library folder and holds the compiled files.
    std::filesystem::path module_data;  // each module's data in a folder of its name
};
// Joins two paths fixed at compile time with constant endings and never looks at the disk. A
// returned folder may therefore be absent, for instance when the library isn't installed or when
// the program runs on a system laid out differently from the one it was built for. The environment
// isn't consulted either, so moving the library means building again. Each call makes a new value
// and touches no shared state, so it can be called from any thread and at any time, before
// load_obs_api as well.
ObsFolders obs_folders();

// A connection to the X display for the library to render on; kept open for
// the life of the process. Null when the display can't be opened.
void* open_x_display(const std::string& display);

// The font family to draw text with: `face` when a font of that family is
// installed, else the system's sans-serif family.
std::string installed_font_family(const std::string& face);

}  // namespace vantore
