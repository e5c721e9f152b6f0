// The Studio page: the built-in engine's state, starting it, editing the
// scene collection, the devices, screens and windows a source can show, the
// preview, recording and going live.
//
// The state answers from memory. An edit is stored on the stage's lane, one
// at a time in the order the page sent them, and queued for the engine there;
// the engine's answer is then awaited by the task without holding a thread.
// Going live takes the relay's steps shared with the capture studio
// (app/state/going_live.h), then starts the engine's stream to the ingest.

#include <algorithm>
#include <set>

#include "app/state/core.h"
#include "app/state/going_live.h"
#include "commands/bodies.h"
#include "core/runtime.h"
#include "platform/paths.h"
#include "studio_engine/studio_engine.h"

namespace vantore {

namespace asio = boost::asio;

namespace {

json choices_json(const std::vector<Choice>& choices)
{
    json out = json::array();
    for (const auto& c : choices) {
        out.push_back(json{{"name", c.name}, {"value", c.value}});
    }
    return out;
}

// Removes every item `item` of the scene, then every source that no item of
// any scene shows any more. Nothing changes when no scene has the id.
void remove_item(Collection& collection, const std::string& scene_id, const std::string& item)
{
    Scene* scene = collection.scene(scene_id);
    if (scene == nullptr) {
        return;
    }
    std::erase_if(scene->items, [&item](const Item& i) { return i.id == item; });
    std::set<std::string> shown;
    for (const auto& s : collection.scenes) {
        for (const auto& i : s.items) {
            shown.insert(i.source);
        }
    }
    std::erase_if(collection.sources, [&shown](const Source& s) { return shown.count(s.id) == 0; });
}

// The store half of an edit, run on the stage's lane. Plain function objects:
// g++ 12 mishandles closures held by coroutine frames.
struct SaveWhole {
    std::shared_ptr<Stage> stage;
    Collection collection;
    Result<SentCollection> operator()() { return stage->store_collection(std::move(collection)); }
};

struct AddSource {
    std::shared_ptr<Stage> stage;
    std::string scene;
    SourceKind kind = SourceKind::Display;
    std::string name;
    json settings;
    Result<SentCollection> operator()()
    {
        return stage->store_edit([this](Collection& c) -> Result<void> {
            if (!add_source_item(c, scene, kind, name, settings)) {
                return fail(Error::coded(std::string(ENGINE_NO_SCENE), "That scene doesn't exist"));
            }
            return ok();
        });
    }
};

struct RemoveItem {
    std::shared_ptr<Stage> stage;
    std::string scene;
    std::string item;
    Result<SentCollection> operator()()
    {
        return stage->store_edit([this](Collection& c) -> Result<void> {
            remove_item(c, scene, item);
            return ok();
        });
    }
};

struct SourceChoices {
    std::shared_ptr<Stage> stage;
    SourceKind kind = SourceKind::Display;
    Result<std::vector<Choice>> operator()() const { return stage->engine().source_choices(kind); }
};

struct AudioDevices {
    std::shared_ptr<Stage> stage;
    json operator()() const
    {
        // Both are asked whatever the first answers; a side that fails is empty.
        auto outputs = stage->engine().audio_devices(true);
        auto inputs = stage->engine().audio_devices(false);
        return json{{"outputs", choices_json(outputs.value_or(std::vector<Choice>{}))},
                    {"inputs", choices_json(inputs.value_or(std::vector<Choice>{}))}};
    }
};

struct StartRecording {
    std::shared_ptr<Stage> stage;
    Result<void> operator()() const { return stage->engine().start_recording(new_recording_path()); }
};

struct StopRecording {
    std::shared_ptr<Stage> stage;
    bool operator()() const
    {
        stage->engine().stop_recording();
        return true;
    }
};

struct StartStream {
    std::shared_ptr<Stage> stage;
    std::string server;
    std::string key;
    std::uint32_t kbps = 0;
    Result<void> operator()() const { return stage->engine().start_stream(server, key, kbps); }
};

struct StopStream {
    std::shared_ptr<Stage> stage;
    bool operator()() const
    {
        stage->engine().stop_stream();
        return true;
    }
};

// A live capture studio would publish to the same ingest: it ends first.
struct StopCaptureStudio {
    std::shared_ptr<Core> core;
    bool operator()() const
    {
        if (!core->studio->is_live()) {
            return false;
        }
        core->studio->shutdown();
        return true;
    }
};

// Start attempts of going live, and the wait after each failed one: the
// attempt's number and one more, times this step.
constexpr int GO_LIVE_ATTEMPTS = 4;
constexpr std::chrono::milliseconds GO_LIVE_BACK_OFF{800};

// Stores the edit on the stage's lane, then awaits the engine's answer.
template <typename Edit>
asio::awaitable<Result<Reply>> save_on_lane(CommandContext ctx, Edit edit)
{
    Core& core = ctx.c();
    auto stage = core.stage;
    auto sent = co_await ctx.runtime->run_in_lane(STAGE_AREA, std::move(edit));
    if (!sent) {
        co_return fail(std::move(sent.error()));
    }
    auto saved = co_await stage->finish_save(std::move(*sent));
    if (!saved) {
        co_return fail(std::move(saved.error()));
    }
    co_return Reply(stage_state(core));
}

}  // namespace

std::uint32_t go_live_kbps(std::optional<std::uint32_t> asked)
{
    return std::clamp(asked.value_or(DEFAULT_GO_LIVE_KBPS), MIN_GO_LIVE_KBPS, MAX_GO_LIVE_KBPS);
}

json stage_state(Core& core)
{
    Collection collection = core.stage->collection();
    const StudioEngine& engine = core.stage->engine();
    json sizes = json::object();
    for (const auto& source : collection.sources) {
        if (auto size = engine.source_size(source.id)) {
            sizes[source.id] = json::array({size->first, size->second});
        }
    }
    return json{{"collection", collection_json(collection)},
                {"status", engine_status_json(engine.status())},
                {"sizes", std::move(sizes)},
                {"platforms_ready", core.platforms_ready()},
                // The LAN link's receiving side isn't built: never receiving.
                {"link", json{{"receiving", false}}}};
}

Result<json> read_collection_arg(const json& value)
{
    TRY_ASSIGN(auto collection, Collection::from_value(value));
    return collection_json(collection);
}

Result<json> read_source_kind_arg(const json& value)
{
    TRY_ASSIGN(auto kind, read_source_kind(value));
    return json(source_kind_name(kind));
}

Result<Reply> cmd_stage_get(const CommandContext& ctx, const Args&)
{
    return Reply(stage_state(ctx.c()));
}

Result<Reply> cmd_stage_start(const CommandContext& ctx, const Args&)
{
    Core& core = ctx.c();
    TRY(core.stage->engine().start(core.stage->collection()));
    return Reply(stage_state(core));
}

asio::awaitable<Result<Reply>> cmd_stage_save(CommandContext ctx, Args args)
{
    auto collection = Collection::from_value(args.value(0));
    if (!collection) {
        co_return fail(std::move(collection.error()));
    }
    SaveWhole edit{ctx.c().stage, std::move(*collection)};
    co_return co_await save_on_lane(std::move(ctx), std::move(edit));
}

asio::awaitable<Result<Reply>> cmd_stage_add_source(CommandContext ctx, Args args)
{
    auto kind = read_source_kind(args.value(1));
    if (!kind) {
        co_return fail(std::move(kind.error()));
    }
    const json& settings = args.value(3);
    AddSource edit{ctx.c().stage, args.text(0), *kind, args.text(2), settings.is_object() ? settings : json::object()};
    co_return co_await save_on_lane(std::move(ctx), std::move(edit));
}

asio::awaitable<Result<Reply>> cmd_stage_remove_item(CommandContext ctx, Args args)
{
    RemoveItem edit{ctx.c().stage, args.text(0), args.text(1)};
    co_return co_await save_on_lane(std::move(ctx), std::move(edit));
}

asio::awaitable<Result<Reply>> cmd_stage_choices(CommandContext ctx, Args args)
{
    auto kind = read_source_kind(args.value(0));
    if (!kind) {
        co_return fail(std::move(kind.error()));
    }
    SourceChoices work{ctx.c().stage, *kind};
    auto choices = co_await ctx.runtime->run_blocking(std::move(work));
    if (!choices) {
        co_return fail(std::move(choices.error()));
    }
    co_return Reply(choices_json(*choices));
}

asio::awaitable<Result<Reply>> cmd_stage_audio_devices(CommandContext ctx, Args)
{
    AudioDevices work{ctx.c().stage};
    auto devices = co_await ctx.runtime->run_blocking(std::move(work));
    co_return Reply(std::move(devices));
}

Result<Reply> cmd_stage_preview(const CommandContext& ctx, const Args& args)
{
    ctx.c().stage->engine().set_preview(args.yes_no(0));
    return Reply(json(true));
}

asio::awaitable<Result<Reply>> cmd_stage_record(CommandContext ctx, Args args)
{
    auto core = ctx.core;
    if (args.yes_no(0)) {
        StartRecording start{core->stage};
        auto started = co_await ctx.runtime->run_blocking(std::move(start));
        if (!started) {
            co_return fail(std::move(started.error()));
        }
    } else {
        // A stop reports nothing and never fails.
        StopRecording stop{core->stage};
        (void)co_await ctx.runtime->run_blocking(std::move(stop));
    }
    co_return Reply(stage_state(*core));
}

asio::awaitable<Result<Reply>> cmd_stage_go_live(CommandContext ctx, Args args)
{
    auto core = ctx.core;
    const std::uint32_t kbps = go_live_kbps(args.opt_u32(0));
    auto ready = co_await need_ready_platform(core);
    if (!ready) {
        co_return fail(std::move(ready.error()));
    }
    if (core->stage->engine().status().streaming) {
        co_return Reply(stage_state(*core));
    }
    StopCaptureStudio stop_studio{core};
    (void)co_await ctx.runtime->run_blocking(std::move(stop_studio));
    auto prepared = co_await prepare_relay(core, *ctx.runtime);
    if (!prepared) {
        co_return fail(std::move(prepared.error()));
    }

    // The engine thread answers a start only once the output started or
    // failed; a failure may be passing (the ingest still coming up), so it
    // is tried again after a growing wait.
    const IngestAddress ingest = ingest_address(*core);
    auto timers = core->timers;
    Error last;
    for (int attempt = 0; attempt < GO_LIVE_ATTEMPTS; ++attempt) {
        StartStream start{core->stage, ingest.server, ingest.key, kbps};
        auto started = co_await ctx.runtime->run_blocking(std::move(start));
        if (started) {
            publish_event(core->events, "obs.stream.started", json{{"source", "vantore_studio"}});
            co_return Reply(stage_state(*core));
        }
        last = std::move(started.error());
        auto deadline = timers->now() + GO_LIVE_BACK_OFF * (attempt + 1);
        (void)co_await timers->wait_until(deadline);
    }
    last.message = "Couldn't go live: " + last.message;
    co_return fail(std::move(last));
}

asio::awaitable<Result<Reply>> cmd_stage_stop_live(CommandContext ctx, Args)
{
    auto core = ctx.core;
    // The engine announces the end of its stream itself, where the stream
    // ends: nothing is published here.
    StopStream stop{core->stage};
    (void)co_await ctx.runtime->run_blocking(std::move(stop));
    co_return Reply(stage_state(*core));
}

}  // namespace vantore
