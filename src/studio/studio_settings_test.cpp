/*
 * Checks settings from the store through to their JSON, and the decoder and the status writer on
 * their own. The store tests write raw JSON under the studio key and load it again, so decoding
 * and normalising are exercised together. The decoder tests call it directly, since loading hides
 * the error text behind the defaults.
 */
#include "studio/studio_settings.h"

#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using nlohmann::json;

// One stored value each, and the field it must come out with.
struct NormaliseCase {
    // Shown by SCOPED_TRACE when a case fails, since the cases share the same assertions.
    const char* what;
    // The whole setting, usually with a single key, so the fields not named in it load as
    // defaults.
    json stored;
    const char* field;
    json expected;
};

TEST(StudioSettingsTest, StoredValuesLoadNormalised)
{
    // One name exactly at MAX_DEVICE_NAME_BYTES and one a byte over, to pin down that the limit
    // itself is still allowed.
    const std::string name200(200, 'm');
    const std::string name201(201, 'm');
    const std::vector<NormaliseCase> cases = {
        {"fps 30 stays", {{"fps", 30}}, "fps", 30},
        {"fps 31 rounds up", {{"fps", 31}}, "fps", 60},
        {"fps 0 rounds down", {{"fps", 0}}, "fps", 30},
        {"fps 45", {{"fps", 45}}, "fps", 60},
        {"bitrate below", {{"bitrate", 100}}, "bitrate", 1500},
        {"bitrate above", {{"bitrate", 50000}}, "bitrate", 20000},
        {"bitrate within", {{"bitrate", 4500}}, "bitrate", 4500},
        {"cam_size above", {{"cam_size", 80}}, "cam_size", 50},
        {"cam_size below", {{"cam_size", 3}}, "cam_size", 10},
        {"resolution outside", {{"resolution", "4k"}}, "resolution", "source"},
        {"resolution listed", {{"resolution", "1440"}}, "resolution", "1440"},
        {"corner outside", {{"cam_corner", "middle"}}, "cam_corner", "br"},
        {"corner listed", {{"cam_corner", "tl"}}, "cam_corner", "tl"},
        {"volume above", {{"mic_volume", 7.5}}, "mic_volume", 2.0},
        {"volume below", {{"desktop_volume", -1}}, "desktop_volume", 0.0},
        {"mic of 200 bytes", {{"mic", name200}}, "mic", name200},
        {"mic of 201 bytes", {{"mic", name201}}, "mic", ""},
        {"webcam of 201 bytes", {{"webcam", name201}}, "webcam", ""},
        {"mic with a quote", {{"mic", "Mic \"Pro\""}}, "mic", ""},
        {"mic with a tab", {{"mic", "Mic\tPro"}}, "mic", ""},
        {"webcam with DEL", {{"webcam", "Cam\x7f"}}, "webcam", ""},
        {"webcam with U+0085", {{"webcam", "Cam\xc2\x85"}}, "webcam", ""},
        {"shell-like text is kept", {{"mic", "$(rm -rf ~); `x` 'y' | z"}}, "mic", "$(rm -rf ~); `x` 'y' | z"},
        {"non-ASCII name kept", {{"webcam", "Kamera \xc3\xa9"}}, "webcam", "Kamera \xc3\xa9"},
    };
    // Declared before the store so that it is destroyed after it: the directory outlives the open
    // database.
    testing::TempDir dir;
    auto db = Store::open_in(dir.path()).value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same setting, so no case depends on the one before. ASSERT
        // stops the test here, as a failed write would leave the earlier value to be compared.
        ASSERT_TRUE(db->put_setting(STUDIO_SETTING, c.stored));
        // Going through the JSON form lets one loop compare any field by its key. The expected
        // volumes, 2.0 and 0.0, are exact as floats, so widening them to double doesn't upset the
        // comparison.
        json loaded = studio_settings_json(load_studio_settings(*db));
        EXPECT_EQ(loaded.at(c.field), c.expected);
    }
}

TEST(StudioSettingsTest, OnlySomeFieldsStoredLeavesTheOthersAtTheirDefaults)
{
    testing::TempDir dir;
    auto db = Store::open_in(dir.path()).value();
    ASSERT_TRUE(db->put_setting(STUDIO_SETTING, json{{"fps", 45},
                                                     {"bitrate", 100},
                                                     {"cam_size", 80},
                                                     {"resolution", "8k"},
                                                     {"cam_corner", "x"},
                                                     {"unknown", true}}));
    // Only three fields are set by hand. "8k" and "x" fall back to "source" and "br", which are
    // the defaults already, and the unknown key leaves no trace.
    StudioSettings expected;
    expected.fps = 60;
    expected.bitrate = 1500;
    expected.cam_size = 50;
    EXPECT_EQ(load_studio_settings(*db), expected);

    // Text where a number belongs fails the decoding as a whole, unlike the out-of-range numbers
    // above, which are repaired one by one.
    ASSERT_TRUE(db->put_setting(STUDIO_SETTING, json{{"fps", "sixty"}}));
    EXPECT_EQ(load_studio_settings(*db), StudioSettings{}) << "a value that doesn't read gives the defaults";
}

TEST(StudioSettingsTest, WrongTypesAreRefusedNamingTheField)
{
    // Each value has one bad field. -1 and 1.5 are numbers, but not unsigned whole ones, and 1
    // doesn't count as a flag.
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"fps", "60"}}, "fps"},
        {json{{"display", -1}}, "display"},
        {json{{"desktop_audio", 1}}, "desktop_audio"},
        {json{{"mic", 5}}, "mic"},
        {json{{"mic_volume", "loud"}}, "mic_volume"},
        {json{{"bitrate", 1.5}}, "bitrate"},
    };
    for (const auto& [value, field] : cases) {
        SCOPED_TRACE(value.dump());
        auto decoded = decode_studio_settings(value);
        // Has to stop the test on failure, because error() may only be read when there is no
        // value.
        ASSERT_FALSE(decoded);
        EXPECT_NE(decoded.error().message.find(field), std::string::npos) << decoded.error().message;
    }
    // Settings have no array form, so even an empty array is refused, while an empty object is a
    // full set of defaults.
    EXPECT_FALSE(decode_studio_settings(json::array()));
    EXPECT_EQ(decode_studio_settings(json::object()).value(), StudioSettings{});
}

TEST(StudioSettingsTest, StatusWritesNumbersThatArentFiniteAsNull)
{
    StudioStatus status;
    status.fps = std::numeric_limits<double>::infinity();
    status.kbps = std::nan("");
    json written = studio_status_json(status);
    EXPECT_TRUE(written.at("fps").is_null());
    EXPECT_TRUE(written.at("kbps").is_null());
    // A finite zero must stay a number and not turn into null.
    EXPECT_EQ(written.at("since"), 0.0);
    EXPECT_EQ(written.at("state"), "off");
    // Fields written as null still count: the keys are all present whatever their values.
    EXPECT_EQ(written.size(), 9U);
}

}  // namespace
}  // namespace vantore
