// Profile records on a real database, and plan and apply through a recording
// ActionHost.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sqlite3.h>

#include "core/json_read.h"
#include "profiles/profile_apply.h"
#include "store/store.h"
#include "testing/nested_json.h"
#include "testing/run_awaitable.h"
#include "testing/temp_dir.h"

using namespace vantore;
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

using vantore::testing::run_awaitable;

// Wraps a finished result as the awaitable that the host interface returns. The parameter is taken
// by value because the body runs when it is awaited, and a reference to a caller's temporary would
// be dangling by then.
template <typename T>
asio::awaitable<Result<T>> answer(Result<T> r)
{
    co_return r;
}

// Answers from fixed state and records what it was asked to do.
class RecordingHost final : public ActionHost {
public:
    // The tests set the members down to `refuse` as the state that planning and applying see; the
    // ones after it collect the calls in order.
    ObsState obs;
    std::vector<json> devices;
    std::set<std::string> running;
    std::map<std::string, std::string> refuse;  // request type -> OBS's refusal
    std::vector<std::pair<std::string, json>> requests;
    std::vector<std::string> device_calls;
    std::vector<std::string> launched;

    ObsState obs_state() const override { return obs; }
    Future<json> obs_request(std::string type, json data) override
    {
        // Recorded before the refusal is looked up, so a refused request is among `requests` too.
        requests.emplace_back(type, data);
        auto it = refuse.find(type);
        if (it != refuse.end()) {
            return answer<json>(fail("OBS refused: " + it->second));
        }
        // `Nope` plays a scene that OBS doesn't know, which lets one source of a profile fail
        // while another one succeeds.
        if (type == "GetSceneItemId" && data.value("sceneName", "") == "Nope") {
            return answer<json>(fail("OBS refused: No scene was found by the name of `Nope`."));
        }
        if (type == "GetSceneItemId") {
            // The test of the request order looks for this 7 in the request that follows, to see
            // that the id was carried over.
            return answer<json>(json{{"sceneItemId", 7}});
        }
        // An empty object is enough for the other requests, because applying looks at nothing in
        // their replies but success.
        return answer<json>(json::object());
    }
    void obs_reconnect() override {}
    std::vector<json> audio_devices() const override { return devices; }
    Result<void> set_audio_device(const std::string& id, std::optional<float>, std::optional<bool>) override
    {
        // Just the id is recorded, not the volume or mute. `broken` fails even when it is listed,
        // like an endpoint that goes away between the listing and the setting.
        device_calls.push_back(id);
        if (id == "broken") {
            return fail("That device isn't available any more.");
        }
        return ok();
    }
    Future<std::string> launch_app(std::string id) override
    {
        // Each start is refused, so app steps show up as warnings in the expected texts.
        launched.push_back(id);
        return answer<std::string>(fail("The launcher isn't built yet."));
    }
    Future<std::string> launch_group(std::string) override
    {
        return answer<std::string>(std::string("Opened Chat · Opened Music"));
    }
    // Planning asks this app by app. `apps_running_now` isn't overridden, so applying takes its
    // look through the base class.
    bool app_running(const std::string& id) override { return running.count(id) > 0; }
    // From here on the answers just fill the interface. The tests call apply_saved_profile
    // directly, and their results don't rest on these.
    Future<std::string> apply_profile(std::string, bool) override { return answer<std::string>(fail("no")); }
    std::optional<std::string> active_profile() const override { return std::nullopt; }
    void notify(std::string_view, std::string_view, std::string_view, std::string_view) override {}
    Future<std::string> save_clip(std::string) override { return answer<std::string>(fail("no")); }
    Result<void> open_path(const std::string&) override { return ok(); }
    Result<void> open_url(const std::string&) override { return ok(); }
    std::uint32_t local_minutes() const override { return 0; }
    Future<json> storage_report() override { return answer<json>(fail("no")); }
    Future<json> top_processes() override { return answer<json>(fail("no")); }
    Future<std::string> set_live(bool) override { return answer<std::string>(fail("no")); }
    Future<std::string> chat_say(std::string) override { return answer<std::string>(fail("no")); }
    Future<std::string> chat_poll(std::string, std::vector<std::string>, std::int32_t) override
    {
        return answer<std::string>(fail("no"));
    }
};

