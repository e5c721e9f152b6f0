#pragma once

// The studio's scene collection: the sources the user added, the scenes that
// place them on the canvas, the program scene, the two audio captures, the
// canvas and the fade between scenes. Plain values, copied whole wherever
// they go; the one shared copy lives in the Stage.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

// What a source captures or shows. The order is the kinds' index.
enum class SourceKind : std::uint8_t { Display, Window, Game, Camera, Image, Text, Browser, Media, Color };

inline constexpr std::array<std::string_view, 9> SOURCE_KIND_NAMES = {"display", "window",  "game",  "camera", "image",
                                                                      "text",    "browser", "media", "color"};

std::string_view source_kind_name(SourceKind kind);

// A kind from its name ("text"), or from an object whose one key is a name
// and whose value is null ({"text": null}).
Result<SourceKind> read_source_kind(const nlohmann::json& value);

// The audio device text that stands for the system's default device.
std::string default_device();

struct Source {
    std::string id;
    std::string name;
    SourceKind kind = SourceKind::Display;
    nlohmann::json settings;  // the capture's own settings; an object once normalised

    bool operator==(const Source&) const = default;
};

struct Crop {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    bool operator==(const Crop&) const = default;
};

// One placement of a source in a scene, in canvas pixels.
struct Item {
    std::string id;
    std::string source;
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    Crop crop;
    bool visible = true;
    bool locked = false;
    bool stretch = false;

    bool operator==(const Item&) const = default;
};

struct Scene {
    std::string id;
    std::string name;
    std::vector<Item> items;

    bool operator==(const Scene&) const = default;
};

struct Audio {
    std::string desktop = default_device();  // empty: no desktop-audio capture
    std::string mic = default_device();  // empty: no microphone capture
    float desktop_volume = 1.0F;
    float mic_volume = 1.0F;
    bool desktop_muted = false;
    bool mic_muted = false;

    bool operator==(const Audio&) const = default;
};

struct Video {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t fps = 60;

    bool operator==(const Video&) const = default;
};

struct Collection {
    std::vector<Source> sources;
    std::vector<Scene> scenes;
    std::string current;  // the program scene's id
    Audio audio;
    Video video;
    std::uint32_t transition_ms = 300;  // the fade when the program scene changes

    bool operator==(const Collection&) const = default;

    // Reads a collection as the page sends it and as it is stored: an object
    // of its fields or an array of them in order, at every level. Refuses
    // wrong types, missing fields and values out of a field's range; never
    // half-reads. Does not repair anything (normalize_collection does).
    static Result<Collection> from_value(const nlohmann::json& value);

    // The first scene with this id, or none.
    const Scene* scene(std::string_view id) const;
    Scene* scene(std::string_view id);
};

// The collection as JSON: every field present, floats at their exact value.
nlohmann::json collection_json(const Collection& collection);

// Limits that every stored or rendered collection keeps.
inline constexpr std::uint32_t MIN_CANVAS_WIDTH = 640;
inline constexpr std::uint32_t MAX_CANVAS_WIDTH = 3840;
inline constexpr std::uint32_t MIN_CANVAS_HEIGHT = 360;
inline constexpr std::uint32_t MAX_CANVAS_HEIGHT = 2160;
inline constexpr std::uint32_t MAX_TRANSITION_MS = 3000;
inline constexpr std::size_t MAX_SOURCE_NAME_CHARS = 80;
inline constexpr std::size_t MAX_SCENE_NAME_CHARS = 60;
inline constexpr float MIN_ITEM_SIZE = 8.0F;  // also what stays on the canvas of an item
inline constexpr std::int32_t MAX_CROP = 8192;

// Repairs a collection so that it can be rendered as it is: the canvas,
// frame rate, fade and volumes within their limits; sources and scenes with
// empty or repeated ids dropped (the first kept); names without control
// characters and cut to length; items that show no known source or repeat an
// id in their scene dropped; every item at least partly on the canvas; the
// program scene one that exists. A collection left with no scene becomes the
// default collection.
Collection normalize_collection(Collection collection);

// The collection of a first start.
Collection default_collection();

// Adds a source of the kind with its settings and an item for it at the end
// of the scene, placed by kind; the ids of the new source and item. None,
// with the collection unchanged, when no scene has the id.
std::optional<std::pair<std::string, std::string>> add_source_item(Collection& collection, std::string_view scene,
                                                                   SourceKind kind, std::string_view name,
                                                                   nlohmann::json settings);

// Whether two collections have the same sources (id, kind, name, settings in
// any key order) and the same scenes with the same items (ids and sources),
// in the same order: what the engine must build again when it changes.
// Scene names, item geometry and flags, the program scene and the fade don't
// count.
bool same_structure(const Collection& a, const Collection& b);

}  // namespace vantore
