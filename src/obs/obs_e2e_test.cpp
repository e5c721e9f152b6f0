// The connection against a real OBS Studio 29 with obs-websocket 5.1, headless
// on a virtual display. One OBS serves all tests but the last, which stops it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/command_test_support.h"
#include "obs/obs_protocol.h"
#include "obs/obs_test_support.h"
#include "platform/child_process.h"
#include "platform/line_reader.h"
#include "testing/peers/obs_studio.h"

using namespace vantore;
using namespace vantore::testing;
using namespace std::chrono_literals;

namespace {

class RealObs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        s_obs = ObsStudio::start("e2e-Pa55word", &error).release();
        ASSERT_NE(s_obs, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_obs;
        s_obs = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_obs, nullptr); }

    static ObsConfig config() { return ObsConfig{"127.0.0.1", s_obs->port(), true}; }

    static ObsStudio* s_obs;
};

ObsStudio* RealObs::s_obs = nullptr;

bool has(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

TEST_F(RealObs, ConnectsAndMirrorsObs)
{
    RunningClient c(config(), s_obs->password());
    ASSERT_TRUE(c.log.wait_for("obs.connected"));
    auto statuses = c.log.of("obs.status");
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].data["status"], "connecting");
    EXPECT_EQ(statuses[1].data["status"], "connected");
    EXPECT_EQ(statuses[1].data["detail"], "Connected to OBS");

    auto state = c.client->state_snapshot();
    EXPECT_EQ(state.obs_version.rfind("5.", 0), 0u);
    EXPECT_EQ(state.scenes, (std::vector<std::string>{"Scene A", "Scene B"}));
    EXPECT_EQ(state.current_scene, "Scene A");
    EXPECT_TRUE(has(state.transitions, "Fade"));
    EXPECT_TRUE(has(state.transitions, "Cut"));
    EXPECT_EQ(state.transition, "Fade");
    EXPECT_EQ(state.transition_ms, 300);
    // Audio inputs only: the tone is there, the colour sources are not.
    std::vector<std::string> inputs;
    for (const auto& input : state.inputs) {
        inputs.push_back(input["name"]);
    }
    EXPECT_TRUE(has(inputs, "Tone"));
    EXPECT_FALSE(has(inputs, "Red"));
    EXPECT_FALSE(has(inputs, "Blue"));
    EXPECT_TRUE(state.special.is_object());
}

TEST_F(RealObs, AWrongPasswordIsNotRetried)
{
    TestTime time;
    RunningClient c(config(), "not-the-password", time.options());
    ASSERT_TRUE(c.status_is("auth_failed"));
    EXPECT_EQ(c.client->state_snapshot().detail, obs_text::AUTH_FAILED);
    // Count from the moment the event itself has reached the log.
    ASSERT_TRUE(c.log.wait_for("obs.status", [](const json& d) { return d["status"] == "auth_failed"; }));
    auto before = c.log.of("obs.status").size();
    // It waits on no timer, so no amount of time brings another attempt.
    EXPECT_TRUE(wait_until([&] { return time.timers().waiting() == 0; }));
    time.timers().advance(std::chrono::hours(1));
    EXPECT_EQ(c.log.of("obs.status").size(), before);
    for (const auto& e : c.log.all()) {
        EXPECT_EQ(e.data.dump().find("not-the-password"), std::string::npos);
    }
    // The right password and a wake: it connects.
    c.client->set_password(s_obs->password());
    c.client->wake();
    EXPECT_TRUE(c.status_is("connected"));
}