// Gives each test a new store in a temporary folder and a connected OBS with known state. `m_dir`
// is declared before `m_store`, so the fixture lets go of the store before the folder.
class ProfileTest : public ::testing::Test {
protected:
    ProfileTest()
    {
        auto store = Store::open_in(m_dir.path());
        // EXPECT, because ASSERT returns from its function and can't be used in a constructor.
        EXPECT_TRUE(store.has_value());
        m_store = *store;
        m_host.obs.status = "connected";
        m_host.obs.current_scene = "Scene A";
        m_host.obs.transition = "Fade";
        // Mic starts open and Music muted, so a profile that wants both muted gives one mute
        // change and not two.
        m_host.obs.inputs = {json{{"name", "Mic"}, {"muted", false}, {"volume_db", -20.3}},
                             json{{"name", "Music"}, {"muted", true}, {"volume_db", -20.6}}};
        // The endpoints have the same volume and mute and differ in `flow`, which decides whether
        // a change counts as on air.
        m_host.devices = {
            json{{"id", "out"}, {"name", "Speakers"}, {"flow", "output"}, {"volume", 0.50}, {"muted", false}},
            json{{"id", "in"}, {"name", "Headset"}, {"flow", "input"}, {"volume", 0.50}, {"muted", false}}};
    }

    std::string save(json profile)
    {
        // A failed save is reported with its message and gives an empty id; the calling test then
        // goes on.
        auto saved = save_profile(*m_store, profile);
        EXPECT_TRUE(saved.has_value()) << saved.error().message;
        return saved ? saved->id : std::string();
    }

    Result<std::string> apply(const std::string& id, bool allow_live = false)
    {
        // Runs the coroutine to its end before returning, so the references to the fixture's
        // members hold throughout. The callback collects ids, and m_applied shows which profiles
        // got as far as being marked.
        return run_awaitable(apply_saved_profile(m_host, *m_store, id, allow_live,
                                                 [this](const Profile& p) { m_applied.push_back(p.id); }));
    }

    vantore::testing::TempDir m_dir;
    std::shared_ptr<Store> m_store;
    RecordingHost m_host;
    std::vector<std::string> m_applied;
};

}  // namespace

// A case is either saved, with its id kept or replaced, or refused with an exact message and no
// new row. The reader's messages carry the "Invalid profile: " that save_profile puts in front;
// the one for a blank name doesn't, as that check comes after reading.
TEST_F(ProfileTest, SavingChecksIdNameAndTypes)
{
    const std::regex fresh("prof_[0-9a-f]{12}");
    // An id of 39 characters is kept and one of 40 is replaced; the table has both sides of that
    // limit.
    const std::string id39(39, 'a');
    struct Case {
        const char* name;
        json profile;
        std::string error;  // empty: saved
        std::string kept_id;  // empty: a fresh id
    };
    const Case cases[] = {
        {"no id", {{"name", "A"}}, "", ""},
        {"empty id", {{"id", ""}, {"name", "A"}}, "", ""},
        {"39 characters", {{"id", id39}, {"name", "A"}}, "", id39},
        {"40 characters", {{"id", id39 + "b"}, {"name", "A"}}, "", ""},
        {"hyphen", {{"id", "my-profile"}, {"name", "A"}}, "", ""},
        {"non-ASCII", {{"id", "caf\xc3\xa9"}, {"name", "A"}}, "", ""},
        {"blank name", {{"name", " \t\xe3\x80\x80"}}, "Name the profile.", ""},
        {"invisible name", {{"name", "\xe2\x80\x8b\xe3\x85\xa4\xe2\x81\xa0\xef\xbb\xbf"}}, "Name the profile.", ""},
        {"missing name", {{"icon", "x"}}, "Invalid profile: missing field `name` in a Profile", ""},
        {"null sources",
         {{"name", "A"}, {"sources", nullptr}},
         "Invalid profile: invalid type: null, expected a list for `sources` in a Profile",
         ""},
        {"null icon",
         {{"name", "A"}, {"icon", nullptr}},
         "Invalid profile: invalid type: null, expected a string for `icon` in a Profile",
         ""},
        {"sort 1.5",
         {{"name", "A"}, {"sort", 1.5}},
         "Invalid profile: invalid type: floating point `1.5`, expected a whole number for `sort` in a Profile",
         ""},
        {"sort text",
         {{"name", "A"}, {"sort", "2"}},
         "Invalid profile: invalid type: string \"2\", expected a whole number for `sort` in a Profile",
         ""},
        {"not an object", json("A"), "Invalid profile: invalid type: string \"A\", expected a Profile", ""},
        {"source without visible",
         {{"name", "A"}, {"sources", {{{"scene", "S"}, {"source", "R"}}}}},
         "Invalid profile: missing field `visible` in a SourceVis",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew for each case, since accepted ones before it have left their rows.
        auto before = m_store->count_records(PROFILES_TABLE);
        auto saved = save_profile(*m_store, c.profile);
        if (!c.error.empty()) {
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error().message, c.error);
            // A refusal has to come before the write, so the table is as long as it was.
            EXPECT_EQ(*m_store->count_records(PROFILES_TABLE), *before);
            continue;
        }
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
        if (c.kept_id.empty()) {
            EXPECT_TRUE(std::regex_match(saved->id, fresh)) << saved->id;
        } else {
            EXPECT_EQ(saved->id, c.kept_id);
        }
        // One more row shows that nothing was replaced. This works because the one given id that
        // is kept appears in a single case.
        EXPECT_EQ(*m_store->count_records(PROFILES_TABLE), *before + 1);
    }
}

