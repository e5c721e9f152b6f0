// The Studio page's commands through the dispatcher. The cases of
// StageCommandsTest run on every engine in the list at the end (the stand-in
// here; an engine's own test program can instantiate them again with its
// engine); StandInStageTest holds or refuses the engine's answers.

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/stage_commands_test_support.h"
#include "core/text.h"

namespace vantore::testing {
namespace {

using namespace std::chrono_literals;

json collection_with(const json& base, const std::string& current, double x)
{
    json c = base;
    c["current"] = current;
    c["scenes"][0]["items"][0]["x"] = x;
    return c;
}

std::vector<std::string> source_names(const json& collection)
{
    std::vector<std::string> out;
    for (const auto& s : collection.at("sources")) {
        out.push_back(s.at("name").get<std::string>());
    }
    return out;
}

}  // namespace

// Right after start-up: the stored collection (the default one on a first
// start), the engine off, no sizes, the ready destinations, no link.
TEST_P(StageCommandsTest, TheStateAtStartUpComesFromMemory)
{
    m_secrets->reads = 0;
    auto s = state();
    EXPECT_EQ(s.at("collection"), collection_json(default_collection()));
    EXPECT_EQ(s.at("status"), engine_status_json(EngineStatus{}));
    EXPECT_EQ(s.at("sizes"), json::object());
    EXPECT_EQ(s.at("platforms_ready"), 0);
    EXPECT_EQ(s.at("link"), (json{{"receiving", false}}));
    EXPECT_EQ(m_secrets->reads, 0) << "the state never reads the keyring";

    // A save of the destinations counts them again, on the multistream lane.
    const json destinations = {{"enabled", false},
                               {"destinations", json::array({json{{"id", "a"},
                                                                  {"platform", "custom"},
                                                                  {"name", "A"},
                                                                  {"server", "rtmp://127.0.0.1/a"},
                                                                  {"enabled", true}},
                                                             json{{"id", "b"},
                                                                  {"platform", "custom"},
                                                                  {"name", "B"},
                                                                  {"server", "rtmp://127.0.0.1/b"},
                                                                  {"enabled", true}},
                                                             json{{"id", "c"},
                                                                  {"platform", "custom"},
                                                                  {"name", "C"},
                                                                  {"server", "rtmp://127.0.0.1/c"},
                                                                  {"enabled", false}}})}};
    ok_json("multistream_save", json{{"config", destinations}, {"keys", {{"a", "k1"}, {"c", "k3"}}}});
    m_secrets->reads = 0;
    EXPECT_EQ(state().at("platforms_ready"), 1) << "enabled, with a server and a stored key";
    EXPECT_EQ(m_secrets->reads, 0);
    ok_json("multistream_save", json{{"config", destinations}, {"keys", {{"b", "k2"}}}});
    m_secrets->reads = 0;
    EXPECT_EQ(state().at("platforms_ready"), 2);
    EXPECT_EQ(m_secrets->reads, 0);
}

// While the engine is off a save is stored, repaired, and the engine isn't asked.
TEST_P(StageCommandsTest, ASaveWhileOffIsStoredRepaired)
{
    json c = collection_json(default_collection());
    c["transition_ms"] = 99999;
    c["video"]["width"] = 10;
    auto reply = ok_json("stage_save", json{{"collection", c}});
    EXPECT_EQ(reply.at("collection").at("transition_ms"), MAX_TRANSITION_MS);
    EXPECT_EQ(reply.at("collection").at("video").at("width"), MIN_CANVAS_WIDTH);
    EXPECT_EQ(reply.at("status").at("state"), "off");
    EXPECT_EQ(stored(), reply.at("collection"));
    EXPECT_EQ(state().at("collection"), reply.at("collection"));
}

// A collection or kind that doesn't read is refused before the body runs.
TEST_P(StageCommandsTest, ArgumentsThatDontReadAreRefused)
{
    struct Case {
        const char* command;
        json args;
        const char* field;
    };
    const Case cases[] = {
        {"stage_save", json{{"collection", json{{"scenes", 5}}}}, "collection"},
        {"stage_save", json{{"collection", "x"}}, "collection"},
        {"stage_choices", json{{"kind", "hologram"}}, "kind"},
        {"stage_add_source", json{{"scene", "s"}, {"kind", 12}, {"name", "n"}, {"settings", json::object()}}, "kind"},
    };
    auto before = stored();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.code, ARGS_INVALID);
        EXPECT_EQ(answer.field, c.field);
        EXPECT_TRUE(answer.text.starts_with(format("invalid args `{}` for command `{}`: ", c.field, c.command)))
            << answer.text;
    }
    EXPECT_EQ(stored(), before);
}

