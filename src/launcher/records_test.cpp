/*
 * Checks the app rules and the JSON readers and writers through their public functions. Most tests
 * run a table of cases: each starts from a valid app or JSON object, changes one thing, and
 * compares the outcome and often the error text. Limits are tested on both sides, at the last
 * accepted value and the first refused one. The cases share no state, so they can be added or
 * reordered freely within a table.
 */
#include <gtest/gtest.h>

#include "launcher/records.h"

using namespace vantore;
using json = nlohmann::json;

namespace {

// Builds an app whose name and unset icon already pass validate_app, so a refusal can only come
// from the path, the arguments or what the test changes afterwards.
App app_at(std::string path, std::vector<std::string> args = {})
{
    App app;
    app.id = "app_1";
    app.name = "Tool";
    app.path = std::move(path);
    app.args = std::move(args);
    return app;
}

// Takes the unit as text, not as a char, so that a character of several bytes is repeated whole:
// sixty "é" make 120 bytes.
std::string repeat(std::string_view unit, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += unit;
    }
    return out;
}

// These sentences must match the ones in validate_app to the letter; rewording one there means
// rewording it here.
constexpr const char* NAME = "Give the app a name (up to 60 characters).";
constexpr const char* KIND = "Pick a program, a launcher (.desktop), a web shortcut (.url) or a shell script (.sh).";
constexpr const char* NO_ARGS =
    "Launchers, web shortcuts and scripts can't take extra arguments here. Put them inside the launcher or script.";
constexpr const char* ARGS = "Too many or too long launch arguments.";
constexpr const char* ICON = "Icons must be a PNG, JPEG or WebP image under 256 KB.";

TEST(AppRules, NamesCountCharactersInAnyScript)
{
    // The padded names show that spaces count towards the limit: 58 letters and two spaces make 60
    // and pass, 59 and two make 61 and fail. The names made only of spaces or invisible characters
    // fail as blank, however short they are.
    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {
        {repeat("a", 60), true},
        {repeat("a", 61), false},
        {repeat("\xc3\xa9", 60), true},  // é: 2 bytes each
        {repeat("\xe6\xbc\xa2", 60), true},  // 漢: 3 bytes each
        {repeat("\xf0\x9f\x8e\xae", 60), true},  // 🎮: 4 bytes each
        {repeat("\xf0\x9f\x8e\xae", 61), false},
        {" " + repeat("a", 58) + " ", true},  // spaces kept and counted
        {" " + repeat("a", 59) + " ", false},
        {"   ", false},
        {"\xe3\x80\x80\t", false},  // ideographic space and a tab
        {"\xe2\x80\x8b\xe3\x85\xa4\xe2\x81\xa0\xef\xbb\xbf",
         false},  // zero-width space, Hangul filler, word joiner, byte order mark
        {"", false},
    };
    for (const auto& c : cases) {
        App app = app_at("/usr/bin/tool");
        app.name = c.name;
        auto checked = validate_app(app);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
        // EXPECT_EQ lets the test go on after a mismatch, so checked is tested again here; error()
        // may only be read when there is one.
        if (!c.accepted && !checked) {
            EXPECT_EQ(checked.error().message, NAME);
        }
    }
}