// The three profiles have sort 5, -3 and the default 0, saved in that order, and must be listed as
// -3, 0, 5.
TEST_F(ProfileTest, EveryFieldIsReadBackAndSortOrdersTheList)
{
    // The spaces around the name must survive: save_profile tests the name for blankness but
    // stores it as given.
    auto padded = save(json{{"name", " Late night "}, {"sort", 5}});
    // Mixes set, missing and null optional fields. The key that isn't a field is accepted here and
    // must be gone from the stored row.
    auto full = save(json{{"name", "Full"},
                          {"icon", "\xf0\x9f\x8e\xae"},
                          {"scene", "Scene B"},
                          {"transition", "Cut"},
                          {"sources", {{{"scene", "Scene A"}, {"source", "Red"}, {"visible", false}}}},
                          {"inputs", {{{"name", "Tone"}, {"muted", true}}}},
                          {"devices", {{{"id", "in"}, {"name", "Headset"}, {"volume", 0.25}, {"muted", nullptr}}}},
                          {"launch_group", "grp_1"},
                          {"apps", {"app_1"}},
                          {"sort", -3},
                          {"unknown", 1}});
    auto bare = save(json{{"name", "Bare"}});
    // Saving again keeps the id and replaces the row.
    auto again = save_profile(*m_store, json{{"id", bare}, {"name", "Bare 2"}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id, bare);

    auto rows = *m_store->list_records(PROFILES_TABLE);
    // Three rows after four saves, because the last save replaced `bare`.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["id"], full);
    EXPECT_EQ(rows[1]["id"], bare);
    EXPECT_EQ(rows[2]["id"], padded);
    EXPECT_EQ(rows[2]["name"], " Late night ");
    // Compared as a whole object, so a field that write_profile left out or added would fail here.
    // Unset optional fields are stored as null, unset lists as empty arrays.
    EXPECT_EQ(rows[1], (json{{"id", bare},
                             {"name", "Bare 2"},
                             {"icon", ""},
                             {"scene", nullptr},
                             {"transition", nullptr},
                             {"sources", json::array()},
                             {"inputs", json::array()},
                             {"devices", json::array()},
                             {"launch_group", nullptr},
                             {"apps", json::array()},
                             {"sort", 0}}));
    EXPECT_EQ(rows[0]["inputs"][0], (json{{"name", "Tone"}, {"muted", true}, {"volume_db", nullptr}}));
    // 0.25 has an exact float form and comes back equal. A value such as 0.3 would come back
    // slightly off after its trip through float.
    EXPECT_EQ(rows[0]["devices"][0]["volume"], 0.25);
    EXPECT_FALSE(rows[0].contains("unknown"));
    auto loaded = load_profile(*m_store, full);
    ASSERT_TRUE(loaded.has_value());
    // write_profile gives ordered_json and the row is plain json, so the text is parsed again to
    // compare the same type.
    EXPECT_EQ(json::parse(write_profile(*loaded).dump()), rows[0]);

    EXPECT_EQ(load_profile(*m_store, "nope").error().message, "That profile doesn't exist.");
    // Goes straight to the store, past save_profile, which would refuse a number as the name. The
    // expected message is the reader's own, without the prefix that saving adds.
    ASSERT_TRUE(m_store->put_record(PROFILES_TABLE, "junk", 0, json{{"name", 5}}));
    EXPECT_EQ(load_profile(*m_store, "junk").error().message,
              "invalid type: integer `5`, expected a string for `name` in a Profile");
}

// The profile touches each kind of line a plan can have, next to entries that must stay silent:
// Music is muted already, `Gone` isn't in OBS and `app_run` is running. The whole plan is
// compared, so order and on-air flags count too.
TEST_F(ProfileTest, ThePlanListsChangesInOrderWithTheirLimits)
{
    auto id = save(json{{"name", "P"},
                        {"scene", "Scene B"},
                        {"transition", "Cut"},
                        {"sources", {{{"scene", "Scene A"}, {"source", "Red"}, {"visible", false}}}},
                        {"inputs",
                         {{{"name", "Mic"}, {"muted", true}, {"volume_db", -20.0}},
                          {{"name", "Music"}, {"muted", true}, {"volume_db", -20.0}},
                          {{"name", "Gone"}, {"muted", true}}}},
                        {"devices",
                         {{{"id", "out"}, {"name", "Speakers"}, {"volume", 0.505}},
                          {{"id", "in"}, {"name", "Headset"}, {"volume", 0.52}, {"muted", true}},
                          {{"id", "usb"}, {"name", "USB"}, {"volume", 1.0}}}},
                        {"launch_group", "grp_1"},
                        {"apps", {"app_run", "app_new"}}});
    m_host.running = {"app_run"};
    auto plan = plan_profile(*load_profile(*m_store, id), m_host);
    const std::vector<ProfileChange> want = {
        {"obs", "Scene", "Scene A", "Scene B", true},
        {"obs", "Transition", "Fade", "Cut", false},
        {"obs", "Red in Scene A", "-", "hidden", true},
        {"obs", "Mic (OBS)", "on", "muted", true},
        // Mic: -20.3 against -20.0 is within 0.5 dB; Music's -20.6 is not.
        {"obs", "Music volume (OBS)", "-20.6 dB", "-20.0 dB", true},
        // Speakers: 0.50 against 0.505 is within 0.01.
        {"audio", "Headset", "on", "muted", true},
        {"audio", "Headset volume", "50%", "52%", true},
        {"audio", "USB", "not connected", "skipped", false},
        {"apps", "Launch group", "-", "grp_1", false},
        {"apps", "Open app", "closed", "app_new", false},
    };
    EXPECT_EQ(plan, want);
    // Planning works from the state it is given and sends OBS nothing.
    EXPECT_TRUE(m_host.requests.empty());

    // Disconnected: no Scene or Transition line, sources still listed.
    m_host.obs.status = "disconnected";
    plan = plan_profile(*load_profile(*m_store, id), m_host);
    // Stops the test on an empty plan, where plan[0] would read past the end.
    ASSERT_GE(plan.size(), 1u);
    EXPECT_EQ(plan[0].what, "Red in Scene A");
}

// Three steps are bound to fail: the source in an unknown scene, the absent USB endpoint and the
// app that can't be started. The others must still run and be told in order.
TEST_F(ProfileTest, ApplyingSendsTheRequestsInOrderAndCollectsLines)
{
    auto id = save(json{
        {"name", "Evening"},
        {"scene", "Scene B"},
        {"transition", "Cut"},
        {"sources",
         {{{"scene", "Scene A"}, {"source", "Red"}, {"visible", false}},
          {{"scene", "Nope"}, {"source", "Red"}, {"visible", true}}}},
        {"inputs", {{{"name", "Tone"}, {"muted", true}, {"volume_db", -12}}}},
        {"devices",
         {{{"id", "in"}, {"name", "Headset"}, {"volume", 0.3}}, {{"id", "usb"}, {"name", "USB"}, {"muted", true}}}},
        {"apps", {"app_new"}}});
    auto done = apply(id);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    // The level was saved as the integer -12 and shows as "-12.0 dB", because it is read as a
    // double.
    EXPECT_EQ(*done,
              "Evening: Transition \xe2\x86\x92 Cut \xc2\xb7 Tone muted \xc2\xb7 Tone \xe2\x86\x92 -12.0 dB \xc2\xb7 "
              "Red hidden \xc2\xb7 \xe2\x9a\xa0 OBS refused: No scene was found by the name of `Nope`. \xc2\xb7 Scene "
              "\xe2\x86\x92 Scene B \xc2\xb7 Headset set \xc2\xb7 "
              "\xe2\x9a\xa0 USB isn't connected, skipped \xc2\xb7 \xe2\x9a\xa0 The launcher isn't built yet.");
    std::vector<std::string> types;
    for (const auto& r : m_host.requests) {
        types.push_back(r.first);
    }
    // Seven requests: one for the transition, two for the input, three for the sources and one for
    // the scene. The known source takes a lookup and a change; the unknown one ends with its
    // lookup.
    EXPECT_EQ(types,
              (std::vector<std::string>{"SetCurrentSceneTransition", "SetInputMute", "SetInputVolume", "GetSceneItemId",
                                        "SetSceneItemEnabled", "GetSceneItemId", "SetCurrentProgramScene"}));
    // Index 4 is the change that follows Red's lookup at index 3. It must carry the id from that
    // reply and the profile's own `false`.
    EXPECT_EQ(m_host.requests[4].second,
              (json{{"sceneName", "Scene A"}, {"sceneItemId", 7}, {"sceneItemEnabled", false}}));
    // `usb` isn't among the host's endpoints, so it is skipped without a call.
    EXPECT_EQ(m_host.device_calls, std::vector<std::string>{"in"});
    // Marked once, in spite of three warnings.
    EXPECT_EQ(m_applied, std::vector<std::string>{id});

    // A refused step adds its line and the next steps run.
    m_host.requests.clear();
    m_host.refuse["SetCurrentSceneTransition"] = "No transition was found by the name of `Cut`.";
    done = apply(id);
    ASSERT_TRUE(done.has_value());
    // rfind with position 0 matches at the very start or not at all, so this tests how the text
    // begins: the refusal first, then the step after it.
    EXPECT_EQ(
        done->rfind(
            "Evening: \xe2\x9a\xa0 OBS refused: No transition was found by the name of `Cut`. \xc2\xb7 Tone muted", 0),
        0u)
        << *done;
    // Requests don't change the host's current scene, so the scene step is sent again and the
    // count is the same as in the first run.
    EXPECT_EQ(m_host.requests.size(), 7u);
}

// A source's visibility counts as on air; a transition and the volume of an output endpoint don't,
// although both would change something here.
TEST_F(ProfileTest, LiveNeedsConfirmationForOnAirChangesOnly)
{
    auto one_source =
        save(json{{"name", "One"}, {"sources", {{{"scene", "Scene A"}, {"source", "Red"}, {"visible", true}}}}});
    auto off_air = save(json{{"name", "Quiet"},
                             {"transition", "Cut"},
                             {"devices", {{{"id", "out"}, {"name", "Speakers"}, {"volume", 0.9}}}}});
    // Either flag alone must ask for confirmation, so just one of them is set in each round.
    for (bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streaming" : "recording");
        m_host.obs.streaming = streaming;
        m_host.obs.recording = !streaming;
        // Emptied in each round, so the checks below see nothing left from the round before.
        m_host.requests.clear();
        m_applied.clear();
        auto refused = apply(one_source);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(
            refused.error().message,
            "You're live. Applying \"One\" would change 1 thing(s) viewers can see or hear. Confirm to go ahead.");
        // The refusal has to come before anything is sent or marked.
        EXPECT_TRUE(m_host.requests.empty());
        EXPECT_TRUE(m_applied.empty());
        EXPECT_TRUE(apply(one_source, true).has_value());
        // No permission is passed: a new transition and an output going from 0.5 to 0.9 must get
        // through while live.
        EXPECT_TRUE(apply(off_air).has_value());
        EXPECT_EQ(m_applied, (std::vector<std::string>{one_source, off_air}));
    }
}

// Without OBS a profile still applies if some other step is done. If none is, the line about
// skipping becomes the reason of the failure.
TEST_F(ProfileTest, DisconnectedObsAndProfilesOfWhichNothingApplied)
{
    m_host.obs.status = "disconnected";
    // With the sign, as an applied profile shows it. The failure further down has the same words
    // without the sign.
    const std::string skipped = "\xe2\x9a\xa0 OBS isn't connected, so OBS settings were skipped";
    auto scene_and_device = save(json{
        {"name", "S"}, {"scene", "Scene B"}, {"devices", {{{"id", "out"}, {"name", "Speakers"}, {"volume", 0.9}}}}});
    auto done = apply(scene_and_device);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, "S: " + skipped + " \xc2\xb7 Speakers set");
    EXPECT_TRUE(m_host.requests.empty());

    // A transition alone is an OBS setting too; with nothing else it is a failure.
    auto transition_only = save(json{{"name", "T"}, {"transition", "Cut"}});
    auto failed = apply(transition_only);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Couldn't apply \"T\": OBS isn't connected, so OBS settings were skipped");

    // Two ways for a device step to fail: `broken` is listed but refused by the host, and `x`
    // isn't listed at all.
    auto all_failed =
        save(json{{"name", "F"}, {"devices", {{{"id", "broken"}, {"name", "B"}}, {{"id", "x"}, {"name", "X"}}}}});
    // Has to be listed, or the step would be skipped as not connected and the host's refusal
    // wouldn't be reached.
    m_host.devices.push_back(json{{"id", "broken"}, {"name", "B"}, {"flow", "output"}});
    // The first profile was marked, so the list is emptied to show that this one isn't.
    m_applied.clear();
    failed = apply(all_failed);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message,
              "Couldn't apply \"F\": That device isn't available any more. \xc2\xb7 X isn't connected, skipped");
    EXPECT_TRUE(m_applied.empty());

    // Nothing to do still succeeds and marks the profile.
    m_applied.clear();
    auto empty = save(json{{"name", "Empty"}});
    done = apply(empty);
    ASSERT_TRUE(done.has_value());
    // No steps give no lines, so nothing follows the colon and the space.
    EXPECT_EQ(*done, "Empty: ");
    EXPECT_EQ(m_applied, std::vector<std::string>{empty});
    EXPECT_EQ(apply("nope").error().message, "That profile doesn't exist.");
}