// Settings that aren't an object are stored as {}; a missing scene saves nothing.
TEST_P(StageCommandsTest, AddSourceStoresAnObjectOfSettingsOrNothing)
{
    const std::string scene = default_collection().current;
    const json settings[] = {5, nullptr, json::array({1, 2}), "text", json{{"text", "Hi"}}};
    for (const auto& given : settings) {
        SCOPED_TRACE(given.dump());
        auto reply = ok_json("stage_add_source",
                             json{{"scene", scene}, {"kind", "text"}, {"name", "Added"}, {"settings", given}});
        const json& added = reply.at("collection").at("sources").back();
        EXPECT_EQ(added.at("name"), "Added");
        EXPECT_EQ(added.at("settings"), given.is_object() ? given : json::object());
        EXPECT_EQ(stored(), reply.at("collection"));
    }

    auto before = stored();
    auto answer = call("stage_add_source",
                       json{{"scene", "no-such-scene"}, {"kind", "text"}, {"name", "N"}, {"settings", json::object()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "That scene doesn't exist");
    EXPECT_EQ(answer.code, ENGINE_NO_SCENE);
    EXPECT_EQ(stored(), before);
}

// Removing an item drops the sources nothing shows any more, orphans of
// earlier edits too, and keeps a source another scene still shows.
TEST_P(StageCommandsTest, RemoveItemDropsOnlyTheSourcesNothingShows)
{
    // The first start's "Starting soon" scene shows the background, which
    // "Be right back" shows too, and its own text.
    auto c = default_collection();
    const Scene* soon = c.scene("scn_soon");
    ASSERT_NE(soon, nullptr);
    ASSERT_EQ(soon->items.size(), 2u);
    const std::string scene = soon->id;
    const Item background = soon->items[0];
    const Item own = soon->items[1];
    ASSERT_NE(c.scene("scn_brb"), nullptr);
    ASSERT_EQ(c.scene("scn_brb")->items.at(0).source, background.source);
    Source orphan = c.sources.back();
    orphan.id = "orphan";
    orphan.name = "Orphan";
    c.sources.push_back(orphan);
    ok_json("stage_save", json{{"collection", collection_json(c)}});
    ASSERT_EQ(source_names(stored()).back(), "Orphan") << "a saved source without items stays until an edit";

    auto ids = [](const json& collection) {
        std::vector<std::string> out;
        for (const auto& s : collection.at("sources")) {
            out.push_back(s.at("id").get<std::string>());
        }
        return out;
    };
    auto has = [](const std::vector<std::string>& list, const std::string& id) {
        return std::find(list.begin(), list.end(), id) != list.end();
    };
    auto reply = ok_json("stage_remove_item", json{{"scene", scene}, {"item", own.id}});
    auto left = ids(reply.at("collection"));
    EXPECT_FALSE(has(left, own.source)) << "its last item is gone";
    EXPECT_FALSE(has(left, "orphan")) << "an orphan goes with the next edit";
    EXPECT_TRUE(has(left, background.source));
    EXPECT_EQ(left.size(), c.sources.size() - 2) << "the others keep their order";
    EXPECT_EQ(stored(), reply.at("collection"));

    reply = ok_json("stage_remove_item", json{{"scene", scene}, {"item", background.id}});
    EXPECT_TRUE(has(ids(reply.at("collection")), background.source)) << "another scene still shows it";
    EXPECT_TRUE(reply.at("collection").at("scenes").at(1).at("items").empty());

    // An unknown item or scene: the unchanged collection is saved, no error.
    auto before = stored();
    EXPECT_EQ(ok_json("stage_remove_item", json{{"scene", scene}, {"item", "nothing"}}).at("collection"), before);
    EXPECT_EQ(ok_json("stage_remove_item", json{{"scene", "nowhere"}, {"item", "x"}}).at("collection"), before);
    EXPECT_EQ(stored(), before);
}

// Before the engine starts: the four kinds with choices ask it to start, the
// others have none; the audio lists are empty.
TEST_P(StageCommandsTest, ChoicesAndDevicesBeforeStart)
{
    for (std::string_view kind : SOURCE_KIND_NAMES) {
        SCOPED_TRACE(std::string(kind));
        auto answer = call("stage_choices", json{{"kind", kind}});
        bool asks = kind == "display" || kind == "window" || kind == "game" || kind == "camera";
        if (asks) {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, "Start the Studio first");
            EXPECT_EQ(answer.code, ENGINE_NOT_STARTED);
        } else {
            EXPECT_TRUE(answer.ok);
            EXPECT_EQ(answer.text, "[]");
        }
    }
    EXPECT_EQ(ok_json("stage_audio_devices"), (json{{"outputs", json::array()}, {"inputs", json::array()}}));
}

// Edits sent one after another without waiting are each made on the one
// before: none is lost, and what is stored is the page's last.
TEST_P(StageCommandsTest, EditsKeepThePagesOrder)
{
    ASSERT_TRUE(start_ready(GetParam().ready_limit));
    const std::string scene = default_collection().current;
    std::vector<TestCall> calls(8);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        json args = {
            {"scene", scene}, {"kind", "color"}, {"name", "Added " + std::to_string(i)}, {"settings", json::object()}};
        m_dispatcher->invoke(calls[i].make("stage_add_source", args, m_app));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto answer = calls[i].wait(30s);
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(answer->ok) << answer->text;
        // The state at its answer: its own edit and every one before it.
        auto names = source_names(json::parse(answer->text).at("collection"));
        for (std::size_t j = 0; j <= i; ++j) {
            EXPECT_NE(std::find(names.begin(), names.end(), "Added " + std::to_string(j)), names.end())
                << "reply " << i << " lacks edit " << j;
        }
    }
    auto names = source_names(stored());
    ASSERT_GE(names.size(), calls.size());
    std::vector<std::string> last(names.end() - static_cast<std::ptrdiff_t>(calls.size()), names.end());
    std::vector<std::string> want;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        want.push_back("Added " + std::to_string(i));
    }
    EXPECT_EQ(last, want);

    // Whole saves too: the last one sent is what stays.
    const json base = stored();
    std::vector<TestCall> saves(6);
    for (std::size_t i = 0; i < saves.size(); ++i) {
        m_dispatcher->invoke(saves[i].make(
            "stage_save", json{{"collection", collection_with(base, scene, 10.0 * static_cast<double>(i + 1))}},
            m_app));
    }
    for (auto& s : saves) {
        auto answer = s.wait(30s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->ok) << answer->text;
    }
    EXPECT_EQ(stored().at("scenes").at(0).at("items").at(0).at("x"), 60.0);
    EXPECT_EQ(state().at("status").at("state"), "ready");
}

