// How the sound server's records read as devices, and what the watcher
// reports between two listings.

#include <gtest/gtest.h>

#include <pulse/introspect.h>

#include "audio/audio_state.h"
#include "platform/sound_server_pulse.h"

namespace vantore {
namespace {

using json = nlohmann::json;

// Builds one sink and one source per case by hand, in the sound server's own record types, and
// sends both through the endpoint conversion into device JSON. Running the two side by side shows
// that the port rule is the same for outputs and inputs. Only a port known to be unavailable makes
// a device unplugged; an unknown port and a missing port both count as active.
TEST(AudioDeviceJson, StateFollowsTheActivePortOfSinksAndSources)
{
    struct Case {
        const char* what;
        bool has_port;
        int available;
        const char* state;
    };
    const Case cases[] = {
        {"port plugged in", true, PA_PORT_AVAILABLE_YES, "active"},
        {"port unplugged", true, PA_PORT_AVAILABLE_NO, "unplugged"},
        {"port unknown", true, PA_PORT_AVAILABLE_UNKNOWN, "active"},
        {"no ports", false, 0, "active"},
    };
    for (const auto& c : cases) {
        // The empty braces zero every field, so whatever a case leaves unset reads as a null
        // pointer or 0 and not as stack garbage.
        pa_sink_port_info sink_port{};
        sink_port.available = c.available;
        pa_sink_info sink{};
        sink.name = "alsa_output.usb";
        sink.description = "Headset";
        sink.monitor_source = 7;
        sink.monitor_source_name = "alsa_output.usb.monitor";
        // Both channels start at half of normal, then the second is raised to three quarters. A
        // reading of 0.75 can thus come from neither the first channel nor the average, which
        // would be 0.625.
        pa_cvolume_set(&sink.volume, 2, PA_VOLUME_NORM / 2);
        sink.volume.values[1] = PA_VOLUME_NORM * 3 / 4;  // the loudest channel counts
        sink.mute = 1;
        // The record only borrows the port, so the port is declared before the sink and lives as
        // long as it does.
        sink.active_port = c.has_port ? &sink_port : nullptr;

        pa_source_port_info source_port{};
        source_port.available = c.available;
        pa_source_info source{};
        source.name = "alsa_input.usb";
        source.description = "";
        // Index 0 is a valid sink index, so the zeroed field has to be replaced by the invalid
        // index to say that this source monitors no sink.
        source.monitor_of_sink = PA_INVALID_INDEX;
        pa_cvolume_set(&source.volume, 1, PA_VOLUME_NORM * 3);  // boosted above normal
        source.active_port = c.has_port ? &source_port : nullptr;

        // The second argument is the name of the default device. The sink is given its own name
        // and so reads as default, while the source is given a name that doesn't match.
        auto out = audio_device_json(endpoint_from_sink(sink), "alsa_output.usb");
        auto in = audio_device_json(endpoint_from_source(source), "other");
        EXPECT_EQ(out["state"], c.state) << c.what;
        EXPECT_EQ(in["state"], c.state) << c.what;
        EXPECT_EQ(out["name"], "Headset");
        EXPECT_EQ(in["name"], "Unknown device");
        EXPECT_EQ(out["flow"], "output");
        EXPECT_EQ(in["flow"], "input");
        EXPECT_EQ(out["default"], true);
        EXPECT_EQ(out["default_comms"], true);
        EXPECT_EQ(in["default"], false);
        // Level and mute are expected only for an active device. An unplugged one must give null
        // for them, even though the records above carry real values in every case.
        if (std::string(c.state) == "active") {
            EXPECT_DOUBLE_EQ(out["volume"].get<double>(), 0.75) << c.what;
            EXPECT_EQ(out["muted"], true);
            EXPECT_DOUBLE_EQ(in["volume"].get<double>(), 1.0) << "read capped at 1";
            EXPECT_EQ(in["muted"], false);
        } else {
            EXPECT_TRUE(out["volume"].is_null()) << c.what;
            EXPECT_TRUE(out["muted"].is_null());
            EXPECT_TRUE(in["volume"].is_null());
        }
    }
}

// The inputs are filled in before the outputs and the monitor before the microphone, so the
// expected order can't come from the order of insertion.
TEST(AudioDeviceJson, ListingSkipsMonitorsAndKeepsOutputsFirst)
{
    SoundListing listing;
    listing.inputs.push_back(
        SoundEndpoint{"sink_a.monitor", "Monitor of A", false, true, "", PortState::NoPorts, 1.0, false});
    listing.inputs.push_back(SoundEndpoint{"mic", "Mic", false, false, "", PortState::NoPorts, 1.0, false});
    listing.outputs.push_back(
        SoundEndpoint{"sink_a", "A", true, false, "sink_a.monitor", PortState::NoPorts, 1.0, false});
    listing.default_input = "mic";
    auto devices = audio_devices_from(listing);
    // This one is an ASSERT because the lines below index the list and must not run on a shorter
    // one.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["id"], "sink_a");
    EXPECT_EQ(devices[1]["id"], "mic");
    EXPECT_EQ(devices[1]["default"], true);
    EXPECT_EQ(devices[0]["default"], false);
}

json dev(const std::string& id, const std::string& state, bool is_default = false)
{
    return json{{"id", id}, {"name", id + " name"}, {"flow", "output"}, {"state", state}, {"default", is_default}};
}

// Flattens each event to its kind and device id, so a case can state its expectation as plain
// strings. The size check holds for every event of every case; as an EXPECT it records a failure
// and lets the rest be compared.
std::vector<std::string> described(const std::vector<AudioDeviceEvent>& events)
{
    std::vector<std::string> out;
    for (const auto& e : events) {
        out.push_back(e.kind + " " + e.data["id"].get<std::string>());
        EXPECT_EQ(e.data.size(), 3u);
    }
    return out;
}

// Each case compares whole vectors, so a surplus event fails as surely as a missing one. That
// matters in the first case: a newcomer that is also the new default gives only the connected
// event, with no default change beside it.
TEST(CompareDeviceLists, ReportsWhatCameWentAndBecameDefault)
{
    struct Case {
        const char* what;
        std::vector<json> before;
        std::vector<json> now;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"a headset plugged in as the new default",
         {dev("spk", "active", true)},
         {dev("spk", "active"), dev("usb", "active", true)},
         {"audio.device.connected usb"}},
        {"a default that moves to a known device",
         {dev("spk", "active", true), dev("usb", "active")},
         {dev("spk", "active"), dev("usb", "active", true)},
         {"audio.default.changed usb"}},
        {"a device that goes",
         {dev("spk", "active"), dev("usb", "active")},
         {dev("spk", "active")},
         {"audio.device.disconnected usb"}},
        {"unplugged counts as gone",
         {dev("usb", "active")},
         {dev("usb", "unplugged")},
         {"audio.device.disconnected usb"}},
        {"plugged in again counts as come",
         {dev("usb", "unplugged")},
         {dev("usb", "active")},
         {"audio.device.connected usb"}},
        {"nothing known before reports nothing", {}, {dev("spk", "active", true)}, {}},
        {"an unplugged newcomer reports nothing",
         {dev("spk", "active")},
         {dev("spk", "active"), dev("x", "unplugged")},
         {}},
        {"the same list reports nothing", {dev("spk", "active", true)}, {dev("spk", "active", true)}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(described(compare_device_lists(c.before, c.now)), c.events) << c.what;
    }
}

}  // namespace
}  // namespace vantore