TEST_F(RealObs, ObsChangesBecomeBusEvents)
{
    RunningClient c(config(), s_obs->password());
    ASSERT_TRUE(c.status_is("connected"));

    ASSERT_TRUE(c.request("SetCurrentProgramScene", json{{"sceneName", "Scene B"}}));
    EXPECT_TRUE(c.log.wait_for("obs.scene.changed", [](const json& d) { return d["scene"] == "Scene B"; }));
    EXPECT_EQ(c.client->state_snapshot().current_scene, "Scene B");

    ASSERT_TRUE(c.request("CreateScene", json{{"sceneName", "Scene C"}}));
    EXPECT_TRUE(wait_until([&] { return has(c.client->state_snapshot().scenes, "Scene C"); }));
    ASSERT_TRUE(c.request("SetSceneName", json{{"sceneName", "Scene C"}, {"newSceneName", "Scene D"}}));
    EXPECT_TRUE(wait_until([&] {
        auto scenes = c.client->state_snapshot().scenes;
        return has(scenes, "Scene D") && !has(scenes, "Scene C");
    }));
    EXPECT_FALSE(c.log.of("obs.state").empty());
    ASSERT_TRUE(c.request("RemoveScene", json{{"sceneName", "Scene D"}}));
    ASSERT_TRUE(c.request("SetCurrentProgramScene", json{{"sceneName", "Scene A"}}));

    // Recording: started and stopped with the file's path.
    ASSERT_TRUE(c.request("StartRecord"));
    ASSERT_TRUE(c.log.wait_for("obs.record.started"));
    ASSERT_TRUE(c.request("StopRecord"));
    ASSERT_TRUE(c.log.wait_for("obs.record.stopped", {}, 30s));
    auto stopped = c.log.of("obs.record.stopped").front().data["path"].get<std::string>();
    EXPECT_EQ(stopped.rfind(s_obs->recordings().string(), 0), 0u) << stopped;
    EXPECT_EQ(c.log.of("obs.record.started").front().data["path"], stopped);
    EXPECT_TRUE(std::filesystem::exists(stopped));
    EXPECT_EQ(c.client->state_snapshot().record_path, stopped);
}