// The preview's switch answers true before the engine starts and while it
// runs; switching it touches nothing else of the state.
TEST_P(StageCommandsTest, PreviewAnswersTrueWhetherOrNotTheEngineRuns)
{
    auto before = state();
    EXPECT_EQ(ok_json("stage_preview", json{{"on", true}}), json(true));
    EXPECT_EQ(state(), before);
    ASSERT_TRUE(start_ready(GetParam().ready_limit));
    EXPECT_EQ(ok_json("stage_preview", json{{"on", false}}), json(true));
    EXPECT_EQ(ok_json("stage_preview", json{{"on", true}}), json(true));
    EXPECT_EQ(state().at("status").at("state"), "ready");
}

// The program's engine until the rendering library is there. A stand-in
// that is ready at once and answers from memory.
INSTANTIATE_TEST_SUITE_P(Engines, StageCommandsTest,
                         ::testing::Values(StageEngineKind{"StandIn",
                                                           [](EventBus events) {
                                                               return stand_in_stage_engine(
                                                                   std::move(events),
                                                                   std::make_shared<StandInStageSession>(),
                                                                   TimerSource::steady());
                                                           }}),
                         [](const auto& info) { return info.param.name; });

// Made before the stage that runs on them.
struct StandInParts {
    std::shared_ptr<StandInStageSession> m_session = std::make_shared<StandInStageSession>();
    std::shared_ptr<ManualTimerSource> m_timers = std::make_shared<ManualTimerSource>();
};

