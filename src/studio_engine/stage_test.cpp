/*
 * Tests how the stage takes a collection through the store, memory, the engine and the event bus,
 * and what is left when one of them fails. The stage works on a real store in a temporary
 * directory and on an engine that only records its calls and can be told to fail, to wait or to
 * report another state. The tests look at all four places after a save, since the order of the
 * steps decides what a failure leaves behind. Some write to the database beside the store, to make
 * a write fail or to plant a value the store wouldn't write itself.
 */
#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/store.h"
#include "studio_engine/studio_engine.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore {
namespace {

using json = nlohmann::json;

// An engine that answers from memory and notes what it was asked.
class NotingEngine final : public IdleStudioEngine {
public:
    struct Apply {
        Collection collection;
        bool rebuild = false;
    };

    Result<void> apply_collection(Collection collection, bool rebuild) override
    {
        // The hook is copied under the lock and run without it. It may block for long, and
        // status() or another call would otherwise be stuck behind it.
        std::function<void()> hook;
        {
            std::lock_guard lock(m_mutex);
            hook = on_apply;
        }
        if (hook) {
            hook();
        }
        std::lock_guard lock(m_mutex);
        // Noted before the error is returned, so a refused call counts as a call too.
        applied.push_back(Apply{std::move(collection), rebuild});
        if (apply_error) {
            return fail(*apply_error);
        }
        return ok();
    }

    struct Sent {
        Collection collection;
        bool rebuild = false;
        std::optional<std::string> cut_to;
    };

    // Noted; an answer nobody waits for.
    Result<std::shared_ptr<EngineReply>> send_collection(Collection collection, bool rebuild,
                                                         std::optional<std::string> cut_to) override
    {
        std::lock_guard lock(m_mutex);
        sent.push_back(Sent{std::move(collection), rebuild, std::move(cut_to)});
        return std::shared_ptr<EngineReply>();
    }

    Result<void> switch_scene(Collection collection, std::string scene) override
    {
        std::lock_guard lock(m_mutex);
        switched.push_back(scene);
        // The stage has to cut to the program scene of the very collection it hands over.
        EXPECT_EQ(collection.current, scene);
        if (switch_error) {
            return fail(*switch_error);
        }
        return ok();
    }

    EngineStatus status() const override
    {
        std::lock_guard lock(m_mutex);
        EngineStatus s;
        s.state = state;
        return s;
    }

    std::string state = "ready";
    std::function<void()> on_apply;  // runs at the start of each apply_collection
    std::optional<Error> apply_error;
    std::optional<Error> switch_error;
    std::vector<Apply> applied;
    std::vector<Sent> sent;
    std::vector<std::string> switched;

private:
    // Mutable because status() is const and locks it too.
    mutable std::mutex m_mutex;
};

class StageTest : public ::testing::Test {
protected:
    // Tests with several cases call this again for each one. That gives a new engine with empty
    // notes and a stage that starts from the default collection, whatever the database holds by
    // then. The directory, the bus and the subscription stay, so events not yet read carry over to
    // the next case.
    void SetUp() override
    {
        auto store = Store::open_in(m_dir.path());
        ASSERT_TRUE(store.has_value()) << store.error().message;
        m_store = *store;
        auto engine = std::make_unique<NotingEngine>();
        m_engine = engine.get();
        m_stage = std::make_shared<Stage>(m_bus, m_store, std::move(engine), default_collection());
    }

    // Takes out all events waiting now, so a call whose result is ignored clears them before the
    // next step.
    std::vector<EventPtr> collection_events()
    {
        std::vector<EventPtr> out;
        while (true) {
            auto got = m_events.try_recv();
            if (!std::holds_alternative<EventPtr>(got)) {
                return out;
            }
            out.push_back(std::get<EventPtr>(got));
        }
    }

