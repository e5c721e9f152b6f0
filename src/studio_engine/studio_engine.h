#pragma once

// The built-in studio engine as the rest of the program sees it, and the
// stage: the engine with its scene collection.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_bus.h"

namespace vantore {

class StudioEngine {
public:
    virtual ~StudioEngine() = default;
    // The newest encoded preview image, or none; never waits for the engine.
    virtual std::shared_ptr<const std::vector<std::uint8_t>> preview_frame() const = 0;
    virtual nlohmann::json status() const = 0;
    virtual bool streaming_or_recording() const = 0;
    // Stops every output and the engine; harmless when it does not run.
    virtual void shutdown() = 0;
};

// An engine that is off: nothing to show, nothing to stop. What the stage
// scheme answers from before Core exists.
class IdleStudioEngine final : public StudioEngine {
public:
    std::shared_ptr<const std::vector<std::uint8_t>> preview_frame() const override { return nullptr; }
    nlohmann::json status() const override;
    bool streaming_or_recording() const override { return false; }
    void shutdown() override {}
};

// The area's engine (studio_engine_*.cpp).
std::unique_ptr<StudioEngine> create_studio_engine(EventBus events);

// The studio engine front: the engine and the scene collection.
class Stage {
public:
    Stage(EventBus events, std::unique_ptr<StudioEngine> engine, nlohmann::json collection)
        : m_events(std::move(events)), m_engine(std::move(engine)), m_collection(std::move(collection))
    {}
    StudioEngine& engine() const { return *m_engine; }
    nlohmann::json collection() const;

private:
    EventBus m_events;
    std::unique_ptr<StudioEngine> m_engine;
    mutable std::mutex m_mutex;
    nlohmann::json m_collection;
};

}  // namespace vantore