class StandInStageTest : protected StandInParts, public StageFixture {
protected:
    StandInStageTest()
        : StageFixture(
              [this](EventBus events) { return stand_in_stage_engine(std::move(events), m_session, m_timers); })
    {}
    ~StandInStageTest() override
    {
        m_session->held = false;
        m_session->gate.open();
    }
};

// Saves that wait on the engine hold no thread: with more of them waiting
// than the runtime has workers and pool threads, the window thread answers
// at once and another area's task still runs; the saves are stored before
// the engine answers, and applied in the order they came.
TEST_F(StandInStageTest, SavesWaitingOnTheEngineHoldNoThread)
{
    ASSERT_TRUE(start_ready(5s));
    m_session->held = true;
    const json base = collection_json(m_core->stage->collection());
    const std::string scene = base.at("current");
    std::vector<TestCall> saves(5);  // the runtime has 2 workers and 2 pool threads
    for (std::size_t i = 0; i < saves.size(); ++i) {
        m_dispatcher->invoke(saves[i].make(
            "stage_save", json{{"collection", collection_with(base, scene, 100.0 + static_cast<double>(i))}}, m_app));
    }
    ASSERT_TRUE(wait_until([this] { return m_session->waiting_at_gate.load() == 1; }));
    ASSERT_TRUE(wait_until([this] { return stored().at("scenes").at(0).at("items").at(0).at("x") == 104.0; }))
        << "every save is stored before the engine answers";

    TestCall quick;
    m_dispatcher->invoke(quick.make("settings_get", json{{"key", "ui"}}, m_app));
    ASSERT_EQ(quick.count(), 1u) << "settings_get is answered before dispatch returns";
    EXPECT_EQ(state().at("collection").at("scenes").at(0).at("items").at(0).at("x"), 104.0);
    auto other = call("multistream_setup_obs");
    EXPECT_FALSE(other.ok) << "another area's task runs and answers: " << other.text;
    EXPECT_TRUE(other.text.starts_with("OBS isn't connected")) << other.text;
    for (auto& s : saves) {
        EXPECT_EQ(s.count(), 0u) << "still waiting on the engine";
    }

    m_session->held = false;
    m_session->gate.open();
    for (auto& s : saves) {
        auto answer = s.wait();
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->ok) << answer->text;
    }
    std::vector<float> want;
    for (std::size_t i = 0; i < saves.size(); ++i) {
        want.push_back(100.0F + static_cast<float>(i));
    }
    EXPECT_EQ(m_session->applied_x(), want) << "applied in the order they came";
}

// An engine that doesn't answer within its limit: the save fails with the
// engine's code, the collection stays stored; the answer coming later is
// dropped. An engine's refusal reaches the page with its code.
TEST_F(StandInStageTest, AnEngineThatDoesntAnswerOrRefuses)
{
    ASSERT_TRUE(start_ready(5s));
    m_session->held = true;
    json c = collection_json(m_core->stage->collection());
    c["scenes"][0]["items"][0]["x"] = 321.0;
    TestCall save;
    m_dispatcher->invoke(save.make("stage_save", json{{"collection", c}}, m_app));
    ASSERT_TRUE(wait_until([this] { return m_session->waiting_at_gate.load() == 1; }));
    ASSERT_TRUE(wait_until([this] { return m_timers->waiting() == 1; })) << "the task waits on the engine's time";
    m_timers->advance(19999ms);
    EXPECT_EQ(save.count(), 0u);
    m_timers->advance(1ms);
    auto answer = save.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->text, "The Studio engine didn't answer");
    EXPECT_EQ(answer->code, ENGINE_NO_ANSWER);
    EXPECT_EQ(stored().at("scenes").at(0).at("items").at(0).at("x"), 321.0);
    m_session->held = false;
    m_session->gate.open();
    ASSERT_TRUE(wait_until([this] { return m_session->log().size() == 1; })) << "the late job still runs";

    m_session->refuse_apply =
        Error::coded(std::string(ENGINE_CANVAS_BUSY), "Stop streaming and recording before changing the canvas size.");
    c["video"]["width"] = 1280;
    c["video"]["height"] = 720;
    answer = call("stage_save", json{{"collection", c}});
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->code, ENGINE_CANVAS_BUSY);
    EXPECT_EQ(answer->text, "Stop streaming and recording before changing the canvas size.");
    EXPECT_EQ(stored().at("video").at("width"), 1280) << "stored before the engine was asked";
}