TEST(AppRules, KindsByExtension)
{
    struct Case {
        const char* path;
        AppKind kind;
    } cases[] = {
        {"/usr/bin/obs", AppKind::Program},
        {"/opt/Tool.AppImage", AppKind::Program},
        {"/opt/tool.exe.bak", AppKind::Program},
        {"/home/me/.hidden", AppKind::Program},  // only dot first: no extension
        {"/home/me/.config/tool", AppKind::Program},
        {"/usr/share/applications/obs.DESKTOP", AppKind::Launcher},
        {"/home/me/start.SH", AppKind::Script},
        {"/home/me/Site.Url", AppKind::WebLink},
        {"C:/Apps/Tool.lnk", AppKind::Refused},
        {"/x/run.BAT", AppKind::Refused},
        {"/x/run.cmd", AppKind::Refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_kind(c.path), c.kind) << c.path;
        // The app has no arguments, so launchers, scripts and web links pass too, and a refused
        // extension is the only thing left to fail on.
        auto checked = validate_app(app_at(c.path));
        EXPECT_EQ(checked.has_value(), c.kind != AppKind::Refused) << c.path;
        if (!checked) {
            EXPECT_EQ(checked.error().message, KIND);
        }
    }
    // The dot in the directory "a.b" must not count, and "É" must become "é", which lower-casing
    // ASCII alone would leave unchanged.
    EXPECT_EQ(file_extension_lower("/a.b/TOOL.\xc3\x89XE"), "\xc3\xa9xe");
    EXPECT_EQ(file_extension_lower("/a.b/tool"), "");
}