TEST_F(RealObs, StreamingIntoALocalSink)
{
    RunningClient c(config(), s_obs->password());
    ASSERT_TRUE(c.status_is("connected"));

    // A stream to a port nobody listens on never goes live: no "stopped".
    auto dead = "rtmp://127.0.0.1:" + std::to_string(free_port()) + "/live";
    ASSERT_TRUE(
        c.request("SetStreamServiceSettings", json{{"streamServiceType", "rtmp_custom"},
                                                   {"streamServiceSettings", {{"server", dead}, {"key", "test"}}}}));
    ASSERT_TRUE(c.request("StartStream"));
    ASSERT_TRUE(
        wait_until([&] { return c.client->state_snapshot().stream_state == "OBS_WEBSOCKET_OUTPUT_STOPPED"; }, 30s));
    EXPECT_TRUE(c.log.of("obs.stream.started").empty());
    EXPECT_TRUE(c.log.of("obs.stream.stopped").empty());

    std::string error;
    auto sink = RtmpSink::start(s_obs->root(), &error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_TRUE(c.request("SetStreamServiceSettings",
                          json{{"streamServiceType", "rtmp_custom"},
                               {"streamServiceSettings", {{"server", sink->url()}, {"key", "test"}}}}));
    c.log.clear();
    ASSERT_TRUE(c.request("StartStream"));
    ASSERT_TRUE(c.log.wait_for("obs.stream.started"));
    // Statistics come every 2 s while live.
    ASSERT_TRUE(c.log.wait_for(
        "obs.stats", [](const json&) { return true; }, 10s));
    ASSERT_TRUE(wait_until([&] { return c.log.of("obs.stats").size() >= 3; }, 10s));
    auto stats = c.log.of("obs.stats");
    auto gap = stats[2].ts - stats[1].ts;
    EXPECT_GT(gap, 1.5);
    EXPECT_LT(gap, 3.5);
    EXPECT_EQ(stats.back().data["active"], true);
    EXPECT_TRUE(c.client->state_snapshot().streaming);

    // Audio meters at OBS's rate while asked for, none after.
    c.client->meter_listeners = 1;
    c.client->reidentify();
    ASSERT_TRUE(wait_until([&] { return c.log.of("obs.meters").size() >= 20; }, 5s));
    c.client->meter_listeners = 0;
    c.client->reidentify();
    std::this_thread::sleep_for(500ms);
    auto after_off = c.log.of("obs.meters").size();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(c.log.of("obs.meters").size(), after_off);

    ASSERT_TRUE(c.request("StopStream"));
    ASSERT_TRUE(c.log.wait_for("obs.stream.stopped"));
    EXPECT_EQ(c.log.of("obs.stream.started").size(), 1u);
}

class ObsCommands : public CommandFixture {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        s_obs = ObsStudio::start("cmd-Pa55word", &error).release();
        ASSERT_NE(s_obs, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_obs;
        s_obs = nullptr;
    }
    static ObsStudio* s_obs;
};

ObsStudio* ObsCommands::s_obs = nullptr;

TEST_F(ObsCommands, ThePageReachesObsThroughTheAllowList)
{
    ASSERT_NE(s_obs, nullptr);
    EventLog log(m_core->events);
    // Start with a port nobody listens on; configuring moves it to OBS.
    m_core->obs->set_config(ObsConfig{"127.0.0.1", free_port(), true});
    start_obs_connection_task(*m_runtime, m_core->obs);

    auto bad = call("obs_configure", json{{"host", "ws://127.0.0.1"}, {"port", 4455}, {"autoConnect", true}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text, "Enter OBS's address, e.g. 127.0.0.1");

    // Pasted with no-break and ideographic spaces around it.
    auto configured = call("obs_configure", json{{"host", "\u00A0 127.0.0.1\u3000"},
                                                 {"port", s_obs->port()},
                                                 {"autoConnect", true},
                                                 {"password", s_obs->password()}});
    ASSERT_TRUE(configured.ok) << configured.text;
    EXPECT_EQ(*m_store->get_setting("obs"),
              (json{{"host", "127.0.0.1"}, {"port", s_obs->port()}, {"auto_connect", true}}));
    EXPECT_EQ(m_secrets->get_secret("obs_password"), s_obs->password());
    EXPECT_EQ(m_store->get_setting("obs")->dump().find(s_obs->password()), std::string::npos);
    ASSERT_TRUE(log.wait_for("obs.connected", {}, 20s));

    auto version = call("obs_request", json{{"request", "GetVersion"}});
    EXPECT_FALSE(version.ok);
    EXPECT_EQ(version.text, "GetVersion isn't available from VANTORE.");
    auto wrong_case = call("obs_request", json{{"request", "getstats"}});
    EXPECT_EQ(wrong_case.text, "getstats isn't available from VANTORE.");

    auto stats = call("obs_request", json{{"request", "GetStats"}});
    ASSERT_TRUE(stats.ok) << stats.text;
    EXPECT_TRUE(json::parse(stats.text).contains("activeFps"));

    auto refused = call("obs_request", json{{"request", "SetCurrentProgramScene"}, {"data", {{"sceneName", "Nope"}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text.rfind("OBS refused: ", 0), 0u) << refused.text;

    auto mute =
        call("obs_request", json{{"request", "SetInputMute"}, {"data", {{"inputName", "Tone"}, {"inputMuted", true}}}});
    ASSERT_TRUE(mute.ok) << mute.text;
    // Answered only after the inputs were read again.
    bool muted = false;
    for (const auto& input : m_core->obs->state_snapshot().inputs) {
        if (input["name"] == "Tone") {
            muted = input["muted"] == true;
        }
    }
    EXPECT_TRUE(muted);

    auto preview = call("obs_preview");
    ASSERT_TRUE(preview.ok) << preview.text;
    EXPECT_EQ(json::parse(preview.text).get<std::string>().rfind("data:image/jpg;base64,", 0), 0u);

    // A full-size PNG of a 3840x2160 source of noise: one of OBS's largest answers.
    auto noise = s_obs->root() / "noise.png";
    std::string make_noise = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                             "'nullsrc=s=3840x2160,format=rgb24,geq=r=random(1)*255:g=random(2)*255:b=random(3)*255' "
                             "-frames:v 1 '" +
                             noise.string() + "'";
    ASSERT_EQ(std::system(make_noise.c_str()), 0);
    auto obs_call = [&](const std::string& type, json data) {
        return boost::asio::co_spawn(m_runtime->executor(), m_core->obs->request(type, std::move(data)),
                                     boost::asio::use_future)
            .get();
    };
    auto created = obs_call("CreateInput", json{{"sceneName", "Scene B"},
                                                {"inputName", "Noise"},
                                                {"inputKind", "image_source"},
                                                {"inputSettings", {{"file", noise.string()}}}});
    if (!created) {
        // OBS reads the picture before it answers; on a busy machine that
        // can outlast the request's 5 s, and the input comes a little later.
        EXPECT_EQ(created.error().message, "OBS didn't answer in time");
        ASSERT_TRUE(wait_until(
            [&] {
                auto inputs = obs_call("GetInputList", json::object());
                return inputs && (*inputs)["inputs"].dump().find("\"Noise\"") != std::string::npos;
            },
            60s));
    }
    // OBS takes 6 to 8 s for it here, over 30 s on a machine busy with
    // other work; the request waits up to 60 s.
    auto shot = call(
        "obs_request",
        json{{"request", "GetSourceScreenshot"},
             {"data", {{"sourceName", "Noise"}, {"imageFormat", "png"}, {"imageWidth", 3840}, {"imageHeight", 2160}}}},
        70s);
    ASSERT_TRUE(shot.ok) << shot.text.substr(0, 200);
    auto image = json::parse(shot.text)["imageData"].get<std::string>();
    EXPECT_EQ(image.rfind("data:image/png;base64,", 0), 0u);
    EXPECT_GT(image.size(), std::size_t(16) << 20);  // more than the old limit held
    EXPECT_EQ(m_core->obs->status(), "connected");
    // The connection carries on.
    auto after = call("obs_request", json{{"request", "GetStats"}});
    EXPECT_TRUE(after.ok) << after.text;

    auto items = call("obs_scene_items", json{{"scene", "Scene A"}});
    ASSERT_TRUE(items.ok) << items.text;
    EXPECT_EQ(json::parse(items.text).size(), 2u);

    // Meters from two views: the second "off" ends them.
    EXPECT_TRUE(call("obs_meters", json{{"on", true}}).ok);
    EXPECT_TRUE(call("obs_meters", json{{"on", true}}).ok);
    EXPECT_TRUE(call("obs_meters", json{{"on", false}}).ok);
    EXPECT_EQ(m_core->obs->meter_listeners.load(), 1u);
    EXPECT_TRUE(log.wait_for("obs.meters", {}, 5s));
    EXPECT_TRUE(call("obs_meters", json{{"on", false}}).ok);
    EXPECT_TRUE(call("obs_meters", json{{"on", false}}).ok);
    EXPECT_EQ(m_core->obs->meter_listeners.load(), 0u);

    // Auto-connect off: the connection ends and stays ended.
    auto off = call("obs_configure", json{{"host", "127.0.0.1"}, {"port", s_obs->port()}, {"autoConnect", false}});
    ASSERT_TRUE(off.ok);
    EXPECT_TRUE(wait_until([&] {
        auto s = m_core->obs->state_snapshot();
        return s.status == "disconnected" && s.detail == obs_text::AUTO_CONNECT_OFF;
    }));
    auto not_connected = call("obs_preview");
    EXPECT_EQ(not_connected.text, "OBS isn't connected. Auto-connect is off. Press Connect when OBS is open.");
    EXPECT_TRUE(call("obs_reconnect").ok);
    EXPECT_TRUE(wait_until([&] { return m_core->obs->status() == "connected"; }));
    for (const auto& e : log.all()) {
        EXPECT_EQ(e.data.dump().find(s_obs->password()), std::string::npos) << e.kind;
    }
}

// A second client of OBS, of its own (Python's websocket-client), that tells
// whether OBS announced its exit: each line it prints is what came
// ("IDENTIFIED", "EVENT <type>", "CLOSE <code>"); it ends with the connection.
class ExitWatch {
public:
    static std::unique_ptr<ExitWatch> start(const ObsStudio& obs)
    {
        auto script = obs.root() / "exit_watch.py";
        std::ofstream(script) << R"(import base64, hashlib, json, struct, sys, websocket
port, password = sys.argv[1], sys.argv[2]
sha = lambda t: base64.b64encode(hashlib.sha256(t.encode()).digest()).decode()
ws = websocket.create_connection(f"ws://127.0.0.1:{port}", subprotocols=["obswebsocket.json"])
try:
    while True:
        op, data = ws.recv_data(control_frame=True)
        if op == websocket.ABNF.OPCODE_CLOSE:
            print("CLOSE %d" % (struct.unpack("!H", data[:2])[0] if len(data) >= 2 else 1005), flush=True)
            break
        if op != websocket.ABNF.OPCODE_TEXT:
            continue
        msg = json.loads(data)
        if msg["op"] == 0:
            a = msg["d"]["authentication"]
            ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1,
                                               "authentication": sha(sha(password + a["salt"]) + a["challenge"])}}))
        elif msg["op"] == 2:
            print("IDENTIFIED", flush=True)
        elif msg["op"] == 5:
            print("EVENT " + msg["d"]["eventType"], flush=True)
except Exception:
    print("CLOSE 1006", flush=True)
)";
        SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {script.string(), std::to_string(obs.port()), obs.password()};
        options.out = Stdio::Pipe;
        auto child = vantore::ChildProcess::spawn(options);
        if (!child) {
            return nullptr;
        }
        std::unique_ptr<ExitWatch> watch(new ExitWatch());
        watch->m_child = std::move(*child);
        watch->m_out = watch->m_child->take_stdout();
        watch->m_reader = std::thread([w = watch.get()] {
            LineReader lines(w->m_out.get());
            std::string line;
            while (lines.next(line)) {
                std::lock_guard lock(w->m_mutex);
                w->m_lines.push_back(line);
            }
        });
        return watch;
    }
    ~ExitWatch()
    {
        m_child->terminate();
        m_reader.join();
    }
    bool saw(const std::string& line)
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    bool saw_close()
    {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_lines.begin(), m_lines.end(), [](const auto& l) { return l.starts_with("CLOSE"); });
    }