// A new program scene is cut to in the same request that applies the
// collection; a move alone is no rebuild.
TEST_F(StandInStageTest, WhatTheEngineIsAskedForEachEdit)
{
    ASSERT_TRUE(start_ready(5s));
    auto c = m_core->stage->collection();
    Scene other = c.scenes[0];
    other.id = "other";
    other.name = "Other";
    c.scenes.push_back(other);
    ok_json("stage_save", json{{"collection", collection_json(c)}});
    c.current = "other";
    ok_json("stage_save", json{{"collection", collection_json(c)}});
    c.scenes[0].items[0].x += 50;
    ok_json("stage_save", json{{"collection", collection_json(c)}});
    ok_json("stage_add_source", json{{"scene", "other"}, {"kind", "text"}, {"name", "Hello"}, {"settings", 5}});

    std::string names;
    for (const auto& s : c.sources) {
        names += (names.empty() ? "" : ",") + s.name;
    }
    const std::string first = default_collection().current;
    EXPECT_EQ(m_session->log(),
              (std::vector<std::string>{"apply " + first + " [" + names + "] rebuild", "apply other [" + names + "]",
                                        "switch other", "apply other [" + names + "]",
                                        "apply other [" + names + ",Hello] rebuild"}));
}

// Once started, the choices come from the engine in its order, and each side
// of the audio devices on its own: a side that fails is empty.
TEST_F(StandInStageTest, ChoicesAndDevicesFromTheEngine)
{
    ASSERT_TRUE(start_ready(5s));
    EXPECT_EQ(ok_json("stage_choices", json{{"kind", "display"}}),
              json::parse(R"([{"name":"Screen 1","value":"1"},{"name":"Screen 2","value":"2"}])"));
    EXPECT_EQ(ok_json("stage_choices", json{{"kind", "image"}}), json::array());
    EXPECT_EQ(m_session->log(), std::vector<std::string>{"choices display monitor_id"});
    EXPECT_EQ(ok_json("stage_audio_devices"),
              json::parse(R"({"outputs":[{"name":"Speakers","value":"speakers.monitor"}],
        "inputs":[{"name":"Mic","value":"mic"},{"name":"Headset","value":"headset"}]})"));
    m_session->outputs_fail = true;
    EXPECT_EQ(ok_json("stage_audio_devices"), json::parse(R"({"outputs":[],
        "inputs":[{"name":"Mic","value":"mic"},{"name":"Headset","value":"headset"}]})"));
}

// stage_start answers at once with the state, whatever the engine does next;
// a second start does nothing.
TEST_F(StandInStageTest, StartAnswersAtOnceAndOnlyOnce)
{
    auto reply = ok_json("stage_start");
    EXPECT_NE(reply.at("status").at("state"), "off");
    ASSERT_TRUE(wait_until([this] { return engine().status().state == "ready"; }));
    EXPECT_EQ(ok_json("stage_start").at("status").at("state"), "ready");
}

class ProgramEngineTest : public CommandFixture {};

// The program's own engine, started where there is no X display: the command
// answers at once, the engine's thread then shows why it couldn't start, and
// the page's "Try again" really starts it again.
TEST_F(ProgramEngineTest, StageStartWithoutADisplayShowsWhyAndStartsAgain)
{
    ScopedEnv no_display("DISPLAY", nullptr);
    ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto statuses = m_core->events.subscribe({"engine.status"});
        auto reply = call("stage_start");
        ASSERT_TRUE(reply.ok) << reply.text;
        EXPECT_NE(json::parse(reply.text).at("status").at("state"), "ready");
        ASSERT_TRUE(wait_until([&] { return m_core->stage->engine().status().state == "error"; }));
        EXPECT_EQ(m_core->stage->engine().status().detail, "The OBS engine needs an X display.");
        EXPECT_EQ(json::parse(call("stage_get").text).at("status").at("state"), "error");
        std::vector<std::string> states;
        for (;;) {
            auto got = statuses.try_recv();
            auto* event = std::get_if<EventPtr>(&got);
            if (event == nullptr) {
                break;
            }
            states.push_back((*event)->data.at("state").get<std::string>());
        }
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.front(), "starting") << "each attempt starts anew";
        EXPECT_EQ(states.back(), "error");
    }
}

}  // namespace vantore::testing
