/*
 * Checks a multistream configuration at each step of its life: read from JSON, validated and
 * normalised, written out, loaded from the settings store, and counted for readiness together with
 * its stream keys. The table tests name each row through SCOPED_TRACE and compare error sentences
 * whole, so rewording one in the code means changing it here too. The store tests write the
 * "multistream" setting directly, without validation, and then load it back, which lets them plant
 * values that validation would refuse or that don't read at all. Their fixture opens a database of
 * its own for each test.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "multistream/destinations.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

// With its defaults this builds a destination that validation accepts, so a case that changes one
// field is refused for that field alone.
Destination dest(std::string id, std::string platform = "custom", std::string server = "rtmp://h/app")
{
    Destination d;
    d.id = std::move(id);
    d.platform = std::move(platform);
    d.name = "Mine";
    d.server = std::move(server);
    d.enabled = true;
    return d;
}

TEST(ValidateDestinations, RefusesWithTheSentences)
{
    struct Case {
        const char* name;
        std::vector<Destination> list;
        std::string error;
    };
    // Platform ids are matched with their case: "twitch" passes further down, "Twitch" does not.
    Destination capital = dest("a", "Twitch");
    Destination hyphen = dest("a-b");
    Destination empty_id = dest("");
    // One character past the limit; the next test passes an id of exactly 40.
    Destination long_id = dest(std::string(41, 'x'));
    Destination ftp = dest("a", "custom", "ftp://h/app");
    // The expected sentence starts with "Backup:", so the name has to be trimmed before the server
    // is checked and the error is built.
    ftp.name = "  Backup  ";
    // The scheme is right here, but white space inside the address is refused with the same
    // sentence as a wrong scheme.
    Destination inner_space = dest("a", "custom", "rtmp://h/a pp");
    Destination line_break = dest("a");
    // Unlike the server errors, the expected sentence leaves the name out, so the line break is
    // not carried into the message.
    line_break.name = "Main\nINFO vantore_lib: forged";
    Destination tab = dest("a");
    tab.name = "Main\tBackup";
    // One more than MAX_DESTINATIONS. The ids d0 to d8 differ and each entry is valid by itself,
    // so only the count can be the reason for the refusal.
    std::vector<Destination> nine;
    for (int i = 0; i < 9; ++i) {
        nine.push_back(dest("d" + std::to_string(i)));
    }
    std::vector<Case> cases = {
        {"nine destinations", nine, "Up to 8 platforms at once."},
        {"platform in capitals", {capital}, "Unknown platform: Twitch"},
        {"hyphen in id", {hyphen}, "Bad platform id"},
        {"empty id", {empty_id}, "Bad platform id"},
        {"41-character id", {long_id}, "Bad platform id"},
        {"same id twice", {dest("a"), dest("a")}, "Two platforms have the same id"},
        {"other scheme, trimmed name in front",
         {ftp},
         "Backup: the server address should start with rtmp:// or rtmps://"},
        {"space inside the server", {inner_space}, "Mine: the server address should start with rtmp:// or rtmps://"},
        {"line break in a name",
         {line_break},
         "A platform's name can't contain control characters such as line breaks or tabs."},
        {"tab in a name", {tab}, "A platform's name can't contain control characters such as line breaks or tabs."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_destinations(MultistreamConfig{true, c.list});
        // Fatal on purpose: an accepted configuration has no error to read on the next line.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.error);
    }
}

TEST(ValidateDestinations, NormalisesInPlace)
{
    // Several rules at once: an id of 40 characters is still allowed, the scheme matches in
    // capitals, and the address loses its outer spaces and both closing slashes but keeps its
    // case. The slashes stand before the spaces, so trimming has to come first. The unknown crop
    // becomes "center" and bitrate 0 is raised to 1500.
    Destination a = dest(std::string(40, 'a'), "custom", "  RTMPS://Host.example/App//  ");
    a.crop = "middle";
    a.bitrate = 0;
    // An empty server is no error here, a blank name falls back to the platform id, and 20000 is
    // lowered to 8000. The destination stays disabled.
    Destination b = dest("A", "youtube", "");
    b.name = "   ";
    b.bitrate = 20000;
    b.enabled = false;
    Destination c = dest("c", "twitch");
    c.name = std::string(50, 'n');
    // Same letter as the id "A" above: ids count as equal only when their case matches too,
    // otherwise this list would be refused as a duplicate.
    Destination ids_differ_by_case = dest("a");
    Destination invisible = dest("z", "twitch");
    // These bytes are not ASCII spaces, yet the name has to count as blank and give way to the
    // platform id.
    invisible.name = "\xe2\x80\x8b\xe3\x85\xa4\xe2\x81\xa0\xef\xbb\xbf";
    auto result = validate_destinations(MultistreamConfig{true, {a, b, c, ids_differ_by_case, invisible}});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto& out = result->destinations;
    EXPECT_EQ(out[0].server, "RTMPS://Host.example/App");
    EXPECT_EQ(out[0].crop, "center");
    EXPECT_EQ(out[0].bitrate, 1500u);
    EXPECT_EQ(out[1].name, "youtube");
    EXPECT_EQ(out[1].bitrate, 8000u);
    EXPECT_FALSE(out[1].enabled);
    EXPECT_EQ(out[2].name, std::string(40, 'n'));
    EXPECT_EQ(out[4].name, "twitch");
    EXPECT_TRUE(result->enabled);
}

// Only the ends are trimmed, and by code point rather than by byte: an inner no-break space stays,
// and so does an accented letter at either end.
TEST(TrimUnicodeSpace, PastedText)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    std::vector<Case> cases = {
        {"no-break spaces around", "\u00A0live_123\u00A0", "live_123"},
        {"ASCII spaces and a line end", " \tlive_123\r\n", "live_123"},
        {"ideographic, thin and narrow spaces", "\u3000\u2009live_123\u202F", "live_123"},
        {"byte order mark and line separator", "\uFEFFrtmp://h/app\u2028", "rtmp://h/app"},
        {"inner space kept", "\u00A0a\u00A0b\u00A0", "a\u00A0b"},
        {"letters that are not spaces kept", "\u00E9t\u00E9", "\u00E9t\u00E9"},
        {"only spaces", "\u00A0 \u3000", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.in), c.out);
    }
    // A server pasted with a no-break space is stored without it.
    auto result = validate_destinations(MultistreamConfig{true, {dest("a", "custom", "\u00A0rtmp://h/app/\u00A0")}});
    // The closing slash sits before the no-break space, so it is found only if the space is
    // trimmed first.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->destinations[0].server, "rtmp://h/app");
}

TEST(StreamKey, Rule)
{
    struct Case {
        const char* name;
        std::string key;
        bool valid;
    };
    // The length limit counts bytes. Two literals are split because a hex escape takes in every
    // hex digit after it: "\xA0" followed directly by "2" would be read as one oversized escape.
    // The explicit length 5 covers the four letters and the control byte.
    std::vector<Case> cases = {
        {"399 bytes", std::string(399, 'k'), true},
        {"400 bytes", std::string(400, 'k'), false},
        {"empty", "", false},
        {"space", "live_1 2", false},
        {"no-break space",
         "live_1\xC2\xA0"
         "2",
         false},
        {"tab", "live\t1", false},
        {"control character", std::string("live\x01", 5), false},
        {"C1 control", "live\xC2\x85", false},
        {"ideographic space",
         "a\xE3\x80\x80"
         "b",
         false},
        {"letters, digits, punctuation, non-ASCII", "live_123-abc?x=1&\xC3\xA9t\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_stream_key(c.key), c.valid);
    }
}

TEST(MultistreamConfigJson, ReadsBothFormsAndRefusesBadValues)
{
    // Unknown fields are passed over, while the absent crop and bitrate take the struct's
    // defaults. The empty server reads as well, since judging it is left to validation.
    auto object = json::parse(R"({"destinations":[{"id":"a","platform":"kick","name":"K","server":"","enabled":true,
        "key":"ignored","extra":1}],"enabled":true})");
    auto read = read_multistream_config(object);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->destinations[0].crop, "center");
    EXPECT_EQ(read->destinations[0].bitrate, 4500u);

    // The positional form follows the order in which the struct declares its fields, so false is
    // enabled and true is vertical.
    auto positional = json::parse(R"([false, [["b","custom","B","rtmp://x",false,true,"left",6000]]])");
    auto read2 = read_multistream_config(positional);
    ASSERT_TRUE(read2.has_value()) << read2.error().message;
    EXPECT_TRUE(read2->destinations[0].vertical);
    EXPECT_EQ(read2->destinations[0].bitrate, 6000u);

    struct Case {
        const char* name;
        const char* text;
        std::string error;
    };
    // A defaulted field may be absent but not null. 4294967296 is 2^32, one more than a 32-bit
    // unsigned number can hold. A positional array has to be complete: four values are refused,
    // although the object form may leave out the defaulted fields.
    std::vector<Case> cases = {
        {"missing enabled", R"({"destinations":[]})", "missing field `enabled`"},
        {"missing destination field",
         R"({"enabled":true,"destinations":[{"id":"a","platform":"kick","name":"K","server":""}]})",
         "missing field `enabled`"},
        {"null for a defaulted field",
         R"({"enabled":true,"destinations":[{"id":"a","platform":"kick","name":"K","server":"","enabled":true,"crop":null}]})",
         "invalid type: null, expected a string"},
        {"bitrate above 32 bits",
         R"({"enabled":true,"destinations":[{"id":"a","platform":"kick","name":"K","server":"","enabled":true,"bitrate":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32"},
        {"short positional destination", R"([true,[["a","kick","K","rtmp://x"]]])",
         "invalid length 4, expected struct Destination with 8 elements"},
        {"three positional values", R"([true,[],1])",
         "invalid length 3, expected struct MultistreamConfig with 2 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_multistream_config(json::parse(c.text));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST(MultistreamConfigJson, WrittenFormHasKeysInByteOrder)
{
    MultistreamConfig config{true, {dest("a")}};
    // The struct declares id first, but the written form starts with bitrate because the keys are
    // sorted.
    EXPECT_EQ(multistream_config_json(config).dump(),
              R"({"destinations":[{"bitrate":4500,"crop":"center","enabled":true,"id":"a","name":"Mine",)"
              R"("platform":"custom","server":"rtmp://h/app","vertical":false}],"enabled":true})");
}

// Members are destroyed in reverse order, so this fixture lets go of its store before the
// directory that holds the database.
class StoredConfig : public ::testing::Test {
protected:
    void SetUp() override { m_store = *Store::open(m_dir / "vantore.db"); }
    testing::TempDir m_dir;
    std::shared_ptr<Store> m_store;
};

TEST_F(StoredConfig, UnusableValueReadsAsTheDefault)
{
    // In turn: no object at all, a switch that is text, no list, a list that is a number, and a
    // positional array that is too short. Each makes the whole value unusable, so nothing is
    // listed as unreadable either.
    for (const char* text : {R"(null)", R"({"enabled":"yes","destinations":[]})", R"({"enabled":true})",
                             R"({"enabled":true,"destinations":5})", R"([true])"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(m_store->put_setting("multistream", json::parse(text)));
        auto stored = load_stored_multistream(*m_store);
        EXPECT_EQ(stored.config, MultistreamConfig{});
        EXPECT_TRUE(stored.unreadable.empty());
    }
}

// One destination that doesn't read leaves the others running and is listed
// apart by its id, or by its place when it has no id to go by; taking it out
// leaves the rest of the stored value as it was.
TEST_F(StoredConfig, UnreadableDestinationsAreListedApart)
{
    // The same list is put in place of the % in the object form and in the positional form, and
    // both have to give the same result.
    for (const char* form : {R"({"enabled":true,"destinations":%})", R"([true,%])"}) {
        SCOPED_TRACE(form);
        std::string text = form;
        text.replace(text.find('%'), 1, R"([
            {"id":"a","platform":"kick","name":"K","server":"","enabled":true},
            {"id":"b","platform":"kick","name":"K","server":""},
            null,
            {"id":"c","platform":"kick","name":"K","server":"","enabled":false}])");
        ASSERT_TRUE(m_store->put_setting("multistream", json::parse(text)));
        auto stored = load_stored_multistream(*m_store);
        EXPECT_TRUE(stored.config.enabled);
        ASSERT_EQ(stored.config.destinations.size(), 2u);
        // The readable destinations keep their order and close the gaps: "c" is fourth in the
        // stored list but second here.
        EXPECT_EQ(stored.config.destinations[0].id, "a");
        EXPECT_EQ(stored.config.destinations[1].id, "c");
        ASSERT_EQ(stored.unreadable.size(), 2u);
        EXPECT_EQ(stored.unreadable[0].key, "b");
        EXPECT_EQ(stored.unreadable[0].problem, "missing field `enabled`");
        // Places count from 0 over the whole stored list, readable entries included, so the null
        // in third position is "#2".
        EXPECT_EQ(stored.unreadable[1].key, "#2");
        EXPECT_EQ(stored.unreadable[1].problem, "invalid type: null, expected struct Destination");
        EXPECT_EQ(load_multistream_config(*m_store), stored.config);

        // "a" is stored but reads well, so this function doesn't take it out.
        EXPECT_EQ(without_unreadable_destination(*m_store, "a"), std::nullopt);
        auto without = without_unreadable_destination(*m_store, "#2");
        ASSERT_TRUE(without);
        // Once this is written back, "c" moves from place 3 to place 2. A key made from a place
        // therefore fits only the list it was read from.
        ASSERT_TRUE(m_store->put_setting("multistream", *without));
        stored = load_stored_multistream(*m_store);
        EXPECT_EQ(stored.config.destinations.size(), 2u);
        ASSERT_EQ(stored.unreadable.size(), 1u);
        EXPECT_EQ(stored.unreadable[0].key, "b");
    }
}

TEST_F(StoredConfig, ReadyCountNeedsEnabledServerAndKey)
{
    // Each of the last three destinations lacks exactly one condition. "disabled" and "no_server"
    // do get a key below, so a missing key can't be what keeps them out of the count.
    MultistreamConfig config{false, {dest("with_key"), dest("no_key"), dest("disabled"), dest("no_server")}};
    config.destinations[2].enabled = false;
    config.destinations[3].server = "";
    ASSERT_TRUE(m_store->put_setting("multistream", multistream_config_json(config)));
    testing::MemorySecrets secrets(
        {{"multistream_key_with_key", "k1"}, {"multistream_key_disabled", "k2"}, {"multistream_key_no_server", "k3"}});
    EXPECT_EQ(relay_ready_count(*m_store, secrets), 1u);
    ASSERT_TRUE(secrets.set_secret("multistream_key_no_key", "k4"));
    EXPECT_EQ(relay_ready_count(*m_store, secrets), 2u);  // the master switch is off and not consulted
    testing::MemorySecrets broken({}, true);
    // The count has no way to report an error, so this key store simply gives 0.
    EXPECT_EQ(relay_ready_count(*m_store, broken), 0u);
}

}  // namespace
}  // namespace vantore