    // Runs SQL on a connection of its own, beside the store's.
    void raw_sql(const std::string& sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir.path() / "vantore.db").c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // Declared first and so destroyed last: the store's database file lies in this directory.
    testing::TempDir m_dir;
    std::shared_ptr<Store> m_store;
    EventBus m_bus = EventBus::create();
    EventReceiver m_events = m_bus.subscribe({"engine.collection"});
    // Owned by the stage; SetUp() replaces both, so the pointer is good only until its next call.
    NotingEngine* m_engine = nullptr;
    std::shared_ptr<Stage> m_stage;
};

TEST_F(StageTest, WhatTheReadyEngineIsAskedForEachChange)
{
    struct Case {
        const char* name;
        std::function<void(Collection&)> change;
        bool rebuild;
        bool switches;
    };
    // Each case is one change to the default collection. What the engine can put in place by
    // itself needs no rebuild: positions, scene names, the fade, the program scene. Sources, added
    // items, audio and video do. The last case sets a width of 1921, which is made even again
    // before the comparison, so nothing is left to rebuild for.
    const std::vector<Case> cases = {
        {"an item moved only", [](Collection& c) { c.scenes[1].items[1].x = 10; }, false, false},
        {"a scene renamed only", [](Collection& c) { c.scenes[0].name = "Game"; }, false, false},
        {"the program scene only", [](Collection& c) { c.current = "scn_brb"; }, false, true},
        {"the fade only", [](Collection& c) { c.transition_ms = 1000; }, false, false},
        {"settings in another key order",
         [](Collection& c) {
             // The values are the default's in another order. JSON objects compare by key and
             // value, so this is no change.
             c.sources[1].settings = json::parse(R"({"height": 1080, "width": 1920, "color": 4279898900})");
         },
         false, false},
        {"a source renamed", [](Collection& c) { c.sources[0].name = "Monitor"; }, true, false},
        {"an item added",
         [](Collection& c) { ASSERT_TRUE(add_source_item(c, "scn_game", SourceKind::Text, "T", json::object())); },
         true, false},
        {"a device changed", [](Collection& c) { c.audio.mic = "usb-mic"; }, true, false},
        {"a volume changed", [](Collection& c) { c.audio.desktop_volume = 0.5F; }, true, false},
        {"muted", [](Collection& c) { c.audio.mic_muted = true; }, true, false},
        {"the canvas", [](Collection& c) { c.video.fps = 30; }, true, false},
        {"a source renamed and the program scene",
         [](Collection& c) {
             c.sources[0].name = "Monitor";
             c.current = "scn_soon";
         },
         true, true},
        {"a change normalisation undoes", [](Collection& c) { c.video.width = 1921; }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Collection changed = default_collection();
        c.change(changed);
        auto saved = m_stage->save_collection(changed);
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
        ASSERT_EQ(m_engine->applied.size(), 1U);
        EXPECT_EQ(m_engine->applied[0].rebuild, c.rebuild);
        // The engine has to get the repaired collection that the caller gets back, not the one
        // passed in.
        EXPECT_EQ(m_engine->applied[0].collection, *saved);
        EXPECT_EQ(m_engine->switched,
                  c.switches ? std::vector<std::string>{changed.current} : std::vector<std::string>{});
    }
}

TEST_F(StageTest, ASaveStoresSharesAndAnnouncesTheRepairedCollection)
{
    Collection changed = default_collection();
    changed.video.width = 1281;
    changed.current = "scn_soon";
    // The \t is a tab within the name. Normalising removes it and joins what is left, hence
    // "Screenone" below.
    changed.sources[0].name = "Screen\tone";
    auto saved = m_stage->save_collection(changed);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->video.width, 1280U);
    EXPECT_EQ(saved->sources[0].name, "Screenone");
    EXPECT_EQ(m_stage->collection(), *saved);
    EXPECT_EQ(m_store->get_setting(COLLECTION_SETTING), collection_json(*saved));
    auto events = collection_events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]->data, json({{"current", "scn_soon"}}));
}