// What was done is told by each step's result, never by how its line reads:
// names that start like a warning apply, show whole and mark the profile.
TEST_F(ProfileTest, NamesThatLookLikeWarningsStillApply)
{
    // The same text that shown_lines puts before a step that wasn't done.
    const std::string w = "\xe2\x9a\xa0 ";
    m_host.obs.inputs.push_back(json{{"name", w + "Tone"}, {"muted", false}, {"volume_db", -3.0}});
    m_host.devices.push_back(json{{"id", "warn"}, {"name", w + "Headset"}, {"flow", "input"}, {"volume", 0.5}});
    auto id = save(json{{"name", w + "Night"},
                        {"inputs", {{{"name", w + "Tone"}, {"muted", true}}}},
                        {"devices", {{{"id", "warn"}, {"name", w + "Headset"}, {"volume", 0.3}}}}});
    auto done = apply(id);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    // The signs here are parts of the three names. None is added, as both steps were done.
    EXPECT_EQ(*done, w + "Night: " + w + "Tone muted \xc2\xb7 " + w + "Headset set");
    EXPECT_EQ(m_applied, std::vector<std::string>{id});

    // And a real failure of such a name keeps the whole name in its sentence.
    m_host.refuse["SetCurrentProgramScene"] = "No scene was found by the name of `" + w + "Scene`.";
    auto scene_only = save(json{{"name", w + "Only"}, {"scene", w + "Scene"}});
    auto failed = apply(scene_only);
    ASSERT_FALSE(failed.has_value());
    // The failure sentence adds no sign and takes none away, so the two inside the names are the
    // ones that remain.
    EXPECT_EQ(failed.error().message,
              "Couldn't apply \"" + w + "Only\": OBS refused: No scene was found by the name of `" + w + "Scene`.");
}

