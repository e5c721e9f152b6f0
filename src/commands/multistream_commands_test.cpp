/*
 * Sends multistream commands through the fixture's call helper and compares the answers with what
 * is then held in the settings store and the secret store. The destination list lives in the
 * setting "multistream", while stream keys live apart as secrets named "multistream_key_" plus the
 * destination id. Each test starts with a save that must succeed, and its later steps build on the
 * list left by the earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "multistream/relay.h"

namespace vantore::testing {
namespace {

class MultistreamCommands : public CommandFixture {
protected:
    MultistreamCommands()
    {
        RelayOptions options;
        options.port = 41234;  // never listened on: the switch stays off in these tests
        // The relay works on the fixture's own store and secrets, so a test can plant or inspect
        // state without going through a command. The port set above comes back in the obs_server
        // address that the first test expects.
        m_core->relay = MultistreamRelay::create(m_core->events, m_store, *m_core->secrets, options);
    }

    // The defaults pass the save checks, so a test spells out only the part it wants refused. The
    // name is built from the id, which is why an error about destination "a" begins with "N a:".
    static json dest(std::string id, std::string platform = "custom", std::string server = "rtmp://h/app")
    {
        return json{{"id", id}, {"platform", platform}, {"name", "N " + id}, {"server", server}, {"enabled", true}};
    }

    // Sends the whole list each time, since a save replaces the readable destinations instead of
    // adding to them. The config here is complete and switched off; tests of a malformed config or
    // key have to call the command directly.
    Answer save(json destinations, json keys)
    {
        return call("multistream_save",
                    json{{"config", {{"enabled", false}, {"destinations", destinations}}}, {"keys", keys}});
    }
};

TEST_F(MultistreamCommands, SaveStoresKeysInTheSecretStoreAndNeverReturnsThem)
{
    // The key for "a" has blanks around it and "zz" names no destination in the list. The first
    // must be stored trimmed, the second dropped.
    auto saved = save(json::array({dest("a"), dest("b")}), json{{"a", "  sk_live_a  "}, {"zz", "ignored"}});
    ASSERT_TRUE(saved.ok) << saved.text;
    // Searches the raw answer, so a key that slipped into any field would be caught.
    EXPECT_EQ(saved.text.find("sk_live_a"), std::string::npos);
    auto state = json::parse(saved.text);
    EXPECT_EQ(state["keys_saved"], (json{{"a", true}, {"b", false}}));
    EXPECT_EQ(state["obs_server"], "rtmp://127.0.0.1:41234/live");
    EXPECT_EQ(state["obs_key"], "vanrelay");
    EXPECT_EQ(state["defaults"]["youtube"], "rtmp://a.rtmp.youtube.com/live2");
    EXPECT_EQ(state["status"]["ingest"], "off");
    EXPECT_EQ(m_secrets->get_secret("multistream_key_a"), "sk_live_a");
    EXPECT_FALSE(m_secrets->get_secret("multistream_key_zz").has_value());

    // Blank keeps the stored key; removing a destination deletes its key.
    ASSERT_TRUE(save(json::array({dest("a")}), json{{"a", "   "}}).ok);
    EXPECT_EQ(m_secrets->get_secret("multistream_key_a"), "sk_live_a");
    // Only the list decides here: "a" is missing from it, so its key goes even though the keys
    // object is empty.
    ASSERT_TRUE(save(json::array({dest("b")}), json::object()).ok);
    EXPECT_FALSE(m_secrets->get_secret("multistream_key_a").has_value());
    // Bringing back "a" under its old id must not revive the deleted key.
    auto back = json::parse(save(json::array({dest("a"), dest("b")}), json::object()).text);
    EXPECT_EQ(back["keys_saved"]["a"], false);
    // Both commands answer with the same state text. Saving the same list again changes nothing,
    // so it doesn't matter which of the two calls the compiler runs first.
    EXPECT_EQ(call("multistream_get").text, save(json::array({dest("a"), dest("b")}), json::object()).text);
}

// A stored destination that doesn't read is listed apart, survives a save of
// the others, and is deleted on its own with its stream key.
TEST_F(MultistreamCommands, UnreadableDestinationsStayUntilForgotten)
{
    ASSERT_TRUE(save(json::array({dest("a")}), json::object()).ok);
    // The broken entries are written straight into the stored setting, behind the command's back.
    auto value = *m_store->get_setting("multistream");
    json broken = dest("b");
    // Only this field has the wrong type; the id can still be read, so the entry is reported as
    // "b".
    broken["enabled"] = "yes";
    value["destinations"].push_back(broken);
    // A bare number has no id, so it is named by its place counted from zero: "a" is 0, "b" is 1
    // and this one is "#2".
    value["destinations"].push_back(5);
    ASSERT_TRUE(m_store->put_setting("multistream", value));
    // Gives the broken destination a key, so that forgetting it can be seen to delete the key too.
    ASSERT_TRUE(m_secrets->set_secret("multistream_key_b", "sk_b"));

    auto state = json::parse(call("multistream_get").text);
    EXPECT_EQ(state["config"]["destinations"].size(), 1u);
    EXPECT_EQ(state["unreadable"], json::parse(R"([
        {"id":"b","problem":"invalid type: string \"yes\", expected a boolean"},
        {"id":"#2","problem":"invalid type: integer `5`, expected struct Destination"}])"));

    // Saving the readable list keeps them, after the others: the one without
    // an id now goes by its new place.
    auto saved = save(json::array({dest("a"), dest("c")}), json::object());
    ASSERT_TRUE(saved.ok) << saved.text;
    // The stored order is now a, c, b, 5, which puts the number at place 3.
    EXPECT_EQ(json::parse(saved.text)["unreadable"], json::parse(R"([
        {"id":"b","problem":"invalid type: string \"yes\", expected a boolean"},
        {"id":"#3","problem":"invalid type: integer `5`, expected struct Destination"}])"));

    auto forgot = call("multistream_forget", json{{"id", "b"}});
    ASSERT_TRUE(forgot.ok) << forgot.text;
    // With "b" gone the list is a, c, 5, so the number moves from "#3" back to "#2". A place name
    // holds only until the list changes; the next call must use the one from this answer.
    EXPECT_EQ(json::parse(forgot.text)["unreadable"],
              json::parse(R"([{"id":"#2","problem":"invalid type: integer `5`, expected struct Destination"}])"));
    EXPECT_FALSE(m_secrets->get_secret("multistream_key_b").has_value());
    forgot = call("multistream_forget", json{{"id", "#2"}});
    EXPECT_EQ(json::parse(forgot.text)["unreadable"], json::array());
    // The readable "a" and "c" are untouched by both deletions.
    EXPECT_EQ(json::parse(forgot.text)["config"]["destinations"].size(), 2u);
    // A readable destination isn't deleted this way.
    EXPECT_EQ(json::parse(call("multistream_forget", json{{"id", "a"}}).text)["config"]["destinations"].size(), 2u);
}

TEST_F(MultistreamCommands, RefusalsLeaveEverythingAsItWas)
{
    ASSERT_TRUE(save(json::array({dest("a")}), json{{"a", "old_key"}}).ok);
    // The complete setting is kept for comparison, so a change to any part of it by a refused save
    // shows up.
    auto stored = m_store->get_setting("multistream");
    struct Case {
        const char* name;
        json destinations;
        json keys;
        std::string error;
    };
    // The first case pairs a good key for "b" with a bad one for "a". If keys were stored one by
    // one as they were checked, "b" would be left with a key, which the loop below rules out.
    std::vector<Case> cases = {
        {"key with a space", json::array({dest("a"), dest("b")}), json{{"b", "good"}, {"a", "new key"}},
         "A stream key can't contain spaces."},
        {"key with a control character", json::array({dest("a")}), json{{"a", "new\x01key"}},
         "A stream key can't contain spaces."},
        {"unknown platform", json::array({dest("a", "Twitch")}), json::object(), "Unknown platform: Twitch"},
        {"not rtmp", json::array({dest("a", "custom", "http://h")}), json::object(),
         "N a: the server address should start with rtmp:// or rtmps://"},
        {"same id", json::array({dest("a"), dest("a")}), json::object(), "Two platforms have the same id"},
        {"bad id", json::array({dest("a-1")}), json::object(), "Bad platform id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = save(c.destinations, c.keys);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.error);
        EXPECT_EQ(m_store->get_setting("multistream"), stored);
        EXPECT_EQ(m_secrets->get_secret("multistream_key_a"), "old_key");
        EXPECT_FALSE(m_secrets->get_secret("multistream_key_b").has_value());
    }
    // Leaves out "enabled", which the save helper always fills in. The error names the argument
    // and the missing field.
    auto bad_arg =
        call("multistream_save", json{{"config", {{"destinations", json::array()}}}, {"keys", json::object()}});
    EXPECT_EQ(bad_arg.text, "invalid args `config` for command `multistream_save`: missing field `enabled`");
    auto bad_keys = call("multistream_save",
                         json{{"config", {{"enabled", false}, {"destinations", json::array()}}}, {"keys", {{"a", 5}}}});
    // rfind with position 0 gives 0 only when the text starts with this sentence, so the detail
    // after "invalid type" is left open.
    EXPECT_EQ(bad_keys.text.rfind("invalid args `keys` for command `multistream_save`: invalid type", 0), 0u);
}

TEST_F(MultistreamCommands, LoginAndObsSetupAnswerPlainly)
{
    // The twitch destination is saved with an empty server address, and that is accepted.
    ASSERT_TRUE(save(json::array({dest("tw", "twitch", ""), dest("c")}), json::object()).ok);
    struct Case {
        const char* name;
        std::string id;
        std::string error;
    };
    // One case for each way a sign-in is turned down: an id that isn't in the saved list, a custom
    // server, and a known platform without a sign-in so far.
    std::vector<Case> cases = {
        {"not saved", "nope", "Save this platform first."},
        {"custom", "c", "This platform doesn't offer a sign-in. Paste its server URL and stream key."},
        {"sign-in comes later", "tw", "Signing in to Twitch isn't available yet. Paste its server URL and stream key."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("multistream_login", json{{"id", c.id}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.error);
    }
    auto obs = call("multistream_setup_obs");
    EXPECT_FALSE(obs.ok);
    // Only the opening sentence is fixed; whatever advice follows it may change without breaking
    // the test.
    EXPECT_EQ(obs.text.rfind("OBS isn't connected.", 0), 0u) << obs.text;
}

}  // namespace
}  // namespace vantore::testing
