/*
 * Checks the shell's functions that need no window or bus: app scheme answers, Brotli decoding,
 * page message parsing, escaping of text for the page, and the tray's pixel conversion. The scheme
 * tests push the real embedded front end through `app_scheme_response`, so they check the
 * generated data along with the lookup and the decoding. The message tests compare exact refusal
 * texts, so a reworded refusal has to be changed here as well. The tests share no mutable state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/assets.h"
#include "platform/shell/embedded.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/tray.h"

namespace vantore {
namespace {

// Built from the byte range, so a zero byte stays in the text instead of ending it.
std::string body_text(const SchemeResponse& r)
{
    return std::string(r.body.begin(), r.body.end());
}

// The first match wins and the case of the name counts. A missing header and a header with no
// value both come back as an empty string.
std::string header(const SchemeResponse& r, const std::string& name)
{
    for (const auto& [n, v] : r.headers) {
        if (n == name) {
            return v;
        }
    }
    return {};
}

TEST(AppScheme, ServesTheEmbeddedPageDecodedWithItsPolicy)
{
    auto files = embedded::front_end_files();
    // Stops here when nothing was embedded; the failures below would otherwise hide that cause.
    ASSERT_FALSE(files.empty());
    // All four spell the start page: by file, by bare slash, with no path at all, and with a query
    // and fragment that must not take part in the file lookup.
    for (const char* uri : {"vantore://app/index.html", "vantore://app/", "vantore://app", "vantore://app/?x=1#top"}) {
        SCOPED_TRACE(uri);
        auto r = app_scheme_response(uri, files, "default-src 'self'");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
        EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'self'");
        EXPECT_NE(body_text(r).find("<html"), std::string::npos);
    }
}

TEST(AppScheme, EveryEmbeddedFileDecodesToItsSource)
{
    // The generator compressed each file; what comes back must be whole text
    // of a known type, not the compressed bytes.
    for (const auto& file : embedded::front_end_files()) {
        SCOPED_TRACE(file.path);
        auto r = app_scheme_response(std::string("vantore://app/") + file.path, embedded::front_end_files(), "csp");
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.content_type, "application/octet-stream");
        EXPECT_GT(r.body.size(), 0u);
    }
}

TEST(AppScheme, AnswersNotFoundForBadOrForeignPaths)
{
    struct Case {
        const char* name;
        const char* uri;
    };
    // The escaped forms catch a check made before percent-decoding: `%2e%2e` shows no dots until
    // decoded, and a decoded `%00` would end a C string at `index.html` although the address ends
    // in `.png`. `app.evil` catches a host compared by its beginning only.
    const Case cases[] = {
        {"unknown file", "vantore://app/nope.js"},
        {"parent segment", "vantore://app/../index.html"},
        {"escaped parent", "vantore://app/%2e%2e/index.html"},
        {"dot segment", "vantore://app/./index.html"},
        {"double slash inside", "vantore://app/a//index.html"},
        {"truncated escape", "vantore://app/index.html%2"},
        {"bad escape", "vantore://app/index%zz.html"},
        {"escaped NUL", "vantore://app/index.html%00.png"},
        {"backslash", "vantore://app/..\\index.html"},
        {"other host", "vantore://evil/index.html"},
        {"host with suffix", "vantore://app.evil/index.html"},
        {"other scheme", "https://app/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = app_scheme_response(c.uri, embedded::front_end_files(), "csp");
        EXPECT_EQ(r.status, 404);
        // The policy handed in belongs to served files only, so a refusal must not carry it.
        EXPECT_TRUE(header(r, "Content-Security-Policy").empty());
    }
}

TEST(AppScheme, DamagedEmbeddedFileAnswersNotFound)
{
    const unsigned char damaged[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
    // The entry is found by name, so the 404 can only come from decoding: a file that doesn't
    // decode is answered as if it were absent.
    const embedded::EmbeddedFile files[] = {{"index.html", damaged, sizeof damaged}};
    auto r = app_scheme_response("vantore://app/index.html", files, "csp");
    EXPECT_EQ(r.status, 404);
}

TEST(Brotli, RefusesTruncatedStreams)
{
    auto files = embedded::front_end_files();
    ASSERT_FALSE(files.empty());
    const auto& file = files.front();
    // The whole stream must decode first, so that the refusal below can be put down to the two
    // missing bytes.
    ASSERT_TRUE(brotli_decode({file.data, file.size}).has_value());
    // Keeps `file.size - 2` at one byte or more, so the cut stream is neither empty nor of a
    // wrapped-around length.
    ASSERT_GT(file.size, 2u);
    EXPECT_FALSE(brotli_decode({file.data, file.size - 2}).has_value());
    // Empty input is a failure, not an empty result.
    EXPECT_FALSE(brotli_decode({}).has_value());
}

TEST(PageMessage, ReadsCallsAndReadyAndRefusesTheRest)
{
    auto call = parse_page_message(R"({"cmd":"snapshot","args":{"b":1,"a":2}})");
    ASSERT_TRUE(call.has_value());
    // `std::get` throws when the variant holds another kind of message, which fails the test.
    const auto& c = std::get<PageCall>(*call);
    EXPECT_EQ(c.name, "snapshot");
    EXPECT_EQ(c.args, (nlohmann::json{{"a", 2}, {"b", 1}}));

    auto no_args = parse_page_message(R"({"cmd":"snapshot"})");
    ASSERT_TRUE(no_args.has_value());
    // Left-out arguments read as an empty object rather than null, so a reader of `args` needs no
    // separate case.
    EXPECT_EQ(std::get<PageCall>(*no_args).args, nlohmann::json::object());

    auto ready = parse_page_message(R"({"ready":true})");
    ASSERT_TRUE(ready.has_value());
    EXPECT_TRUE(std::holds_alternative<PageReady>(*ready));

    auto events = parse_page_message(R"({"events":true})");
    ASSERT_TRUE(events.has_value());
    EXPECT_TRUE(std::holds_alternative<PageWaitEvents>(*events));

    auto pick = parse_page_message(R"({"pick":"program"})");
    ASSERT_TRUE(pick.has_value());
    EXPECT_TRUE(std::holds_alternative<PagePickFile>(*pick));

    // Near misses of the accepted forms. A message is an object of exactly one kind, its flags are
    // the boolean `true` and not a string, and `cmd` is a string with something in it.
    const char* refused[] = {
        "{\"pick\":\"folder\"}",
        "{\"events\":false}",
        "{\"events\":true,\"cmd\":\"snapshot\"}",
        "{\"pick\":\"program\",\"cmd\":\"snapshot\"}",
        "",
        "not json",
        "[\"snapshot\"]",
        "\"snapshot\"",
        "{\"cmd\":42}",
        "{\"cmd\":\"\"}",
        "{\"args\":{}}",
        "{\"ready\":\"true\"}",
        "{\"ready\":true,\"cmd\":\"snapshot\"}",
        "{\"cmd\":\"snapshot\",",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        auto r = parse_page_message(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, MALFORMED_CALL);
    }
    // Command names have an upper length too. Only the refusal is checked, not the exact limit or
    // its text.
    EXPECT_FALSE(parse_page_message("{\"cmd\":\"" + std::string(200, 'a') + "\"}").has_value());
}

// An ordinary JSON parse would quietly keep one of the two values, so the parser has to notice the
// repeat itself and name the key.
TEST(PageMessage, AKeyGivenTwiceInAnyObjectIsRefused)
{
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> repeated;  // none: the message reads
    };
    const Case cases[] = {
        {"in the message itself", R"({"cmd":"snapshot","cmd":"profiles_list"})", "cmd"},
        {"among the arguments", R"({"cmd":"profile_plan","args":{"id":"a","id":"b"}})", "id"},
        {"in a nested record", R"({"cmd":"profile_save","args":{"profile":{"name":"a","icon":"","name":"b"}}})",
         "name"},
        {"in an object in a list",
         R"({"cmd":"profile_save","args":{"profile":{"name":"a","inputs":[{"name":"x"},{"name":"y","muted":true,"muted":false}]}}})",
         "muted"},
        {"given twice with the same value", R"({"cmd":"x","args":{"a":1,"a":1}})", "a"},
        {"same key, other case", R"({"cmd":"x","args":{"name":"a","Name":"b","NAME":"c"}})", std::nullopt},
        {"same key in sibling objects", R"({"cmd":"x","args":{"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]}})",
         std::nullopt},
        {"same key at two depths", R"({"cmd":"x","args":{"k":{"k":{"k":1}}}})", std::nullopt},
        {"a key inside a string", R"({"cmd":"x","args":{"a":"\"a\":1","b":"a"}})", std::nullopt},
        {"escaped the same", R"({"cmd":"x","args":{"\u0061":1,"a":2}})", "a"},
        {"a long key is cut",
         "{\"cmd\":\"x\",\"args\":{\"" + std::string(50, 'k') + "\":1,\"" + std::string(50, 'k') + "\":2}}",
         std::string(50, 'k')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_page_message(c.text);
        if (!c.repeated) {
            // The streamed part is evaluated only when the check fails, so `error()` isn't called
            // on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, duplicate_key_call(*c.repeated));
    }
    EXPECT_EQ(duplicate_key_call("name"), "The page sent a call that gives `name` twice.");
    // Of 50 letters 40 stay, followed by an ellipsis, which is three bytes in UTF-8.
    EXPECT_EQ(duplicate_key_call(std::string(50, 'k')),
              "The page sent a call that gives `" + std::string(40, 'k') + "\xe2\x80\xa6` twice.");
    // The cut counts characters, not bytes: 39 letters and the first two-byte character make 40. A
    // cut at 40 bytes would split that character and leave broken UTF-8.
    EXPECT_EQ(duplicate_key_call(std::string(39, 'k') + "\xc3\xa9\xc3\xa9"),
              "The page sent a call that gives `" + std::string(39, 'k') + "\xc3\xa9\xe2\x80\xa6` twice.");
}

TEST(PageMessage, OnlyTheProgramsOwnPagesCount)
{
    EXPECT_TRUE(is_own_page("vantore://app/index.html"));
    EXPECT_TRUE(is_own_page("vantore://app"));
    EXPECT_FALSE(is_own_page("vantore://application/index.html"));
    EXPECT_FALSE(is_own_page("vantore://app:8080/index.html"));
    EXPECT_FALSE(is_own_page("https://id.twitch.tv/oauth2/authorize"));
    EXPECT_FALSE(is_own_page("about:blank"));
}

TEST(PageText, EventBatchesAndMarkupAreEscaped)
{
    // Payloads stay texts of their own, in order; broken UTF-8 from outside
    // still makes valid JSON.
    std::deque<std::pair<std::string, std::string>> events = {
        {"core", R"({"kind":"a\"b"})"}, {"obs.meters", "</script>\n"}, {"core", "x\xff"}};
    // Each payload becomes a JSON string, so its own quotes and backslashes are escaped once more,
    // and the lone byte 0xff turns into U+FFFD. That character stands in an ordinary literal
    // because a raw string would keep `\xef` as four characters.
    EXPECT_EQ(event_batch_json(events), R"([["core","{\"kind\":\"a\\\"b\"}"],["obs.meters","</script>\n"],["core","x)"
                                        "\xef\xbf\xbd"
                                        R"("]])");
    EXPECT_EQ(event_batch_json({}), "[]");

    EXPECT_EQ(escape_markup("<b>Raid</b> & \"you\" 'won'"),
              "&lt;b&gt;Raid&lt;/b&gt; &amp; &quot;you&quot; &#39;won&#39;");
    // Text that already looks escaped is escaped again, so the page shows exactly what came in.
    EXPECT_EQ(escape_markup("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_markup("plain"), "plain");
}

TEST(TrayIcon, ConvertsRgbaRowsToNetworkOrderArgb)
{
    // Two pixels per row plus padding: the stride must be honoured.
    const std::uint8_t rgba[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xee, 0xee, 9, 10, 11, 12, 13, 14, 15, 16, 0xee, 0xee};
    // With a stride of 10 the second row begins at the byte 9, past two padding bytes. Alpha moves
    // to the front of each pixel: 1 2 3 4 becomes 4 1 2 3.
    auto icon = tray_icon_from_rgba(2, 2, 10, 4, rgba);
    EXPECT_EQ(icon.argb, (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7, 12, 9, 10, 11, 16, 13, 14, 15}));
    const std::uint8_t rgb[] = {1, 2, 3};
    // Three channels bring no alpha, so the pixel is made opaque with 0xff.
    EXPECT_EQ(tray_icon_from_rgba(1, 1, 3, 3, rgb).argb, (std::vector<std::uint8_t>{0xff, 1, 2, 3}));
}

}  // namespace
}  // namespace vantore