// Rows written by something else than this program, as stored text.
TEST_F(ProfileTest, AFieldGivenTwiceOrNestingPastTheLimitMakesTheStoredRecordUnreadable)
{
    struct Case {
        std::string text;
        const char* error;  // nullptr: reads
    };
    // The row's own object is one level of the limit.
    auto extra = [](std::size_t depth, bool objects) {
        // `name` is valid in each of these texts, so the depth alone decides whether the row
        // reads.
        return R"({"name":"A","extra":)" + vantore::testing::nested_json(depth - 1, objects) + "}";
    };
    // The repeated fields cover the four kinds of record, the profile itself, a source, an input
    // and a device, and the message has to name the right one.
    const Case cases[] = {
        {R"({"name":"A","name":"B"})", "duplicate field `name` in a Profile"},
        {R"({"name":"A","sort":1,"scene":null,"sort":2})", "duplicate field `sort` in a Profile"},
        {R"({"name":"A","sources":[{"scene":"S","source":"Red","visible":true,"source":"Blue"}]})",
         "duplicate field `source` in a SourceVis"},
        {R"({"name":"A","inputs":[{"name":"Tone","muted":true,"muted":false}]})",
         "duplicate field `muted` in an InputSet"},
        {R"({"name":"A","devices":[{"id":"in","name":"H","id":"out"}]})", "duplicate field `id` in a DeviceSet"},
        // Keys that are not fields are ignored, repeated or not; so are the
        // keys of objects inside values that are not records.
        {R"({"name":"A","note":1,"note":2})", nullptr},
        {R"({"name":"A","extra":{"name":1,"name":2}})", nullptr},
        // The same key in two records is no repetition.
        {R"({"name":"A","inputs":[{"name":"Tone"},{"name":"Mic"}]})", nullptr},
        {"{\"name\":", "That profile doesn't exist."},
        // Nested up to the limit reads; past it the row is unreadable.
        {extra(MAX_JSON_DEPTH, false), nullptr},
        {extra(MAX_JSON_DEPTH, true), nullptr},
        {extra(MAX_JSON_DEPTH + 1, false), "That profile doesn't exist."},
        {extra(MAX_JSON_DEPTH + 1, true), "That profile doesn't exist."},
        {extra(100'000, false), "That profile doesn't exist."},
        {extra(100'000, true), "That profile doesn't exist."},
    };
    sqlite3* db = nullptr;
    // A second connection to the store's own database file. The store's put_record takes a parsed
    // value, in which a repeated key no longer exists, so such text has to be written directly.
    ASSERT_EQ(sqlite3_open((m_dir.path() / "vantore.db").c_str(), &db), SQLITE_OK);
    for (const auto& c : cases) {
        // Cut short, because the deepest texts are more than a hundred thousand characters long.
        SCOPED_TRACE(c.text.substr(0, 60));
        sqlite3_stmt* stmt = nullptr;
        // Each case replaces the row `raw`, so load_profile meets new text under an id it has read
        // before. Answering with the profile kept for the last case would fail here.
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO profiles(id,sort,data) VALUES('raw',0,?1)", -1, &stmt,
                                     nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        // SQLITE_TRANSIENT makes SQLite take its own copy, and -1 lets it measure the text up to
        // the terminating zero.
        sqlite3_bind_text(stmt, 1, c.text.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
        // Finalized in each turn, since sqlite3_close refuses to close a connection that still has
        // open statements.
        sqlite3_finalize(stmt);
        auto loaded = load_profile(*m_store, "raw");
        if (c.error == nullptr) {
            ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
            // The record's own `name` must win: the repeated `name` inside `extra` must not reach
            // it.
            EXPECT_EQ(loaded->name, "A");
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error().message, c.error);
        }
    }
    sqlite3_close(db);
}
