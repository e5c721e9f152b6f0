// What the page can send is bounded before any command sees it: values
// nested deeper than the bridge's limit are refused with the "can't read"
// sentence; up to the limit every command that takes a JSON value or a
// record reads it and answers once.

#include <gtest/gtest.h>

#include <set>

#include "commands/command_test_support.h"
#include "obs/obs_client.h"
#include "platform/shell/page_bridge.h"

namespace vantore {
namespace {

using namespace vantore::testing;

// JSON text nesting `depth` levels: arrays, or objects with one key.
std::string nested(std::size_t depth, bool objects)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += objects ? "{\"a\":" : "[";
    }
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) {
        text += objects ? "}" : "]";
    }
    return text;
}

// The page's message for `spec` with `deep` in place of argument `key`; the
// other arguments hold plain values of their types.
std::string message_with(const CommandSpec& spec, std::string_view key, const std::string& deep)
{
    json args = json::object();
    for (const auto& arg : spec.args) {
        if (arg.key != key) {
            args[std::string(arg.key)] = plain_value(arg.type);
        }
    }
    std::string inner = args.dump();
    inner.insert(inner.size() - 1, (args.empty() ? "" : ",") + json(std::string(key)).dump() + ":" + deep);
    return "{\"cmd\":" + json(std::string(spec.name)).dump() + ",\"args\":" + inner + "}";
}

class PageLimits : public CommandFixture {};

TEST_F(PageLimits, EveryJsonArgumentIsReadAtTheLimitAndRefusedPastIt)
{
    // The message's object and its args object are two of the levels.
    const std::size_t at_limit = MAX_PAGE_MESSAGE_DEPTH - 2;
    std::set<std::string> covered;
    for (const auto& spec : command_table()) {
        for (const auto& arg : spec.args) {
            if (!takes_json(arg.type)) {
                continue;
            }
            covered.insert(std::string(spec.name));
            for (bool objects : {false, true}) {
                SCOPED_TRACE(std::string(spec.name) + " " + std::string(arg.key) + (objects ? " objects" : " arrays"));
                auto fits = message_with(spec, arg.key, nested(at_limit, objects));
                ASSERT_EQ(json_nesting_depth(fits), MAX_PAGE_MESSAGE_DEPTH);
                auto read = parse_page_message(fits);
                ASSERT_TRUE(read.has_value()) << read.error().message;
                auto& page_call = std::get<PageCall>(*read);
                call(page_call.name, std::move(page_call.args));  // answers exactly once, whatever it says

                auto too_deep = parse_page_message(message_with(spec, arg.key, nested(at_limit + 1, objects)));
                ASSERT_FALSE(too_deep.has_value());
                EXPECT_EQ(too_deep.error().message, MALFORMED_CALL);
            }
        }
    }
    for (const char* name : {"settings_set", "notifications_prefs", "obs_request", "profile_save", "stage_save",
                             "multistream_save", "studio_go_live", "stream_info_apply", "kavro_settings_save"}) {
        EXPECT_TRUE(covered.contains(name)) << name;
    }
    EXPECT_TRUE(call("snapshot").ok);
}

TEST_F(PageLimits, ASettingAtTheLimitIsStoredAndReadBack)
{
    auto value = nested(MAX_PAGE_MESSAGE_DEPTH - 2, true);
    auto set = parse_page_message(R"({"cmd":"settings_set","args":{"key":"ui","value":)" + value + "}}");
    ASSERT_TRUE(set.has_value());
    ASSERT_TRUE(call("settings_set", std::get<PageCall>(*set).args).ok);
    auto got = call("settings_get", json{{"key", "ui"}});
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(json::parse(got.text), json::parse(value));
}

TEST(PageMessageDepth, HugeNestingIsRefusedWithoutReadingIt)
{
    // Far deeper than any stack could copy or write.
    for (bool objects : {false, true}) {
        auto text = R"({"cmd":"settings_set","args":{"key":"ui","value":)" + nested(1'000'000, objects) + "}}";
        auto r = parse_page_message(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, MALFORMED_CALL);
    }
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    EXPECT_EQ(json_nesting_depth(R"({"a":"[[[{{\"[[","b":[1,{"c":"]]]"}]})"), 3u);
    EXPECT_TRUE(parse_page_message(R"({"cmd":"x","args":{"v":")" + std::string(10'000, '[') + "\"}}").has_value());
}

TEST_F(PageLimits, TextThatIsNotUtf8IsRefusedAndTheProgramGoesOn)
{
    struct Case {
        const char* name;
        const char* command;
        json args;
    };
    const std::string bad = "obs\xff\xfe.local";
    const Case cases[] = {
        {"OBS host", "obs_configure", json{{"host", bad}, {"port", 4455}, {"autoConnect", false}}},
        {"OBS password", "obs_configure",
         json{{"host", "127.0.0.1"}, {"port", 4455}, {"autoConnect", false}, {"password", bad}}},
        {"string in a setting", "settings_set", json{{"key", "ui"}, {"value", json{{"name", bad}}}}},
        {"key in a setting", "settings_set", json{{"key", "ui"}, {"value", json{{bad, 1}}}}},
        {"overlong slash", "obs_configure", json{{"host", "a\xc0\xaf"}, {"port", 4455}, {"autoConnect", false}}},
        {"surrogate", "obs_configure", json{{"host", "a\xed\xa0\x80"}, {"port", 4455}, {"autoConnect", false}}},
        {"cut short", "obs_configure", json{{"host", "a\xe2\x82"}, {"port", 4455}, {"autoConnect", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.text.find("isn't valid UTF-8"), std::string::npos) << answer.text;
    }
    EXPECT_EQ(m_core->obs->config().host, "127.0.0.1");
    EXPECT_TRUE(call("snapshot").ok);
    EXPECT_TRUE(call("diagnostics").ok);
    // Valid text from every plane still goes through.
    auto fine = call("obs_configure",
                     json{{"host", "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa5"}, {"port", 4455}, {"autoConnect", false}});
    EXPECT_TRUE(fine.ok) << fine.text;
    EXPECT_TRUE(call("diagnostics").ok);
}

}  // namespace
}  // namespace vantore
