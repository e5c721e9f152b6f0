/*
 * Keeps the studio's collection of scenes and sources the same in the store, in memory and in the
 * engine. A save is normalised, written to the store, shared in memory and then handed to the
 * engine, according to the engine's state; a failure at one step leaves the later ones undone.
 * save_collection() does it all in one blocking call, while store_edit() only sends to the engine
 * and leaves the wait and the event to finish_save(). The idle engine here refuses nearly all
 * requests with an error, and the status is turned into JSON.
 */
#include <cmath>

#include "core/result.h"
#include "store/store.h"
#include "studio_engine/studio_engine.h"

namespace vantore {

namespace {

nlohmann::json number_json(double d)
{
    // JSON has no NaN or infinity, so such a number becomes an explicit null.
    if (!std::isfinite(d)) {
        return nullptr;
    }
    return d;
}

// The bare error converts to a Result of whatever type the calling method returns.
tl::unexpected<Error> not_started()
{
    return fail(Error::coded(std::string(ENGINE_NOT_STARTED), "Start the Studio first"));
}

// Whatever in a changed collection the engine can't just move into place.
bool needs_rebuild(const Collection& was, const Collection& now)
{
    // Video and audio are compared whole, so even a changed volume or mute asks for a rebuild. A
    // new program scene alone doesn't: store_and_share() reports that separately.
    return !same_structure(was, now) || was.video != now.video || was.audio != now.audio;
}

}  // namespace

nlohmann::json engine_status_json(const EngineStatus& s)
{
    return nlohmann::json{{"state", s.state},
                          {"detail", s.detail},
                          {"progress", number_json(static_cast<double>(s.progress))},
                          {"version", s.version},
                          {"encoder", s.encoder},
                          {"streaming", s.streaming},
                          {"recording", s.recording},
                          {"linking", s.linking},
                          {"replay", s.replay},
                          {"replay_seconds", s.replay_seconds},
                          {"stream_kbps", number_json(s.stream_kbps)},
                          {"dropped_frames", s.dropped_frames},
                          {"total_frames", s.total_frames},
                          {"reconnecting", s.reconnecting},
                          {"record_path", s.record_path},
                          {"since", number_json(s.since)}};
}

Result<void> IdleStudioEngine::start(Collection)
{
    return fail(Error::coded(std::string(ENGINE_NOT_BUILT), "The Studio engine isn't built yet."));
}

Result<void> IdleStudioEngine::apply_collection(Collection, bool)
{
    return not_started();
}

Result<void> IdleStudioEngine::switch_scene(Collection, std::string)
{
    return not_started();
}

Result<std::shared_ptr<EngineReply>> IdleStudioEngine::send_collection(Collection, bool, std::optional<std::string>)
{
    return not_started();
}

Result<std::vector<Choice>> IdleStudioEngine::source_choices(SourceKind kind)
{
    // Only the kinds whose choices come from a running engine fail. The others have nothing to
    // choose from, which is an empty list and no error.
    switch (kind) {
    case SourceKind::Display:
    case SourceKind::Window:
    case SourceKind::Game:
    case SourceKind::Camera:
        return not_started();
    default:
        return std::vector<Choice>{};
    }
}

Result<std::vector<Choice>> IdleStudioEngine::audio_devices(bool)
{
    return not_started();
}

Result<void> IdleStudioEngine::start_stream(std::string, std::string, std::uint32_t)
{
    return not_started();
}

Result<void> IdleStudioEngine::start_recording(std::string)
{
    return not_started();
}

Result<void> IdleStudioEngine::start_link(std::string)
{
    return not_started();
}

Result<void> IdleStudioEngine::start_replay(std::uint32_t, std::string)
{
    return not_started();
}

Result<std::string> IdleStudioEngine::save_replay()
{
    return not_started();
}

// A missing or unreadable value gives the default, a readable one is repaired by normalising. The
// result isn't written back, so the stored text stays as it was until the next save.
Collection stored_collection(Store& store)
{
    auto value = store.get_setting(COLLECTION_SETTING);
    if (!value) {
        return default_collection();
    }
    auto read = Collection::from_value(*value);
    if (!read) {
        return default_collection();
    }
    return normalize_collection(std::move(*read));
}

Stage::Stage(EventBus events, std::shared_ptr<Store> store, std::unique_ptr<StudioEngine> engine, Collection collection)
    : m_events(std::move(events)), m_store(std::move(store)), m_engine(std::move(engine)),
      m_collection(std::move(collection))
{
    VANTORE_ASSERT(m_store != nullptr, "the stage needs the store");
    VANTORE_ASSERT(m_engine != nullptr, "the stage needs an engine");
}

namespace {

bool starting_up(const std::string& state)
{
    return state == "starting" || state == "downloading";
}

}  // namespace

// A save while the engine starts: the engine builds the copy it was started
// with, so the saved one is queued behind its start-up, whole, with its
// program scene. Nobody waits for that answer: a start-up may take longer
// than a reply's limit, and a failed one answers no request.
void Stage::queue_behind_start_up(const Collection& now)
{
    auto queued = m_engine->send_collection(now, true, now.current);
    (void)queued;
}

Collection Stage::collection() const
{
    std::lock_guard lock(m_mutex);
    return m_collection;
}

// Callers hold m_save_mutex, so m_collection can't change between the two short locks, and
// collection() needn't wait for the store. The comparison has to come before the new value
// replaces the old one, and the store before memory: when the write fails, readers still see what
// is stored.
Result<Stage::Change> Stage::store_and_share(const Collection& now)
{
    Change change;
    {
        std::lock_guard lock(m_mutex);
        change.rebuild = needs_rebuild(m_collection, now);
        change.scene_changed = m_collection.current != now.current;
    }
    TRY(m_store->put_setting(COLLECTION_SETTING, collection_json(now)));
    {
        std::lock_guard lock(m_mutex);
        m_collection = now;
    }
    return change;
}

// The save lock is held through the engine calls, so the engine gets saves in the order they were
// stored. An engine error is returned after the collection is stored and shared, and then no event
// goes out. With the engine off or failed, the save still succeeds and is announced.
Result<Collection> Stage::save_collection(Collection collection)
{
    std::lock_guard saving(m_save_mutex);
    Collection now = normalize_collection(std::move(collection));
    TRY_ASSIGN(auto change, store_and_share(now));
    auto state = m_engine->status().state;
    if (state == "ready") {
        TRY(m_engine->apply_collection(now, change.rebuild));
        if (change.scene_changed) {
            TRY(m_engine->switch_scene(now, now.current));
        }
    } else if (starting_up(state)) {
        queue_behind_start_up(now);
    }
    publish_event(m_events, "engine.collection", nlohmann::json{{"current", now.current}});
    return now;
}

Result<SentCollection> Stage::store_edit(const std::function<Result<void>(Collection&)>& edit)
{
    std::lock_guard saving(m_save_mutex);
    // The copy is taken under the save lock, so no other save can come between reading and storing
    // and be lost. A failing edit touches only this copy.
    Collection now = collection();
    TRY(edit(now));
    now = normalize_collection(std::move(now));
    TRY_ASSIGN(auto change, store_and_share(now));
    // Copied before now is moved into the engine call below. The null reply stays when there is
    // nothing to wait for.
    SentCollection sent{now, nullptr};
    auto state = m_engine->status().state;
    if (starting_up(state)) {
        queue_behind_start_up(now);
    } else if (state == "ready") {
        std::optional<std::string> cut_to;
        if (change.scene_changed) {
            cut_to = now.current;
        }
        TRY_ASSIGN(sent.engine, m_engine->send_collection(std::move(now), change.rebuild, std::move(cut_to)));
    }
    return sent;
}

Result<SentCollection> Stage::store_collection(Collection collection)
{
    return store_edit([&collection](Collection& current) -> Result<void> {
        current = std::move(collection);
        return ok();
    });
}

// Takes its argument by value, so it lives on in the coroutine while the engine answers. The save
// lock isn't held here, so other saves can go on meanwhile. An engine error ends it without the
// event.
boost::asio::awaitable<Result<Collection>> Stage::finish_save(SentCollection sent)
{
    if (sent.engine != nullptr) {
        auto reply = std::move(sent.engine);
        auto answered = co_await reply->answer();
        if (!answered) {
            co_return fail(std::move(answered.error()));
        }
    }
    publish_event(m_events, "engine.collection", nlohmann::json{{"current", sent.collection.current}});
    co_return std::move(sent.collection);
}

}  // namespace vantore