// An engine that is off or failed isn't asked. One that is starting builds
// the copy it started with, so the save is queued behind its start-up, whole
// and with its program scene, and nobody waits for the answer.
TEST_F(StageTest, WhileTheEngineIsNotReadyASaveWaitsForNoAnswer)
{
    struct Case {
        const char* state;
        bool queued;
    };
    for (const Case& c :
         {Case{"off", false}, Case{"starting", true}, Case{"downloading", true}, Case{"error", false}}) {
        for (bool as_edit : {false, true}) {
            SCOPED_TRACE(std::string(c.state) + (as_edit ? " edit" : " save"));
            SetUp();
            // Set after SetUp(), which has just made a new engine in the "ready" state.
            m_engine->state = c.state;
            Collection changed = default_collection();
            changed.sources[0].name = "Renamed";
            changed.current = "scn_brb";
            Collection saved;
            if (as_edit) {
                auto sent = m_stage->store_collection(changed);
                ASSERT_TRUE(sent.has_value());
                EXPECT_EQ(sent->engine, nullptr) << "nothing to wait for";
                saved = sent->collection;
            } else {
                auto done = m_stage->save_collection(changed);
                ASSERT_TRUE(done.has_value());
                saved = *done;
                // Only save_collection() announces. store_collection() leaves the event to
                // finish_save(), which isn't called here, so the edit runs add none and each save
                // finds just its own.
                EXPECT_EQ(collection_events().size(), 1U);
            }
            EXPECT_TRUE(m_engine->applied.empty());
            EXPECT_TRUE(m_engine->switched.empty());
            if (c.queued) {
                ASSERT_EQ(m_engine->sent.size(), 1U);
                EXPECT_EQ(m_engine->sent[0].collection, saved);
                EXPECT_TRUE(m_engine->sent[0].rebuild);
                // The scene goes along with the queued collection, since no separate switch is
                // asked for while the engine starts.
                EXPECT_EQ(m_engine->sent[0].cut_to, std::optional<std::string>("scn_brb"));
            } else {
                EXPECT_TRUE(m_engine->sent.empty());
            }
            EXPECT_EQ(m_stage->collection().sources[0].name, "Renamed");
            EXPECT_EQ(m_store->get_setting(COLLECTION_SETTING), collection_json(saved));
        }
    }
}

TEST_F(StageTest, AStoreFailureChangesNothing)
{
    Collection first = default_collection();
    first.sources[0].name = "Stored";
    ASSERT_TRUE(m_stage->save_collection(first));
    // The first save's event and engine call are cleared, so the checks at the end can only find
    // traces of the second.
    collection_events();
    m_engine->applied.clear();
    // From here on each insert into the settings table fails, as on a full disk. The trigger is
    // made after the first save, which had to succeed. It also catches a write that would update
    // an existing row, if that write begins as an insert.
    raw_sql("CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(FAIL, 'disk is full'); END;");

    Collection second = first;
    second.sources[0].name = "Not stored";
    auto saved = m_stage->save_collection(second);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, "database error: disk is full");
    EXPECT_EQ(saved.error().code, STORE_DATABASE_ERROR);
    EXPECT_EQ(m_stage->collection().sources[0].name, "Stored");
    EXPECT_EQ(m_store->get_setting(COLLECTION_SETTING), collection_json(normalize_collection(first)));
    EXPECT_TRUE(m_engine->applied.empty());
    EXPECT_TRUE(collection_events().empty());
}

TEST_F(StageTest, AnEngineFailureComesAfterTheCollectionIsStoredAndShared)
{
    struct Case {
        const char* name;
        bool apply_fails;
        std::size_t switches;
    };
    for (const Case& c : {Case{"apply", true, 0}, Case{"switch", false, 1}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The conditional in the next statement picks one of the two optional errors itself, so
        // the assignment sets just that one.
        Error refusal = Error::coded(std::string(ENGINE_NO_SCENE), "That scene doesn't exist");
        (c.apply_fails ? m_engine->apply_error : m_engine->switch_error) = refusal;
        Collection changed = default_collection();
        changed.current = "scn_brb";
        auto saved = m_stage->save_collection(changed);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), refusal);
        // A failed apply ends the save before the scene switch, hence 0. The failed switch counts
        // as 1, because the engine notes it before refusing.
        EXPECT_EQ(m_engine->switched.size(), c.switches);
        EXPECT_EQ(m_stage->collection().current, "scn_brb");
        EXPECT_EQ(m_store->get_setting(COLLECTION_SETTING), collection_json(m_stage->collection()));
        // The collection is stored and shared by now, but the event comes after the engine calls
        // and is never reached.
        EXPECT_TRUE(collection_events().empty());
    }
}

