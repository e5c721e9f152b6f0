/*
 * Drives CommandDispatcher over a real Core and checks which names are taken, how arguments are
 * refused, which thread answers and in what order. Tests go in through call(), which waits for the
 * answer, or through dispatch() and invoke() with a TestCall or AnswerLog when the moment before
 * the answer matters. The command table is compared with lists written out here, and some tests
 * walk the table, so a new command is exercised without a new case. A second fixture adds a sound
 * server process and a fake OBS that can be stalled. Argument decoding and ReplyChannel are also
 * tested without a fixture.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <set>

#include "app/state/going_live.h"
#include "commands/args.h"
#include "commands/bodies.h"
#include "commands/command_test_support.h"
#include "core/json_read.h"
#include "obs/obs_client.h"
#include "obs/obs_test_support.h"
#include "testing/nested_json.h"
#include "testing/peers/fake_obs_server.h"
#include "testing/peers/pulse_server.h"
#include "testing/wait.h"

using namespace vantore;
using namespace vantore::testing;

namespace {

// What a command answers, once its arguments are accepted, while its body is cmd_not_built or
// cmd_not_built_async.
const std::string NOT_BUILT(NOT_BUILT_YET);
// What stage_go_live answers when its arguments were accepted but no destination is ready; seeing
// it proves that decoding passed.
const std::string NO_PLATFORM(NO_PLATFORM_READY);

// The whole refusal for an absent key. The command comes first in the parameters but second in the
// sentence: for "settings_get" and "key" the text ends in "command settings_get missing required
// key key".
std::string missing(std::string_view command, std::string_view key)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
           std::string(command) + " missing required key " + std::string(key);
}

// Has the same head as missing(); `detail` is the part after the colon, which says what was sent
// and what was expected.
std::string invalid(std::string_view command, std::string_view key, std::string_view detail)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

// Adds nothing to the fixture but a suite name. GoogleTest builds a new object for each test, so
// settings saved by one test aren't seen by the next.
class DispatcherTest : public CommandFixture {};

}  // namespace

TEST(CommandTable, HoldsTheNinetyOneCommandsWithTheirRunsAndKeys)
{
    // Written out by hand rather than taken from the table: moving a command to or from a task has
    // to be repeated here. A command in neither this list nor `blocking` is expected to run on the
    // window thread.
    const std::set<std::string_view> asynchronous = {"update_install",
                                                     "obs_request",
                                                     "obs_preview",
                                                     "obs_scene_items",
                                                     "profile_apply",
                                                     "profile_plan",
                                                     "profiles_list",
                                                     "automation_test",
                                                     "stage_link_send",
                                                     "stage_record",
                                                     "stage_go_live",
                                                     "stage_stop_live",
                                                     "stage_choices",
                                                     "stage_audio_devices",
                                                     "multistream_login",
                                                     "multistream_setup_obs",
                                                     "studio_go_live",
                                                     "studio_devices",
                                                     "stream_info_apply",
                                                     "stream_info_connect",
                                                     "stream_info_disconnect",
                                                     "stream_info_search",
                                                     "kavro_send",
                                                     "kavro_say",
                                                     "kavro_voices",
                                                     "kavro_confirm",
                                                     "kavro_listen_stop",
                                                     "group_launch",
                                                     "audio_set",
                                                     "link_clip",
                                                     "stage_save",
                                                     "stage_add_source",
                                                     "stage_remove_item"};
    // For these prepare() skips the Core lookup, so they answer even before Core is registered.
    const std::set<std::string_view> app_only = {"update_install", "autostart_get", "autostart_set"};
    // Synchronous bodies that may block: the keyring, disk writes, opening a program.
    const std::set<std::string_view> blocking = {
        "settings_set",        "autostart_set",       "open_logs",           "notifications_read",
        "notification_delete", "notifications_clear", "notifications_prefs", "notifications_test",
        "diagnostics",         "obs_configure",       "multistream_get",     "multistream_save",
        "multistream_forget",  "studio_save",         "studio_stop",         "profile_save",
        "profile_delete",      "audio_list",          "audio_open_settings", "automation_save",
        "automation_delete",   "apps_list",           "apps_detect",         "app_save",
        "app_delete",          "app_launch",          "app_close",           "group_save",
        "group_delete"};

    // Each area's blocking bodies run on the area's own lane: the launcher,
    // audio, profiles and automations no longer share one.
    const std::map<std::string_view, std::string_view> lane_of = {
        {"settings_set", "settings"},
        {"open_logs", "settings"},
        {"notifications_clear", "notifications"},
        {"diagnostics", "dashboard"},
        {"obs_configure", "obs"},
        {"multistream_save", "multistream"},
        {"studio_save", "studio"},
        {"studio_stop", "studio"},
        {"profile_save", "profiles"},
        {"automation_save", "automations"},
        {"apps_list", "launcher"},
        {"app_launch", "launcher"},
        {"audio_list", "audio"},
        {"audio_open_settings", "audio"},
    };

    auto table = command_table();
    // A new command changes this number, the number of Core users at the end of the test and,
    // unless it runs on the window thread, one of the lists above.
    ASSERT_EQ(table.size(), 91u);
    std::set<std::string_view> names;
    std::size_t core_users = 0;
    for (const auto& spec : table) {
        SCOPED_TRACE(std::string(spec.name));
        // insert() reports false in `second` when the name was already there, which is how a
        // duplicate is found.
        EXPECT_TRUE(names.insert(spec.name).second) << "listed twice";
        EXPECT_EQ(spec.is_async(), asynchronous.count(spec.name) == 1);
        // Inequality of two booleans works as an exclusive or: a task must have no synchronous
        // body, and a command that isn't a task must have one.
        EXPECT_NE(spec.is_async(), spec.sync != nullptr) << "exactly one body";
        // Falls through in order: task, then blocking, then window. A synchronous command missing
        // from `blocking` therefore fails here if the table gives it a lane.
        EXPECT_EQ(spec.runs, spec.is_async()                  ? Runs::Task
                             : blocking.count(spec.name) == 1 ? Runs::Blocking
                                                              : Runs::Window);
        // The bounds are lengths of real names: "snapshot" has 8 characters and
        // "stream_info_disconnect" has 22. A name outside them fails until the bounds are moved.
        EXPECT_GE(spec.name.size(), 8u);
        EXPECT_LE(spec.name.size(), 22u);
        // Compares addresses, so the lookup must return the table's own row and not a copy.
        // run_async keeps this pointer after dispatch has returned, which needs a row that stays
        // in place.
        EXPECT_EQ(find_command(spec.name), &spec);
        // Checks the area of the commands named in lane_of and says nothing about the others.
        if (auto lane = lane_of.find(spec.name); lane != lane_of.end()) {
            EXPECT_EQ(spec.area, lane->second);
        }
        // The single command that uses neither Core nor the application handle, so it belongs in
        // neither of the branches below.
        if (spec.name == "studio_devices") {
            EXPECT_EQ(spec.uses, Uses::Nothing);
        } else if (app_only.count(spec.name) == 1) {
            EXPECT_EQ(spec.uses, Uses::App);
        } else {
            EXPECT_EQ(spec.uses, Uses::Core);
            ++core_users;
        }
        for (const auto& arg : spec.args) {
            // Keys are single lower-case words, except the two camelCase ones.
            bool camel = arg.key == "allowLive" || arg.key == "autoConnect";
            // The empty key is ruled out separately because all_of is true for an empty range.
            bool lower = !arg.key.empty() &&
                         std::all_of(arg.key.begin(), arg.key.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
            EXPECT_TRUE(camel || lower) << arg.key;
        }
    }
    // 91 commands, less the three in app_only and studio_devices, leave 87.
    EXPECT_EQ(core_users, 87u);
}

TEST_F(DispatcherTest, OnlyTheExactNameRuns)
{
    struct Case {
        const char* name;
        // A std::string because one case holds a zero byte: built with length 9 it is the eight
        // letters of "snapshot" and the zero. A char pointer would end at the zero and send the
        // valid name.
        std::string sent;
    };
    const Case cases[] = {
        {"capitalised", "Snapshot"},
        {"trailing space", "snapshot "},
        {"leading space", " snapshot"},
        {"prefix", "snap"},
        {"longer", "snapshots"},
        {"upper case", "SNAPSHOT"},
        {"empty", ""},
        {"embedded zero", std::string("snapshot\0", 9)},
        {"near miss of a long name", "stream_info_disconnecT"},
        {"longer than every command", "stream_info_disconnect_now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestCall tc;
        // This local hides the fixture's method of the same name, which is why the method is
        // reached through `this` further down.
        auto call = tc.make(c.sent, json::object(), m_app);
        // Calls dispatch() directly because invoke() would add the refusal itself. When the lookup
        // fails, dispatch() returns before it starts a task or posts to a lane, so the count of 0
        // can be read at once.
        EXPECT_FALSE(m_dispatcher->dispatch(call));
        EXPECT_EQ(tc.count(), 0u) << "an unknown name is left for the shell to refuse";
        // Sends the same name again through invoke(), which turns the "no" into the shell's
        // sentence with the name exactly as it was sent.
        auto answer = this->call(c.sent);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, "Command " + c.sent + " not found");
    }
    // The valid name still works on the same dispatcher after the refusals.
    auto answer = call("snapshot");
    EXPECT_TRUE(answer.ok) << answer.text;
}

TEST_F(DispatcherTest, ArgumentsAreDecodedAsTheTableSays)
{
    struct Case {
        const char* name;
        std::string command;
        json payload;
        bool ok;
        std::string text;  // the whole reply; empty: any success
    };
    // prepare() reads the keys in the table's order and stops at the first refusal, so an empty
    // object for obs_configure names "host" and not "port". The numeric cases sit at the edges:
    // port 65535 and hours 4294967295 are accepted, while 70000 and 4294967296 are not. A value
    // can pass decoding and still be limited by the body: hours 4294967295 comes back as 24, and
    // both an absent and a null "hours" come back as 1.
    const Case cases[] = {
        {"first missing key is named", "obs_configure", json::object(), false, missing("obs_configure", "host")},
        {"port out of range",
         "obs_configure",
         {{"host", "h"}, {"port", 70000}, {"autoConnect", true}},
         false,
         invalid("obs_configure", "port", "invalid value: integer `70000`, expected an integer from 0 to 65535")},
        {"port with a fraction",
         "obs_configure",
         {{"host", "h"}, {"port", 44.5}, {"autoConnect", true}},
         false,
         invalid("obs_configure", "port", "invalid type: floating point `44.5`, expected an integer from 0 to 65535")},
        {"port as text",
         "obs_configure",
         {{"host", "h"}, {"port", "4455"}, {"autoConnect", true}},
         false,
         invalid("obs_configure", "port", "invalid type: string \"4455\", expected an integer from 0 to 65535")},
        {"negative port",
         "obs_configure",
         {{"host", "h"}, {"port", -1}, {"autoConnect", true}},
         false,
         invalid("obs_configure", "port", "invalid value: integer `-1`, expected an integer from 0 to 65535")},
        {"auto_connect is not autoConnect",
         "obs_configure",
         {{"host", "h"}, {"port", 4455}, {"auto_connect", true}},
         false,
         missing("obs_configure", "autoConnect")},
        {"password absent",
         "obs_configure",
         {{"host", "h"}, {"port", 65535}, {"autoConnect", false}},
         true,
         R"({"ok":true})"},
        {"password null",
         "obs_configure",
         {{"host", "h"}, {"port", 0}, {"autoConnect", true}, {"password", nullptr}},
         true,
         R"({"ok":true})"},
        {"password a number",
         "obs_configure",
         {{"host", "h"}, {"port", 0}, {"autoConnect", true}, {"password", 5}},
         false,
         invalid("obs_configure", "password", "invalid type: integer `5`, expected a string")},
        {"host null",
         "obs_configure",
         {{"host", nullptr}, {"port", 1}, {"autoConnect", true}},
         false,
         invalid("obs_configure", "host", "invalid type: null, expected a string")},
        {"allow_live is not allowLive",
         "profile_apply",
         {{"id", "p"}, {"allow_live", true}},
         false,
         missing("profile_apply", "allowLive")},
        {"allowLive spelled right",
         "profile_apply",
         {{"id", "p"}, {"allowLive", false}},
         false,
         "That profile doesn't exist."},
        {"confirmed missing", "app_close", {{"id", "a"}}, false, missing("app_close", "confirmed")},
        {"confirmed as 1",
         "app_close",
         {{"id", "a"}, {"confirmed", 1}},
         false,
         invalid("app_close", "confirmed", "invalid type: integer `1`, expected a boolean")},
        {"value null is handed on", "settings_set", {{"key", "ui"}, {"value", nullptr}}, true, R"({"ok":true})"},
        {"value missing", "settings_set", {{"key", "ui"}}, false, missing("settings_set", "value")},
        {"id absent", "notifications_read", json::object(), true, R"({"ok":true})"},
        {"id null", "notifications_read", {{"id", nullptr}}, true, R"({"ok":true})"},
        {"id as text",
         "notifications_read",
         {{"id", "5"}},
         false,
         invalid("notifications_read", "id", "invalid type: string \"5\", expected a 64-bit signed integer")},
        {"id negative", "notifications_read", {{"id", -5}}, true, R"({"ok":true})"},
        {"index -1",
         "kavro_memory_delete",
         {{"index", -1}},
         false,
         invalid("kavro_memory_delete", "index", "invalid value: integer `-1`, expected a non-negative integer")},
        {"index 1.5",
         "kavro_memory_delete",
         {{"index", 1.5}},
         false,
         invalid("kavro_memory_delete", "index",
                 "invalid type: floating point `1.5`, expected a non-negative integer")},
        {"index 0", "kavro_memory_delete", {{"index", 0}}, false, NOT_BUILT},
        {"volume 1", "audio_set", {{"id", "d"}, {"volume", 1}}, false, "No sound server found."},
        {"volume as text",
         "audio_set",
         {{"id", "d"}, {"volume", "1"}},
         false,
         invalid("audio_set", "volume", "invalid type: string \"1\", expected a number")},
        {"only id", "audio_set", {{"id", "d"}}, true, R"({"ok":true})"},
        {"hours absent", "sys_history", json::object(), true, R"({"hours":1,"live":[],"max_hours":24,"minutes":[]})"},
        {"hours null",
         "sys_history",
         {{"hours", nullptr}},
         true,
         R"({"hours":1,"live":[],"max_hours":24,"minutes":[]})"},
        {"hours given",
         "sys_history",
         {{"hours", 4294967295u}},
         true,
         R"({"hours":24,"live":[],"max_hours":24,"minutes":[]})"},
        {"hours negative",
         "sys_history",
         {{"hours", -1}},
         false,
         invalid("sys_history", "hours", "invalid value: integer `-1`, expected an integer from 0 to 4294967295")},
        {"hours too large",
         "sys_history",
         {{"hours", 4294967296u}},
         false,
         invalid("sys_history", "hours",
                 "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295")},
        {"kbps negative (asynchronous)",
         "stage_go_live",
         {{"kbps", -1}},
         false,
         invalid("stage_go_live", "kbps", "invalid value: integer `-1`, expected an integer from 0 to 4294967295")},
        // The body runs and refuses: no destination is ready.
        {"kbps absent (asynchronous)", "stage_go_live", json::object(), false, NO_PLATFORM},
        {"kbps at its largest (asynchronous)", "stage_go_live", {{"kbps", 4294967295u}}, false, NO_PLATFORM},
        {"extra keys are ignored", "notifications_clear", {{"foo", 1}}, true, R"({"ok":true})"},
        {"payload that is no object", "settings_get", json::array({"key", "ui"}), false,
         missing("settings_get", "key")},
        {"asynchronous command missing its key", "obs_request", json::object(), false,
         missing("obs_request", "request")},
    };
    // The cases run in turn against one Core and one database, so a case added here sees what
    // earlier successful ones have saved.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same helper serves the three kinds of command: a window command has answered before
        // invoke() returns, while the others answer from a thread of the runtime.
        auto answer = call(c.command, c.payload);
        EXPECT_EQ(answer.ok, c.ok) << answer.text;
        if (!c.text.empty()) {
            EXPECT_EQ(answer.text, c.text);
        }
    }
}

// The page gets a refusal's code and field beside its sentence, whichever
// thread answered.
TEST_F(DispatcherTest, ARefusalCarriesItsCodeAndField)
{
    struct Case {
        const char* name;
        std::string command;
        json payload;
        std::string code;
        std::string field;
    };
    // The first three cases cover the places where arguments are prepared: on a lane, on the
    // window thread and in a task. The last three come from the bodies, whose errors pass through
    // unchanged with a field alone, a code alone or neither.
    const Case cases[] = {
        {"argument of a blocking command",
         "obs_configure",
         {{"host", "h"}, {"port", 70000}, {"autoConnect", true}},
         std::string(ARGS_INVALID),
         "port"},
        {"argument of a window command", "settings_get", json::object(), std::string(ARGS_INVALID), "key"},
        {"argument of a task", "stage_go_live", {{"kbps", -1}}, std::string(ARGS_INVALID), "kbps"},
        {"a body's own field", "obs_configure", {{"host", "  "}, {"port", 4455}, {"autoConnect", true}}, "", "host"},
        {"a body's own code", "obs_request", {{"request", "GetStats"}}, std::string(OBS_NOT_CONNECTED), ""},
        {"neither", "profile_apply", {{"id", "p"}, {"allowLive", false}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call(c.command, c.payload);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.code, c.code) << answer.text;
        EXPECT_EQ(answer.field, c.field) << answer.text;
    }
    // Successful answers use the same callback, so code and field must arrive empty here.
    auto good = call("snapshot");
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.code, "");
    EXPECT_EQ(good.field, "");
}

TEST_F(DispatcherTest, NothingIsSavedWhenAnArgumentIsRefused)
{
    // "key" is the first argument to be refused, and prepare() fails before the body is called;
    // the valid "value" beside it must not be stored.
    auto answer = call("settings_set", json{{"key", 5}, {"value", "x"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, invalid("settings_set", "key", "invalid type: integer `5`, expected a string"));
    // The refused key was a number and names no setting, so several known settings are checked
    // instead.
    for (auto key : {"dashboard", "ui", "close_to_tray"}) {
        EXPECT_FALSE(m_store->get_setting(key).has_value()) << key;
    }
}

// Calls that never went through the page's bridge (automations, a local API)
// get the same depth limit: nothing past it reaches a body.
TEST_F(DispatcherTest, ArgumentsNestedPastTheLimitAreRefusedWhateverTheirPath)
{
    // The call's own arguments object is one level of the limit.
    auto args_with = [](const CommandSpec& spec, std::string_view key, std::size_t depth, bool objects) {
        // Gives the command's other arguments plain values and leaves out the one under test,
        // which is added as text below.
        json args = json::object();
        for (const auto& arg : spec.args) {
            if (arg.key != key) {
                args[std::string(arg.key)] = plain_value(arg.type);
            }
        }
        // The deep value is spliced in before the closing brace and parsed once, so it is never
        // copied as a JSON value, which would recurse once per level. For settings_set and depth
        // 257 the text is {"key":"x","value": followed by 256 nested levels and the closing brace.
        // The comma is left out when there are no other arguments.
        std::string text = args.dump();
        text.insert(text.size() - 1,
                    (args.empty() ? "" : ",") + json(std::string(key)).dump() + ":" + nested_json(depth - 1, objects));
        auto parsed = json::parse(text);
        // Checks the builder itself: one level for the arguments object and depth - 1 for the
        // nested value.
        EXPECT_EQ(json_value_depth(parsed), depth);
        return parsed;
    };
    // Text and code are both compared, so a refusal that came from decoding or from a body doesn't
    // pass for the depth refusal.
    auto refused = [](const Answer& answer) {
        return !answer.ok && answer.text == TOO_DEEP_CALL && answer.code == ARGS_INVALID;
    };
    // Remembers which commands the walk reached. Without it the loops would pass just as well if
    // no argument in the table took JSON.
    std::set<std::string> covered;
    for (const auto& spec : command_table()) {
        for (const auto& arg : spec.args) {
            // The other argument types take plain values, so there is nothing to nest in them.
            if (!takes_json(arg.type)) {
                continue;
            }
            covered.insert(std::string(spec.name));
            // 257 is the first depth past the limit. At 100,000 a reader that recurses per level
            // would need that many nested calls, so the refusal must come before anything of the
            // kind.
            for (std::size_t depth : {MAX_JSON_DEPTH + 1, std::size_t{100'000}}) {
                // Arrays and objects are nested separately, as both count towards the depth.
                for (bool objects : {false, true}) {
                    SCOPED_TRACE(std::string(spec.name) + " " + std::to_string(depth) + (objects ? " objects" : ""));
                    auto answer = call(std::string(spec.name), args_with(spec, arg.key, depth, objects));
                    EXPECT_TRUE(refused(answer)) << answer.text;
                }
            }
        }
    }
    for (const char* name : {"settings_set", "automation_save", "profile_save", "app_save", "notifications_prefs"}) {
        EXPECT_TRUE(covered.contains(name)) << name;
    }
    // Whatever the command reads: a key it doesn't take counts too.
    const CommandSpec& snapshot = *find_command("snapshot");
    // snapshot takes no arguments, so the object holds just the "unused" key. The depth is
    // measured on the whole payload before the command's keys are looked at, hence the refusal.
    EXPECT_TRUE(refused(call("snapshot", args_with(snapshot, "unused", 100'000, true))));
    // None of the refused calls may have left anything behind, although several of them were
    // saves.
    EXPECT_FALSE(m_store->get_setting("ui").has_value());
    // The fallback is -1 so that a count that fails can't be taken for the expected 0.
    EXPECT_EQ(m_store->count_records("profiles").value_or(-1), 0);
    EXPECT_EQ(m_store->count_records("automations").value_or(-1), 0);

    // At the limit the call goes through and what it stores reads back.
    for (bool objects : {false, true}) {
        // 255 nested levels inside the arguments object make 256, exactly the limit; one more
        // would be refused.
        auto set = call("settings_set",
                        json::parse(R"({"key":"ui","value":)" + nested_json(MAX_JSON_DEPTH - 1, objects) + "}"));
        ASSERT_TRUE(set.ok) << set.text;
        auto got = call("settings_get", json{{"key", "ui"}});
        ASSERT_TRUE(got.ok) << got.text;
        // The setting comes back without the arguments object around it, so its depth is 255.
        EXPECT_EQ(json_value_depth(json::parse(got.text)), MAX_JSON_DEPTH - 1);
        // Here two objects surround the value, the arguments and the profile, so 254 nested levels
        // reach the same 256.
        auto profile = call("profile_save", json::parse(R"({"profile":{"name":"P","extra":)" +
                                                        nested_json(MAX_JSON_DEPTH - 2, objects) + "}}"));
        EXPECT_TRUE(profile.ok) << profile.text;
    }
    // One profile was saved with arrays and one with objects. Neither carried an id, and they must
    // end up as two records.
    EXPECT_EQ(m_store->count_records("profiles").value_or(-1), 2);
}

TEST_F(DispatcherTest, ARawBytePayloadIsRefusedOnlyWhenAnArgumentIsRead)
{
    // A byte payload has no keys, so reading "key" from it is refused with a sentence of its own.
    auto refused = call("settings_get", RawBytes{1, 2, 3});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "command settings_get expected a value for key key but the IPC call used a bytes payload");
    // This command lists no arguments, so the decoding loop in prepare() never looks at the
    // payload, and the depth check applies to JSON payloads alone.
    auto answered = call("notifications_clear", RawBytes{1, 2, 3});
    EXPECT_TRUE(answered.ok) << answered.text;
}

TEST_F(DispatcherTest, BeforeCoreIsRegisteredOnlyCommandsWithoutItAnswerNormally)
{
    // Just the application handle loses its Core; the fixture's own pointer keeps the object
    // alive. prepare() asks the handle on each call, so the change counts from the next call on.
    m_app->m_core = nullptr;
    struct Case {
        const char* name;
        std::string command;
        json payload;
        bool ok;
        std::string text;
    };
    // Core is looked up before the first argument: settings_get without its key is refused for the
    // missing state and not for the key. The autostart commands don't use Core, so their arguments
    // are decoded as usual.
    const Case cases[] = {
        {"Core command", "snapshot", json::object(), false, state_not_registered("snapshot")},
        {"state comes before arguments", "settings_get", json::object(), false, state_not_registered("settings_get")},
        {"asynchronous Core command", "obs_request", json::object(), false, state_not_registered("obs_request")},
        {"needs only the shell", "autostart_get", json::object(), true, "false"},
        {"needs only the shell, bad argument",
         "autostart_set",
         {{"on", "yes"}},
         false,
         invalid("autostart_set", "on", "invalid type: string \"yes\", expected a boolean")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call(c.command, c.payload);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.text, c.text);
    }
    // The cases above compare with the function's own result; this looks for a piece of the
    // literal text.
    EXPECT_NE(state_not_registered("snapshot").find("`c`"), std::string::npos);

    // The device listing needs nothing of the call: it answers with the
    // machine's lists (no sound server here, so no microphones).
    auto devices = call("studio_devices");
    ASSERT_TRUE(devices.ok) << devices.text;
    auto lists = json::parse(devices.text);
    EXPECT_EQ(lists["mics"], json::array());
    // Cameras and displays depend on the machine, so their type is checked and their contents are
    // not.
    EXPECT_TRUE(lists["cameras"].is_array());
    EXPECT_TRUE(lists["displays"].is_array());
    EXPECT_EQ(lists.size(), 3u);
}

TEST_F(DispatcherTest, AnAsynchronousCommandIsTakenAtOnceAndAnsweredOnceByItsTask)
{
    TestCall tc;
    auto call = tc.make("profile_apply", json{{"id", "p"}}, m_app);
    // dispatch() takes the call by reference and moves it into the task, so `call` must not be
    // used after a "yes".
    EXPECT_TRUE(m_dispatcher->dispatch(call));
    auto answer = tc.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    // Even a refused argument is answered by the task: the arguments are prepared inside
    // run_async, not before it is spawned.
    EXPECT_EQ(answer->text, missing("profile_apply", "allowLive"));
    EXPECT_NE(answer->thread, std::this_thread::get_id()) << "answered by a task on the runtime";
    EXPECT_EQ(tc.count(), 1u);
}

TEST_F(DispatcherTest, ASynchronousCommandIsAnsweredBeforeDispatchReturns)
{
    TestCall tc;
    auto call = tc.make("settings_get", json{{"key", "ui"}}, m_app);
    EXPECT_TRUE(m_dispatcher->dispatch(call));
    // Read without waiting: the body ran inside dispatch(). The ASSERT also guards the
    // dereferences of the answer below.
    ASSERT_EQ(tc.count(), 1u);
    auto answer = tc.wait();
    EXPECT_EQ(answer->thread, std::this_thread::get_id());
    // A setting that was never stored reads as JSON null and is not a refusal.
    EXPECT_EQ(answer->text, "null");
}

// The test thread stands in for the window thread: against a keyring that
// takes 3 s a call, the calls that wait on it are handed to the blocking pool
// and the window thread goes on answering the page.
TEST_F(DispatcherTest, TheWindowThreadAnswersWhileAKeyringCallWaits)
{
    using std::chrono::steady_clock;
    // MemorySecrets sleeps before it takes its lock, on each read and each write. Deleting a
    // secret isn't delayed.
    m_secrets->delay = std::chrono::seconds(3);
    const json destination = {
        {"id", "a"}, {"platform", "custom"}, {"name", "N"}, {"server", "rtmp://h/app"}, {"enabled", true}};
    struct Case {
        const char* name;
        json args;
    };
    // Both calls carry a secret to save, which is what makes them wait on the keyring.
    const Case cases[] = {
        {"multistream_save",
         json{{"config", {{"enabled", false}, {"destinations", json::array({destination})}}}, {"keys", {{"a", "k1"}}}}},
        {"obs_configure", json{{"host", "127.0.0.1"}, {"port", 4455}, {"autoConnect", false}, {"password", "pw"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestCall slow;
        // The clock starts before the slow call is handed over, so the 50 ms limit further down
        // covers both invocations: a dispatch that waited on the keyring would break it as well.
        auto start = steady_clock::now();
        m_dispatcher->invoke(slow.make(c.name, c.args, m_app));
        TestCall quick;
        m_dispatcher->invoke(quick.make("settings_get", json{{"key", "ui"}}, m_app));
        auto answered_after = steady_clock::now() - start;
        ASSERT_EQ(quick.count(), 1u) << "settings_get is answered before dispatch returns";
        EXPECT_EQ(quick.wait()->text, "null");
        EXPECT_LT(answered_after, std::chrono::milliseconds(50));
        // Must be checked before waiting for the slow call. It shows that the quick answer came
        // while the keyring call was still pending and not after it.
        EXPECT_EQ(slow.count(), 0u) << "still waiting on the keyring";

        // The default limit of 10 s leaves room for three delayed keyring calls in a row (9 s),
        // but not for four.
        auto answer = slow.wait();
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->ok) << answer->text;
        EXPECT_NE(answer->thread, std::this_thread::get_id());
        // Proves that the call really went through the keyring. Had the secret been skipped, the
        // answer would have come sooner and the checks above would mean little.
        EXPECT_GE(steady_clock::now() - start, std::chrono::seconds(3));
    }
    // Reset before the direct reads below, each of which would otherwise put the test thread to
    // sleep for 3 s.
    m_secrets->delay = std::chrono::milliseconds(0);
    EXPECT_EQ(m_secrets->get_secret("multistream_key_a"), "k1");
    EXPECT_EQ(m_secrets->get_secret("obs_password"), "pw");
}

// Bodies that may block still run one at a time in the order of their calls:
// the last of many saves of one setting is what stays stored.
TEST_F(DispatcherTest, BlockingCallsRunInTheOrderTheyCame)
{
    std::vector<TestCall> calls(40);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Call i saves the value i under one key, so whichever save runs last can be read off the
        // stored number.
        m_dispatcher->invoke(calls[i].make("settings_set", json{{"key", "ui"}, {"value", i}}, m_app));
    }
    // Waits for all of the saves before reading: settings_get runs on the window thread and not on
    // the lane, so it could overtake saves still queued there.
    for (auto& c : calls) {
        ASSERT_TRUE(c.wait().has_value());
    }
    // 40 saves carried the values 0 to 39.
    EXPECT_EQ(call("settings_get", json{{"key", "ui"}}).text, "39");
}

TEST_F(DispatcherTest, ManyAsynchronousCallsAtOnceAreEachAnsweredOnce)
{
    std::vector<TestCall> calls(64);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Even calls get as far as the body, which refuses the request by name; odd ones fail
        // while their arguments are decoded. Neighbouring calls expect different texts, so an
        // answer delivered to the wrong call would show.
        json payload = i % 2 == 0 ? json{{"request", "GetVersion"}} : json::object();
        m_dispatcher->invoke(calls[i].make("obs_request", payload, m_app));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        auto answer = calls[i].wait();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->text,
                  i % 2 == 0 ? "GetVersion isn't available from VANTORE." : missing("obs_request", "request"));
    }
    // The counts are read again after the runtime has stopped, so that a second answer from a
    // leftover task would be noticed. The fixture's destructor stops the runtime once more, so
    // stop() has to accept a second call.
    m_runtime->stop();
    for (const auto& c : calls) {
        EXPECT_EQ(c.count(), 1u);
    }
}

TEST_F(DispatcherTest, AReplyThatCannotBeWrittenAsJsonFailsWithTheWritersMessage)
{
    // The byte 0xFF never occurs in valid UTF-8. The snapshot itself is built without trouble; the
    // failure comes when answer() writes it out, where the exception is caught and becomes a
    // refusal.
    m_core->link->push_chat(json{{"text", std::string("bad \xff name")}});
    auto answer = call("snapshot");
    EXPECT_FALSE(answer.ok);
    // Looks for part of the message, because the JSON library words the rest.
    EXPECT_NE(answer.text.find("invalid UTF-8 byte"), std::string::npos) << answer.text;
}

// Every command, with no arguments, with every argument of the wrong type and
// with arguments of the right types, answers exactly once: a result or a
// sentence, never a crash or a hang.
TEST_F(DispatcherTest, EveryCommandAnswersOnceWhateverItIsSent)
{
    // Picks a JSON type the argument can't accept: a number for text, a string for a boolean and
    // an array for a number. JSON and record arguments get an object, which isn't a wrong type for
    // them.
    auto wrong = [](ArgType type) -> json {
        switch (type) {
        case ArgType::Text:
        case ArgType::OptText:
            return 5;
        case ArgType::YesNo:
        case ArgType::OptYesNo:
            return "true";
        case ArgType::U16:
        case ArgType::OptU32:
        case ArgType::OptI64:
        case ArgType::Size:
        case ArgType::OptF32:
            return json::array();
        default:
            return json::object();  // anything reads as JSON
        }
    };
    // An absent optional argument is accepted, so it can't be the key that a "missing" refusal
    // names.
    auto is_optional = [](ArgType type) {
        return type == ArgType::OptText || type == ArgType::OptYesNo || type == ArgType::OptU32 ||
               type == ArgType::OptI64 || type == ArgType::OptF32 || type == ArgType::OptJson;
    };

    for (const auto& spec : command_table()) {
        SCOPED_TRACE(std::string(spec.name));
        json bad = json::object();
        json good = json::object();
        std::string first_missing;
        std::string first_wrong;
        for (const auto& arg : spec.args) {
            bad[std::string(arg.key)] = wrong(arg.type);
            good[std::string(arg.key)] = plain_value(arg.type);
            // From here on, records for which the empty object of plain_value won't do get a small
            // value their reader accepts. The third call has to get past decoding, so a new record
            // type whose reader refuses an empty object needs an entry of its own here.
            if (arg.record == "MultistreamConfig") {
                good[std::string(arg.key)] = json{{"enabled", false}, {"destinations", json::array()}};
            }
            if (arg.record == "Collection") {
                good[std::string(arg.key)] = collection_json(default_collection());
            }
            // This record is written as a string and not as an object.
            if (arg.record == "SourceKind") {
                good[std::string(arg.key)] = "text";
            }
            if (arg.record == "App") {
                good[std::string(arg.key)] = json{{"id", "x"}, {"name", "x"}, {"path", "/x"}};
            }
            if (arg.record == "LaunchGroup") {
                good[std::string(arg.key)] = json{{"id", "x"}, {"name", "x"}, {"app_ids", json::array()}};
            }
            // Keeps just the first in the table's order, as decoding stops there. For
            // obs_configure that is "host".
            if (first_missing.empty() && !is_optional(arg.type)) {
                first_missing = arg.key;
            }
            // Optional arguments count here, since a present value of the wrong type is refused
            // for them too. Arguments that take JSON are passed over because their object is no
            // type error.
            if (first_wrong.empty() && !takes_json(arg.type)) {
                first_wrong = arg.key;
            }
        }
        // Both comparisons are needed: a command has one body and a null pointer for the other
        // kind, and null always differs from the placeholder function.
        bool built = spec.sync != cmd_not_built && spec.async != cmd_not_built_async;

        // When the command is built and requires nothing, the text isn't checked; the helper
        // itself still demands exactly one answer in time.
        auto empty = call(std::string(spec.name), json::object());
        if (!first_missing.empty()) {
            EXPECT_EQ(empty.text, missing(spec.name, first_missing));
        } else if (!built) {
            EXPECT_EQ(empty.text, NOT_BUILT);
        }

        auto wrongly_typed = call(std::string(spec.name), bad);
        if (!first_wrong.empty()) {
            EXPECT_FALSE(wrongly_typed.ok);
            // rfind with start position 0 finds a match at the very beginning or none at all, so
            // this means "starts with". What follows depends on the argument's type.
            EXPECT_EQ(wrongly_typed.text.rfind("invalid args `" + first_wrong + "` for command `" +
                                                   std::string(spec.name) + "`: invalid type: ",
                                               0),
                      0u)
                << wrongly_typed.text;
        }

        auto typed = call(std::string(spec.name), good);
        if (!built) {
            EXPECT_FALSE(typed.ok);
            EXPECT_EQ(typed.text, NOT_BUILT);
        } else {
            // A built command may succeed or refuse for a reason of its own, such as an id that
            // doesn't exist. What it may not do is blame the arguments.
            EXPECT_EQ(typed.text.find("invalid args"), std::string::npos) << typed.text;
        }
    }
}

TEST(ReplyChannel, ASecondAnswerEndsTheProgram)
{
    // In this style GoogleTest runs the test binary anew for the dying child rather than
    // continuing in a plain fork, which matters once a process has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, and the text is matched against what the child writes
    // to stderr. The callback takes just two parameters, so ReplyChannel accepts this short form
    // beside the four-parameter one.
    EXPECT_DEATH(
        {
            ReplyChannel reply([](bool, std::string) {});
            reply.resolve("true");
            reply.reject("again");
        },
        "answered twice");
}

TEST(ArgumentDecoding, ValuesReachTheBodyWithTheirTypes)
{
    Payload payload = json{{"volume", 1}, {"big", 4294967295u}, {"neg", -7}, {"any", nullptr}, {"port", 65535}};
    auto volume = decode_argument("c", {"volume", ArgType::OptF32}, payload);
    ASSERT_TRUE(volume.has_value());
    // The payload holds the integer 1 and the body gets a float. std::get throws when the variant
    // holds another type, so these lines check the type as well as the value.
    EXPECT_EQ(std::get<float>(*volume), 1.0f);
    auto big = decode_argument("c", {"big", ArgType::OptU32}, payload);
    ASSERT_TRUE(big.has_value());
    // The largest unsigned 32-bit value; it would not survive a detour through a signed 32-bit
    // integer.
    EXPECT_EQ(std::get<std::uint32_t>(*big), 4294967295u);
    auto neg = decode_argument("c", {"neg", ArgType::OptI64}, payload);
    ASSERT_TRUE(neg.has_value());
    EXPECT_EQ(std::get<std::int64_t>(*neg), -7);
    auto port = decode_argument("c", {"port", ArgType::U16}, payload);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(std::get<std::uint16_t>(*port), 65535);
    // The same null is read in two ways: a Json argument hands it on as a value, while OptJson
    // below turns it into monostate, just like an absent key.
    auto any_null = decode_argument("c", {"any", ArgType::Json}, payload);
    ASSERT_TRUE(any_null.has_value());
    EXPECT_TRUE(std::get<json>(*any_null).is_null());
    auto opt_null = decode_argument("c", {"any", ArgType::OptJson}, payload);
    ASSERT_TRUE(opt_null.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*opt_null));

    // A record's reader decides, and its message follows the refusal's head.
    ArgSpec record{"kind", ArgType::Record, "SourceKind", [](const json& v) -> Result<json> {
                       if (!v.is_string()) {
                           return fail("unknown source kind");
                       }
                       return v;
                   }};
    auto refused = decode_argument("stage_choices", record, json{{"kind", 3}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid args `kind` for command `stage_choices`: unknown source kind");
    auto read = decode_argument("stage_choices", record, json{{"kind", "camera"}});
    ASSERT_TRUE(read.has_value());
    // The body receives what the reader returned, here the string unchanged.
    EXPECT_EQ(std::get<json>(*read), "camera");
}

// A refused argument says which one it was, for the page to mark the field.
TEST(ArgumentDecoding, ARefusalNamesItsArgument)
{
    // "password" is left out on purpose: the refusal of an absent key must name its field just as
    // a wrong type does.
    Payload payload = json{{"port", "4455"}, {"host", 7}};
    struct Case {
        const char* name;
        ArgSpec spec;
    };
    const Case cases[] = {
        {"wrong type", {"port", ArgType::U16}},
        {"missing", {"password", ArgType::Text}},
        {"wrong type of text", {"host", ArgType::Text}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode_argument("obs_configure", c.spec, payload);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, ARGS_INVALID);
        EXPECT_EQ(got.error().field, c.spec.key);
    }
}

namespace {

// The peers of several areas, started before the fixture builds Core: a
// private sound server, and an OBS that answers until it is told to stall and
// then reads nothing and answers nothing.
struct StalledPeers {
    StalledPeers()
    {
        std::string error;
        sound = PulseServer::start(&error);
        if (sound == nullptr) {
            ADD_FAILURE() << error;
            // A constructor can't report failure, and the fixture built right after this one
            // dereferences `sound` for its address.
            std::abort();
        }
        // The handler keeps the address of obs_stalled, so raising the flag later changes how a
        // server that is already running behaves.
        obs = FakeObsServer::start([this](FakeObsPeer& p) { return answer_until_stalled(p, &obs_stalled); });
    }

    std::unique_ptr<PulseServer> sound;
    std::atomic<bool> obs_stalled{false};
    // Declared after obs_stalled: members are destroyed in reverse order, so the server goes
    // before the flag its handler points to.
    std::unique_ptr<FakeObsServer> obs;
};

// Answers of many calls in the order they came, each under its label.
class AnswerLog {
public:
    // The reply holds a plain pointer to this log, where TestCall shares ownership of its state,
    // so the log has to live until the last of its calls is answered. A refusal's field is
    // dropped.
    CommandCall make(std::string label, std::string name, json payload, std::shared_ptr<AppHandle> app)
    {
        ReplyChannel reply([this, label](bool ok, std::string text, std::string code, std::string) {
            std::lock_guard lock(m_mutex);
            m_got.push_back({label, Answer{ok, std::move(text), std::this_thread::get_id(), std::move(code), {}}});
        });
        return CommandCall{std::move(name), Payload(std::move(payload)), std::move(reply), std::move(app)};
    }
    std::size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_got.size();
    }
    // Returns a copy, so the caller can go through the answers without holding the lock while more
    // arrive.
    std::vector<std::pair<std::string, Answer>> got()
    {
        std::lock_guard lock(m_mutex);
        return m_got;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Answer>> m_got;
};

// The order of the bases matters. StalledPeers is built first because CommandFixture needs the
// sound server's address for PULSE_SERVER before it creates Core. Destruction runs the other way
// round, so the runtime is stopped before the peers go away.
class StalledPeersTest : public StalledPeers, public CommandFixture {
protected:
    StalledPeersTest() : CommandFixture(sound->address()) {}
};

}  // namespace

// Every area's peer stalls at once: the keyring takes 3 s a call, the sound
// server is stopped, OBS takes requests and never answers. The calls that
// wait on them hold only their own areas: the window thread and the calls of
// healthy areas answer within 100 ms of their own work, and each stalled
// area still answers its calls in the order they came.
TEST_F(StalledPeersTest, AHealthyAreaAnswersWhileEveryOtherAreaWaitsOnItsPeer)
{
    using std::chrono::steady_clock;
    // The test connects a client of its own to the fake OBS and puts it into Core below, which
    // gives the OBS commands an open connection to stall.
    RunningClient obs_client(ObsConfig{"127.0.0.1", obs->port(), true}, "");
    ASSERT_TRUE(obs_client.status_is("connected"));
    m_core->obs = obs_client.client;
    // Set after the connection stands, because connecting needs a server that still answers.
    obs_stalled = true;
    // Shows that the sound server works before it is stopped, so the "supported":false expected at
    // the end comes from the stall.
    ASSERT_EQ(json::parse(call("audio_list").text)["supported"], true);

    // `own_work` is how long the call takes with nothing stalled. It is added to the 100 ms
    // allowance later, so a slow machine doesn't fail the test by itself.
    struct Healthy {
        const char* name;
        json args;
        steady_clock::duration own_work{};
    };
    Healthy healthy[] = {
        {"settings_get", {{"key", "ui"}}},  // the window thread
        {"settings_set", {{"key", "dashboard"}, {"value", {{"tiles", 2}}}}},
        {"apps_list", json::object()},
        {"profile_delete", {{"id", "none"}}},
        {"automation_delete", {{"id", "none"}}},
        {"notifications_read", json::object()},
    };
    // Each call's own work, with nothing stalled.
    for (auto& h : healthy) {
        auto start = steady_clock::now();
        // The answer is ignored: deleting the id "none" may well be refused, and just the time
        // counts here.
        call(h.name, h.args);
        h.own_work = steady_clock::now() - start;
    }

    const json destination = {
        {"id", "a"}, {"platform", "custom"}, {"name", "N"}, {"server", "rtmp://h/app"}, {"enabled", true}};
    // The two configure calls differ only in the password, so the one stored at the end tells
    // which ran last.
    auto obs_settings = [&](const char* password) {
        return json{{"host", "127.0.0.1"}, {"port", obs->port()}, {"autoConnect", true}, {"password", password}};
    };
    // `area` is this test's own grouping for comparing order: "obs task" is kept apart from "obs"
    // because a task isn't queued behind the blocking calls. Labels must be unique, as the maps
    // below are keyed by them.
    struct Stalled {
        std::string area;
        std::string label;
        std::string name;
        json args;
    };
    std::vector<Stalled> stalled = {
        {"multistream",
         "save",
         "multistream_save",
         {{"config", {{"enabled", false}, {"destinations", json::array({destination})}}}, {"keys", {{"a", "k1"}}}}},
        {"multistream", "get", "multistream_get", json::object()},
        {"obs", "configure p1", "obs_configure", obs_settings("p1")},
        {"obs", "configure p2", "obs_configure", obs_settings("p2")},
        {"obs task", "request", "obs_scene_items", {{"scene", "Scene"}}},
        {"audio", "list", "audio_list", json::object()},
    };
    // Five volumes from 0.1 to 0.5 for one device, sent back to back as a dragged slider would
    // send them.
    for (int i = 1; i <= 5; ++i) {
        stalled.push_back({"audio", "set " + std::to_string(i), "audio_set", {{"id", "sink_b"}, {"volume", i / 10.0}}});
    }

    m_secrets->delay = std::chrono::seconds(3);
    // SIGSTOP suspends the process without closing its sockets, so clients see a server that stays
    // silent and not one that has gone.
    ASSERT_EQ(::kill(sound->pid(), SIGSTOP), 0);
    AnswerLog log;
    // All the stalled calls are handed over before the first healthy one is timed; otherwise an
    // early healthy call would meet free areas and prove nothing.
    for (const auto& s : stalled) {
        m_dispatcher->invoke(log.make(s.label, s.name, s.args, m_app));
    }
    for (const auto& h : healthy) {
        SCOPED_TRACE(h.name);
        TestCall tc;
        auto start = steady_clock::now();
        m_dispatcher->invoke(tc.make(h.name, h.args, m_app));
        ASSERT_TRUE(tc.wait().has_value());
        auto waited = steady_clock::now() - start;
        // Someone waiting behind the keyring would exceed this by far, as a single delayed call
        // there takes 3 s.
        EXPECT_LT(waited, h.own_work + std::chrono::milliseconds(100))
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    }
    // A stalled call that had already answered would mean that its peer wasn't holding it up while
    // the healthy calls were timed.
    for (const auto& [label, answer] : log.got()) {
        ADD_FAILURE() << label << " answered before the healthy calls were done: " << answer.text;
    }

    // The stalled areas need time to work through their queues: the two configure calls share a
    // lane and wait 3 s each on the keyring, so those alone take at least 6 s.
    bool all = wait_until([&] { return log.size() == stalled.size(); }, std::chrono::seconds(30));
    ::kill(sound->pid(), SIGCONT);
    // Checked after the sound server has been resumed, because a failing ASSERT leaves the test
    // and would leave that process suspended.
    ASSERT_TRUE(all) << log.size() << " of " << stalled.size() << " answered";

    // Within each area, the answers came in the order of the calls.
    auto got = log.got();
    std::map<std::string, Answer> by_label;
    for (const auto& [label, answer] : got) {
        by_label[label] = answer;
    }
    // Both maps hold the labels by area, so comparing them checks the order inside an area and
    // ignores how the answers of different areas interleave.
    std::map<std::string, std::vector<std::string>> sent_order;
    std::map<std::string, std::vector<std::string>> answer_order;
    std::map<std::string, std::string> area_of;
    for (const auto& s : stalled) {
        sent_order[s.area].push_back(s.label);
        area_of[s.label] = s.area;
    }
    for (const auto& [label, answer] : got) {
        answer_order[area_of[label]].push_back(label);
    }
    // The four merged audio calls are answered by one send, each resuming
    // its own task: among themselves in any order.
    auto& audio = answer_order["audio"];
    // One list and five sets. The ASSERT also protects the `begin() + 2` below from a shorter
    // vector.
    ASSERT_EQ(audio.size(), 6u);
    // "list" and "set 1" keep their places and must be first and second. Sorting puts the other
    // four labels into "set 2" to "set 5", which is the order they were sent in.
    std::sort(audio.begin() + 2, audio.end());
    EXPECT_EQ(answer_order, sent_order);

    EXPECT_TRUE(by_label["save"].ok) << by_label["save"].text;
    // "get" queued behind "save" on the same lane, so it must already see the key that the save
    // stored.
    EXPECT_EQ(json::parse(by_label["get"].text)["keys_saved"], (json{{"a", true}}));
    EXPECT_TRUE(by_label["configure p2"].ok) << by_label["configure p2"].text;
    EXPECT_FALSE(by_label["request"].ok) << "OBS never answered";
    EXPECT_EQ(by_label["list"].text, R"({"supported":false,"devices":[]})");
    // The drag's last four merged while the first was out: one answer for all.
    EXPECT_FALSE(by_label["set 1"].ok);
    // "set 2" stands for the merged group, so the others are compared with its text whatever that
    // text is.
    for (int i = 3; i <= 5; ++i) {
        EXPECT_EQ(by_label["set " + std::to_string(i)].text, by_label["set 2"].text);
    }
    m_secrets->delay = std::chrono::milliseconds(0);
    // The second configure ran last, so its password is the one that stays.
    EXPECT_EQ(m_secrets->get_secret("obs_password"), "p2");
}
