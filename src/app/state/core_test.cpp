/*
 * Checks what a Core from Core::create holds before any background work is started on it:
 * settings, stage collection, password and profile taken from a store and a secret source, then
 * its ownership and its event bus. The table tests open a fresh temporary store for each case,
 * write the raw setting and only then build the core, so the value is in place whenever the core
 * reads it. Secrets come from memory, so no real keyring takes part.
 */
#include "app/state/core.h"

#include <gtest/gtest.h>

#include "obs/obs_client.h"
#include "platform/secrets.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/temp_dir.h"

using namespace vantore;

namespace {

class CoreTest : public ::testing::Test {
protected:
    // Opens the store in the fixture's one directory; a test that needs a second, separate store
    // makes its own TempDir.
    std::shared_ptr<Store> open_store()
    {
        auto store = Store::open_in(m_dir.path());
        EXPECT_TRUE(store.has_value());
        return *store;
    }

    // `broken` goes to MemorySecrets and makes its reads fail even for secrets that are in the
    // map. The last argument of Core::create is a callback that reports success for whatever text
    // it gets.
    std::shared_ptr<Core> build(std::shared_ptr<Store> store, std::map<std::string, std::string> secrets = {},
                                bool broken = false)
    {
        return Core::create(std::move(store),
                            std::make_unique<vantore::testing::MemorySecrets>(std::move(secrets), broken),
                            [](const std::string&) { return ok(); });
    }

    vantore::testing::TempDir m_dir;
};

}  // namespace