TEST_F(StageTest, ASaveWaitsUntilTheOneBeforeItIsDone)
{
    // The first save's engine call holds until the test lets it go.
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool open = false;
    std::atomic<bool> in_engine{false};
    std::atomic<int> calls{0};
    m_engine->on_apply = [&] {
        // Only the first call waits at the gate. The second save's call goes straight through, or
        // it would count on the gate as well.
        if (calls++ > 0) {
            return;
        }
        in_engine = true;
        std::unique_lock lock(gate_mutex);
        gate_cv.wait(lock, [&] { return open; });
    };
    Collection first = default_collection();
    first.sources[0].name = "First";
    std::thread a([&] { EXPECT_TRUE(m_stage->save_collection(first).has_value()); });
    // The second save may start only once the first is inside the engine and so holds the save
    // lock. Otherwise either of them could come first.
    ASSERT_TRUE(testing::wait_until([&] { return in_engine.load(); }));

    Collection second = default_collection();
    second.sources[0].name = "Second";
    std::thread b([&] { EXPECT_TRUE(m_stage->save_collection(second).has_value()); });
    auto second_stored = [&] {
        auto stored = m_store->get_setting(COLLECTION_SETTING);
        return stored && (*stored)["sources"][0]["name"] == "Second";
    };
    // Not stored while the first save is still with the engine.
    EXPECT_FALSE(testing::wait_until(second_stored, std::chrono::milliseconds(300)));
    {
        // Changed under the mutex, so the waiting thread can't miss it between checking the
        // condition and going to sleep.
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_cv.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(m_stage->collection().sources[0].name, "Second");
    EXPECT_EQ(m_store->get_setting(COLLECTION_SETTING), collection_json(m_stage->collection()));
    EXPECT_EQ(m_engine->applied.size(), 2U);
    EXPECT_EQ(m_engine->applied.back().collection.sources[0].name, "Second");
}

TEST(StoredCollection, TheStoredValueRepairedOrTheDefault)
{
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // the text in the settings table; none: no row
        std::function<void(const Collection&)> check;
    };
    Collection custom = default_collection();
    // The scene taken out is "scn_game", which current still names below, so the repair has to
    // choose another: "scn_soon". The odd 1281x721 becomes 1280x720.
    custom.scenes.erase(custom.scenes.begin());
    custom.video = Video{1281, 721, 60};
    custom.current = "scn_game";
    // Text that can't be parsed, a value of the wrong shape and one that leaves no scene all end
    // at the default collection. Only the "readable, repaired" case keeps what was stored, with
    // its faults mended.
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, [](const Collection& c) { EXPECT_EQ(c, default_collection()); }},
        {"not JSON", "{not json", [](const Collection& c) { EXPECT_EQ(c, default_collection()); }},
        {"refused by the reader", R"({"sources": [], "scenes": 5, "current": "x"})",
         [](const Collection& c) { EXPECT_EQ(c, default_collection()); }},
        {"an array too long", R"([[], [], "", null, null, null, 1])",
         [](const Collection& c) { EXPECT_EQ(c, default_collection()); }},
        {"readable, repaired", collection_json(custom).dump(),
         [](const Collection& c) {
             EXPECT_EQ(c.scenes.size(), 2U);
             EXPECT_EQ(c.video, (Video{1280, 720, 60}));
             EXPECT_EQ(c.current, "scn_soon");
         }},
        {"readable with no scene",
         R"({"sources": [{"id": "x", "name": "X", "kind": "text"}], "scenes": [], "current": ""})",
         [](const Collection& c) { EXPECT_EQ(c, default_collection()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // The store is opened before the row is planted, since the directory is new and the insert
        // needs the settings table.
        auto store = *Store::open_in(dir.path());
        if (c.stored) {
            // Written with plain SQL, because some of these texts aren't JSON and couldn't go
            // through the store's own setter.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open((dir.path() / "vantore.db").c_str(), &db), SQLITE_OK);
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, "INSERT INTO settings(key, value) VALUES('studio_collection', ?1)", -1, &stmt,
                               nullptr);
            sqlite3_bind_text(stmt, 1, c.stored->c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
            sqlite3_finalize(stmt);
            sqlite3_close(db);
        }
        c.check(stored_collection(*store));
        // Nothing is written back.
        sqlite3* db = nullptr;
        // The raw text is compared, not the parsed value. In the repaired case the row must still
        // hold the odd sizes: reading mends the copy in memory only.
        ASSERT_EQ(sqlite3_open((dir.path() / "vantore.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key='studio_collection'", -1, &stmt, nullptr);
        if (c.stored) {
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), *c.stored);
        } else {
            // SQLITE_DONE at the first step means no row: reading the default didn't store it.
            EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
}

}  // namespace
}  // namespace vantore