TEST(AppRules, ArgumentsByKind)
{
    // The limits are 32 arguments of 512 bytes each. The NUL case passes its length of 3, since a
    // std::string built from the bare literal would stop at "a". An empty argument is fine for a
    // program, but for a web link even one empty string makes the list non-empty and is refused.
    struct Case {
        std::string path;
        std::vector<std::string> args;
        const char* error;  // null: accepted
    } cases[] = {
        {"/usr/bin/tool", std::vector<std::string>(32, "x"), nullptr},
        {"/usr/bin/tool", std::vector<std::string>(33, "x"), ARGS},
        {"/usr/bin/tool", {repeat("a", 512)}, nullptr},
        {"/usr/bin/tool", {repeat("a", 513)}, ARGS},
        {"/usr/bin/tool", {std::string("a\0b", 3)}, ARGS},
        {"/usr/bin/tool", {"", "--scene", "Just Chatting"}, nullptr},
        {"/x/obs.desktop", {"--a"}, NO_ARGS},
        {"/x/go.sh", {"--a"}, NO_ARGS},
        {"/x/site.url", {""}, NO_ARGS},
        {"/x/obs.desktop", {}, nullptr},
    };
    for (const auto& c : cases) {
        auto checked = validate_app(app_at(c.path, c.args));
        if (c.error == nullptr) {
            EXPECT_TRUE(checked.has_value()) << c.path << " " << c.args.size();
        } else {
            // ASSERT ends the test here, so the next line never asks an accepted result for its
            // error.
            ASSERT_FALSE(checked.has_value()) << c.path << " " << c.args.size();
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
}

TEST(AppRules, IconsByPrefixAndSize)
{
    // The prefix is 22 bytes long, so the largest accepted icon below has 349978 letters after it,
    // 350000 bytes in all; one more letter is refused.
    std::string png = "data:image/png;base64,";
    struct Case {
        std::string icon;
        bool accepted;
    } cases[] = {
        {"", false},
        {"color:", true},
        {"color:#ff0000", true},
        {png + "AAAA", true},
        {"data:image/jpeg;base64,AAAA", true},
        {"data:image/webp;base64,AAAA", true},
        {"data:image/gif;base64,AAAA", false},
        {"DATA:IMAGE/PNG;BASE64,AAAA", false},
        {png + repeat("A", 350000 - png.size()), true},
        {png + repeat("A", 350001 - png.size()), false},
    };
    for (const auto& c : cases) {
        App app = app_at("/usr/bin/tool");
        app.icon = c.icon;
        auto checked = validate_app(app);
        // The icon is cut to 40 bytes in the message, or a failure on the largest cases would
        // print some 350000 characters.
        EXPECT_EQ(checked.has_value(), c.accepted) << c.icon.substr(0, 40) << " (" << c.icon.size() << " bytes)";
        if (!checked) {
            EXPECT_EQ(checked.error().message, ICON);
        }
    }
}

TEST(AppRecords, ReaderFillsDefaultsAndRefusesWrongTypes)
{
    // Holds just the three required keys and an unknown one, so every other field must come from
    // its default and "extra" must be ignored.
    auto app = read_app(json{{"id", "app_1"}, {"name", "Tool"}, {"path", "/usr/bin/tool"}, {"extra", 1}});
    ASSERT_TRUE(app.has_value()) << app.error().message;
    EXPECT_TRUE(app->args.empty());
    EXPECT_FALSE(app->cwd.has_value());
    EXPECT_FALSE(app->icon.has_value());
    EXPECT_EQ(app->category, "");
    EXPECT_FALSE(app->auto_start);
    EXPECT_EQ(app->sort, 0);
    // Comparing the dumped text, not parsed values, also pins the key order and the nulls written
    // for unset fields.
    EXPECT_EQ(app_json(*app).dump(),
              R"({"id":"app_1","name":"Tool","path":"/usr/bin/tool","args":[],"cwd":null,"icon":null,)"
              R"("category":"","auto_start":false,"sort":0,"desktop_id":null})");
    // The launcher an app was found by goes back out as it came in.
    auto found = read_app(
        json{{"id", "app_2"}, {"name", "OBS"}, {"path", "/usr/bin/flatpak"}, {"desktop_id", "com.obsproject.Studio"}});
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(app_json(*found)["desktop_id"], "com.obsproject.Studio");

    // A valid object that each case spoils in one key. The large sort value is the highest
    // unsigned 64-bit number, above the signed maximum of 9223372036854775807, so it must be
    // refused and not wrap to -1.
    json base = {{"id", "app_1"}, {"name", "Tool"}, {"path", "/usr/bin/tool"}};
    struct Case {
        const char* key;
        json value;  // null with erase: the key is missing
        bool erase;
    } bad[] = {
        {"path", nullptr, true},
        {"name", 5, false},
        {"args", json::array({1}), false},
        {"args", "one", false},
        {"auto_start", "yes", false},
        {"sort", 1.5, false},
        {"sort", json(18446744073709551615ULL), false},
        {"cwd", 3, false},
        {"desktop_id", json::array({"com.obsproject.Studio"}), false},
    };
    for (const auto& c : bad) {
        json value = base;
        // Assigning null would leave the key present with a null value; a missing key needs erase.
        if (c.erase) {
            value.erase(c.key);
        } else {
            value[c.key] = c.value;
        }
        auto read = read_app(value);
        ASSERT_FALSE(read.has_value()) << c.key;
        // The message must name the key at fault, which shows that the read failed for the
        // intended reason.
        EXPECT_NE(read.error().message.find(c.key), std::string::npos) << read.error().message;
    }
    EXPECT_FALSE(read_app(json::array()).has_value());
}

TEST(GroupRecords, DelayDefaultsAndMustNotBeNegative)
{
    // The same id twice must stay twice: the reader keeps duplicates and their order.
    auto group = read_launch_group(json{{"id", "grp_1"}, {"name", "Night"}, {"app_ids", {"a", "a"}}});
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(group->delay_ms, 1500u);
    EXPECT_EQ(group->app_ids.size(), 2u);
    EXPECT_EQ(launch_group_json(*group).dump(),
              R"({"id":"grp_1","name":"Night","app_ids":["a","a"],"delay_ms":1500,"sort":0})");
    EXPECT_FALSE(read_launch_group(json{{"id", "g"}, {"name", "N"}}).has_value());  // app_ids required
    // app_ids is present here, so the delay is the only thing wrong. It is written as
    // json::array() because empty braces would make a null.
    EXPECT_FALSE(
        read_launch_group(json{{"id", "g"}, {"name", "N"}, {"app_ids", json::array()}, {"delay_ms", -1}}).has_value());
    EXPECT_FALSE(
        read_launch_group(json{{"id", "g"}, {"name", "N"}, {"app_ids", json::array()}, {"delay_ms", 1.5}}).has_value());
}

}  // namespace