TEST_F(CoreTest, StoredObsSettingsAreUsedOnlyWhenTheyReadAsAWhole)
{
    // The fallback must come back whole: a rejected value may not leave one of its fields behind.
    const ObsConfig defaults{"127.0.0.1", 4455, true};
    struct Case {
        const char* name;
        json stored;
        ObsConfig want;
    };
    const Case cases[] = {
        {"absent", nullptr, defaults},
        {"complete object", json{{"host", "10.0.0.5"}, {"port", 4460}, {"auto_connect", false}},
         ObsConfig{"10.0.0.5", 4460, false}},
        {"extra key still reads", json{{"host", "h"}, {"port", 1}, {"auto_connect", true}, {"x", 1}},
         ObsConfig{"h", 1, true}},
        {"array of three", json::array({"pc", 4444, false}), ObsConfig{"pc", 4444, false}},
        {"missing auto_connect", json{{"host", "10.0.0.5"}, {"port", 4460}}, defaults},
        {"port 70000", json{{"host", "10.0.0.5"}, {"port", 70000}, {"auto_connect", false}}, defaults},
        {"port fraction", json{{"host", "10.0.0.5"}, {"port", 44.5}, {"auto_connect", false}}, defaults},
        {"port negative", json{{"host", "10.0.0.5"}, {"port", -1}, {"auto_connect", false}}, defaults},
        {"host is a number", json{{"host", 5}, {"port", 4460}, {"auto_connect", false}}, defaults},
        {"array of two", json::array({"pc", 4444}), defaults},
        {"a text", "127.0.0.1:4455", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vantore::testing::TempDir dir;
        auto store = *Store::open_in(dir.path());
        // Null stands for a setting that was never written, which differs from a stored JSON null.
        if (!c.stored.is_null()) {
            ASSERT_TRUE(store->put_setting("obs", c.stored));
        }
        auto core = build(store);
        EXPECT_EQ(core->obs->config(), c.want);
    }
}

TEST_F(CoreTest, TheStageStartsFromTheStoredCollectionRepairedOrTheDefault)
{
    Collection custom = default_collection();
    // Dropping a scene makes this collection differ from the default, so falling back by mistake
    // would fail the second case.
    custom.scenes.erase(custom.scenes.begin());
    custom.video.width = 1281;
    json custom_value = collection_json(custom);
    struct Case {
        const char* name;
        json stored;  // null: nothing stored
        Collection want;
    };
    // The last two cases fail differently: "scenes" as a text has the wrong type, while an empty
    // array has the right type but leaves nothing to show. Both end in the default.
    const Case cases[] = {
        {"absent", nullptr, default_collection()},
        {"readable, repaired", custom_value, normalize_collection(custom)},
        {"refused by the reader", json{{"sources", json::array()}, {"scenes", "none"}, {"current", ""}},
         default_collection()},
        {"no scene left", json{{"sources", json::array()}, {"scenes", json::array()}, {"current", ""}},
         default_collection()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vantore::testing::TempDir dir;
        auto store = *Store::open_in(dir.path());
        if (!c.stored.is_null()) {
            ASSERT_TRUE(store->put_setting("studio_collection", c.stored));
        }
        auto core = build(store);
        EXPECT_EQ(core->stage->collection(), c.want);
        // Nothing is written back at start.
        EXPECT_EQ(store->get_setting("studio_collection"), c.stored.is_null() ? std::nullopt : std::optional(c.stored));
    }
    // The wanted value above comes from normalize_collection itself, so this literal pins the
    // repair: the odd width 1281 becomes 1280.
    EXPECT_EQ(normalize_collection(custom).video.width, 1280U);
}

TEST_F(CoreTest, FreshCoreStartsDisconnectedWithNothingRunning)
{
    auto core = build(open_store());
    auto state = core->obs->state_snapshot();
    EXPECT_EQ(state.status, "disconnected");
    EXPECT_EQ(state.detail, "Not connected yet");
    EXPECT_FALSE(core->obs_password_set());
    EXPECT_EQ(core->obs->password(), "");
    EXPECT_EQ(core->relay->state(), "off");
    EXPECT_FALSE(core->studio->is_live());
    EXPECT_EQ(core->stage->engine().status().detail, "Press Start Studio");
    EXPECT_EQ(core->stage->engine().preview_frame(), nullptr);
    EXPECT_TRUE(core->audio->devices().empty());
    EXPECT_FALSE(core->active_profile().has_value());
    // A lower bound, since the creation time differs on each run; a field left at zero would fail.
    EXPECT_GT(core->started_at, 1.6e9);
    EXPECT_FALSE(core->model_downloading.load());
}

TEST_F(CoreTest, ObsPasswordComesFromTheSecretStoreAndAFailingStoreGivesEmpty)
{
    auto core = build(open_store(), {{"obs_password", "hunter2"}});
    EXPECT_EQ(core->obs->password(), "hunter2");
    EXPECT_TRUE(core->obs_password_set());

    vantore::testing::TempDir other;
    // The secret is present here as well and only the flag differs, so the empty password comes
    // from the failed read and not from a missing entry.
    auto broken = Core::create(*Store::open_in(other.path()),
                               std::make_unique<vantore::testing::MemorySecrets>(
                                   std::map<std::string, std::string>{{"obs_password", "hunter2"}}, true),
                               [](const std::string&) { return ok(); });
    EXPECT_EQ(broken->obs->password(), "");
    EXPECT_FALSE(broken->obs_password_set());
}

TEST_F(CoreTest, ActiveProfileIsReadOnlyFromAText)
{
    struct Case {
        const char* name;
        json stored;
        std::optional<std::string> want;
    };
    // Other JSON types are not converted: 42 gives no profile, not the text "42".
    const Case cases[] = {
        {"text", "prof_0123456789ab", std::string("prof_0123456789ab")},
        {"number", 42, std::nullopt},
        {"object", json{{"id", "x"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vantore::testing::TempDir dir;
        auto store = *Store::open_in(dir.path());
        ASSERT_TRUE(store->put_setting("active_profile", c.stored));
        EXPECT_EQ(build(store)->active_profile(), c.want);
    }
}

TEST_F(CoreTest, MeGivesTheSameSharedCore)
{
    auto core = build(open_store());
    EXPECT_EQ(core->me(), core);
    std::weak_ptr<Core> weak = core;
    // This drops the only strong reference the test holds. If a part of the core kept a shared
    // pointer back to it, the cycle would keep it alive and the weak pointer would not expire.
    core.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(CoreTest, EventsPublishedBeforeAnySubscriberAreLost)
{
    auto core = build(open_store());
    publish_event(core->events, "early", json::object());
    auto rx = core->events.subscribe();
    publish_event(core->events, "late", json::object());
    // try_recv does not wait, so the event must already be queued when publish_event returns.
    // Getting "late" first shows that "early" was not replayed.
    auto got = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(got));
    EXPECT_EQ(std::get<EventPtr>(got)->kind, "late");
}