private:
    ExitWatch() = default;
    std::unique_ptr<vantore::ChildProcess> m_child;
    UniqueFd m_out;
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Last: it stops OBS.
TEST_F(RealObs, LosingObsReconnectsOnTheSchedule)
{
    TestTime time;
    BackoffLog backoff;
    RunningClient c(config(), s_obs->password(), time.options(&backoff));
    ASSERT_TRUE(c.status_is("connected"));
    auto ids_before = c.client->requests_sent();

    s_obs->kill();
    ASSERT_TRUE(c.log.wait_for(
        "obs.status", [](const json& d) { return d["status"] == "reconnecting" && d["detail"] == obs_text::LOST; }));
    for (int units : {1, 2, 4}) {
        ASSERT_TRUE(time.pass(units * OBS_BACKOFF_UNIT)) << units;
    }
    ASSERT_TRUE(wait_until([&] { return backoff.waits().size() >= 4; }));
    auto waits = backoff.waits();
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 4), (std::vector<int>{1, 2, 4, 8}));
    // Between attempts the mirror shows why the last one failed.
    EXPECT_TRUE(wait_until([&] { return c.client->state_snapshot().detail == obs_text::NOT_RUNNING; }));

    std::string error;
    ASSERT_TRUE(s_obs->restart(&error)) << error;
    c.client->wake();
    ASSERT_TRUE(time.run_until([&] { return c.client->status() == "connected"; }, 30s));
    EXPECT_GT(c.client->requests_sent(), ids_before);

    // OBS has loaded what the mirror reads before it is asked to quit.
    ASSERT_TRUE(wait_until([&] { return c.client->state_snapshot().scenes.size() == 2; }));
    // A client of its own notes whether OBS announces its exit.
    auto watch = ExitWatch::start(*s_obs);
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(wait_until([&] { return watch->saw("IDENTIFIED"); }, 20s));
    c.log.clear();
    auto waits_before_exit = backoff.waits().size();
    s_obs->quit();
    ASSERT_TRUE(watch->saw_close() || wait_until([&] { return watch->saw_close(); }, 20s));
    if (!watch->saw("EVENT ExitStarted")) {
        // OBS ended without its exit notice (asked to quit soon after a
        // start, it sometimes ends half way or hangs and is killed): for the
        // program that is a lost connection.
        std::fprintf(stderr, "[ peers ] OBS ended without announcing its exit\n");
        EXPECT_TRUE(c.log.wait_for("obs.status", [](const json& d) {
            return d["status"] == "reconnecting" && d["detail"] == obs_text::LOST;
        }));
        return;
    }
    // The status event carries the detail; the mirror may already show the
    // next attempt's outcome by the time it is read.
    EXPECT_TRUE(c.log.wait_for(
        "obs.status", [](const json& d) { return d["status"] == "stopped" && d["detail"] == obs_text::STOPPED; }))
        << [&] {
               std::string seen;
               for (const auto& e : c.log.of("obs.status")) {
                   seen += e.data.dump() + "\n";
               }
               return seen;
           }();
    // After an exit the next attempt waits 2 units (later ones, which a busy
    // machine may already have reached, follow the schedule from there).
    ASSERT_TRUE(wait_until([&] { return backoff.waits().size() > waits_before_exit; }));
    EXPECT_EQ(backoff.waits()[waits_before_exit], 2);
}

}  // namespace
