/*
 * Runs start_core on a real Runtime with a temporary store, in-memory secrets and parts that
 * mostly log their name instead of starting anything. The notify engine and the stream-start
 * watcher still run as real threads, joined through BackgroundWork. Tests that wait for an event
 * subscribe before starting, because the bus does not replay; the others poll the recorded log or
 * the core until a time limit. One test starts the real system sampler on a made-up tree of system
 * files.
 */
#include "app/state/start_core.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "app/state/core.h"
#include "multistream/destinations.h"
#include "store/store.h"
#include "testing/memory_secrets.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

using namespace vantore;
using namespace std::chrono_literals;

namespace {

// Records what start-up starts, in order, and stands in for the launcher and
// the stream-info service.
class RecordingParts : public StartupParts {
public:
    void start_obs_connection(Runtime&, const std::shared_ptr<Core>&) override { record("obs_connection"); }
    void start_system_sampler(Runtime&, const std::shared_ptr<Core>&) override { record("system_sampler"); }
    // Starts the real engine after recording it, because the failed-launch test needs its thread
    // handling and start_core expects a thread to adopt.
    std::thread start_notify_engine(const std::shared_ptr<Core>& core, const std::atomic<bool>& stop) override
    {
        record("notify_engine");
        return StartupParts::start_notify_engine(core, stop);
    }
    void start_studio_api_server(Runtime&, const std::shared_ptr<Core>&) override { record("studio_api_server"); }
    void start_automation_engine(Runtime&, const std::shared_ptr<Core>&) override { record("automation_engine"); }
    void start_voice_idle_unload(Runtime&, const std::shared_ptr<Core>&) override { record("voice_idle_unload"); }
    void start_audio_watcher(const std::shared_ptr<Core>&) override { record("audio_watcher"); }
    void start_link_client(const std::shared_ptr<Core>&) override { record("link_client"); }
    void refresh_watched_processes(const std::shared_ptr<Core>&) override { record("refresh_watched_processes"); }
    void relay_restart(const std::shared_ptr<Core>&) override { record("relay_restart"); }

    std::vector<json> load_apps(const std::shared_ptr<Core>&) override { return apps; }
    json running_apps(const std::shared_ptr<Core>&, const std::vector<json>&) override { return running; }
    // The attempt is logged before the outcome is decided, so a failing app also leaves a "launch"
    // line. Each app in a test needs a "name", since at() throws without one.
    Result<long> start_launcher_app(const std::shared_ptr<Core>&, const json& app) override
    {
        auto name = app.at("name").get<std::string>();
        record("launch " + name);
        if (failing.count(name)) {
            return fail("That program can't be found.");
        }
        return 1234L;
    }

    std::vector<json> apply_stream_info(const std::shared_ptr<Core>&, bool automatic) override
    {
        // Counts the calls in progress: a call that begins while another still sleeps sees 2, and
        // the maximum keeps that value after both have ended.
        int now = ++m_applying;
        m_max_applying = std::max(m_max_applying.load(), now);
        record(automatic ? "apply_stream_info auto" : "apply_stream_info manual");
        std::this_thread::sleep_for(30ms);  // long enough for a second event to arrive meanwhile
        --m_applying;
        return {};
    }

    // Returns a copy made under the lock, so a test can walk it while other threads go on
    // recording.
    std::vector<std::string> log()
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }

    // Set these before start(): the start-up task reads them on a runtime worker without a lock.
    std::vector<json> apps;
    json running = json::object();
    std::set<std::string> failing;
    std::atomic<int> m_max_applying{0};

private:
    void record(std::string what)
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(what));
    }

    // Guards m_log, which the runtime workers and the watcher thread write while the test thread
    // reads it.
    std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::atomic<int> m_applying{0};
};

class StartCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_core = Core::create(*Store::open_in(m_dir.path()),
                              std::make_unique<vantore::testing::MemorySecrets>(std::map<std::string, std::string>{}),
                              [](const std::string&) { return ok(); });
        m_runtime = Runtime::start();
    }

    // start_core asserts that it runs on a runtime worker, so it is posted there while the test
    // thread waits. That wait also keeps `done` and `delay` alive for the lambda that refers to
    // them. It covers start_core alone, not the delayed task, which may still be asleep on return.
    void start(std::chrono::milliseconds delay)
    {
        std::promise<void> done;
        asio::post(m_runtime->executor(), [&] {
            start_core(m_core, *m_runtime, m_parts, m_work, StartOptions{delay});
            done.set_value();
        });
        done.get_future().wait();
    }

    // Waits for the event of that kind, or fails after a bound.
    EventPtr wait_for(EventReceiver& rx, std::string_view kind, std::chrono::seconds bound = 10s)
    {
        auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            // Short waits let the loop check its bound about every 100 ms. Events of other kinds
            // are taken and dropped, so wait for kinds in the order they are published; asking for
            // a later one first loses the earlier.
            auto got = rx.recv_for(100ms);
            if (auto* ev = std::get_if<EventPtr>(&got); ev && (*ev)->kind == kind) {
                return *ev;
            }
        }
        return nullptr;
    }

    vantore::testing::TempDir m_dir;
    std::shared_ptr<Core> m_core;
    std::unique_ptr<Runtime> m_runtime;
    std::shared_ptr<RecordingParts> m_parts = std::make_shared<RecordingParts>();
    // Declared last and so destroyed first: its threads are joined while the parts, the runtime,
    // the core and the directory still exist.
    BackgroundWork m_work;
};

}  // namespace

TEST_F(StartCoreTest, StartsEveryPartInOrderThenTheDelayedTask)
{
    // Subscribed before the start, so the event that follows 50 ms later cannot slip by.
    auto rx = m_core->events.subscribe();
    start(50ms);
    auto started = wait_for(rx, "vantore.started");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->data, json::object());
    const std::vector<std::string> want = {
        "obs_connection",    "system_sampler", "notify_engine", "studio_api_server",         "automation_engine",
        "voice_idle_unload", "audio_watcher",  "link_client",   "refresh_watched_processes", "relay_restart",
    };
    // The whole log is compared, so an extra entry fails as well: with no apps stored nothing may
    // be launched, and without a stream no stream information applied.
    EXPECT_EQ(m_parts->log(), want);
}

TEST_F(StartCoreTest, AutoStartAppsSkipRunningOnesAndAFailureDoesNotStopTheRest)
{
    // app_1 is tried and fails, app_2 is not marked, app_3 already runs, app_4 starts, and the
    // text "yes" of app_5 does not count as true. The failing app comes first, so the launch of
    // Chat shows that the loop went on.
    m_parts->apps = {
        json{{"id", "app_1"}, {"name", "Broken"}, {"auto_start", true}},
        json{{"id", "app_2"}, {"name", "Manual"}, {"auto_start", false}},
        json{{"id", "app_3"}, {"name", "Running"}, {"auto_start", true}},
        json{{"id", "app_4"}, {"name", "Chat"}, {"auto_start", true}},
        json{{"id", "app_5"}, {"name", "Odd"}, {"auto_start", "yes"}},
    };
    m_parts->running = json{{"app_3", {{"running", true}, {"pids", {42}}}}};
    m_parts->failing = {"Broken"};

    auto rx = m_core->events.subscribe();
    start(10ms);
    auto note = wait_for(rx, "notification");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->data.at("title"), "Couldn't start Broken");
    EXPECT_EQ(note->data.at("body"), "That program can't be found.");
    EXPECT_EQ(note->data.at("category"), "apps");
    ASSERT_TRUE(wait_for(rx, "vantore.started"));

    auto log = m_parts->log();
    std::vector<std::string> launches;
    for (auto& line : log) {
        // rfind with position 0 can match only at the beginning, which makes it a prefix test.
        if (line.rfind("launch ", 0) == 0) {
            launches.push_back(line);
        }
    }
    EXPECT_EQ(launches, (std::vector<std::string>{"launch Broken", "launch Chat"}));
    // The notification must reach the store as well as the bus. The limit of 10 leaves room for a
    // surplus one to show up in the count.
    auto stored = m_core->db->list_notifications(10);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 1u);
}

TEST_F(StartCoreTest, StreamStartAppliesStreamInfoOnceEachOneAtATime)
{
    start(10ms);
    // Let the watcher subscribe before publishing.
    auto until = std::chrono::steady_clock::now() + 5s;
    // The watcher subscribes on its own thread, which may not have got that far when start()
    // returns; an event published before then would be lost.
    while (m_core->events.subscriber_count() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    // Two matching events stand between two of other kinds, so exactly two applies are wanted. The
    // "source" in the second one's data makes no difference.
    publish_event(m_core->events, "obs.stream.stopped", json::object());
    publish_event(m_core->events, "obs.stream.started", json::object());
    publish_event(m_core->events, "obs.stream.started", json{{"source", "studio"}});
    publish_event(m_core->events, "obs.record.started", json::object());

    until = std::chrono::steady_clock::now() + 5s;
    auto applied = [&] {
        auto log = m_parts->log();
        return std::count(log.begin(), log.end(), "apply_stream_info auto");
    };
    while (applied() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);  // nothing more may come
    EXPECT_EQ(applied(), 2);
    // The two start events come back to back and each apply sleeps 30 ms, so handling them in
    // parallel would have raised this to 2.
    EXPECT_EQ(m_parts->m_max_applying.load(), 1);
}

// The real sampler entry, reading the PC that QUORVANE_VANTORE_SYSMON_ROOT names.
class SamplerParts : public RecordingParts {
public:
    // Naming the base class skips the override in RecordingParts that only logs, so the real
    // sampler is spawned.
    void start_system_sampler(Runtime& runtime, const std::shared_ptr<Core>& core) override
    {
        StartupParts::start_system_sampler(runtime, core);
    }
};

TEST(StartCoreSampler, StartUpRunsTheSamplerOnTheRootTheEnvironmentNames)
{
    vantore::testing::TempDir pc;
    // Writes one file below the fake root. The stream is a temporary, so the file is flushed and
    // closed when the statement ends.
    auto put = [&](const std::string& path, const std::string& text) {
        auto file = pc.path() / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    // The total line also begins with "cpu" but is not a core; the twelve numbered lines that
    // follow are what cpu_cores must count.
    std::string stat = "cpu  100 0 100 800 0 0 0 0 0 0\n";
    for (int i = 0; i < 12; ++i) {
        stat += "cpu" + std::to_string(i) + " 1 0 1 1 0 0 0 0 0 0\n";
    }
    put("proc/stat", stat);
    // 4,000,000 of 16,000,000 kB are available, so 12,000,000 are in use: the 75.0 expected below.
    put("proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 4000000 kB\n");
    put("sys/class/hwmon/hwmon0/name", "k10temp\n");
    put("sys/class/hwmon/hwmon0/temp1_label", "Tctl\n");
    // Linux gives hwmon temperatures in thousandths of a degree, so 97000 reads as 97.0.
    put("sys/class/hwmon/hwmon0/temp1_input", "97000\n");
    // Set before the core is created, so the variable is in place whenever the sampler's root is
    // looked up.
    vantore::testing::ScopedEnv root("QUORVANE_VANTORE_SYSMON_ROOT", pc.path().c_str());

    vantore::testing::TempDir dir;
    auto core = Core::create(*Store::open_in(dir.path()),
                             std::make_unique<vantore::testing::MemorySecrets>(std::map<std::string, std::string>{}),
                             [](const std::string&) { return ok(); });
    auto runtime = Runtime::start();
    auto rx = core->events.subscribe();
    BackgroundWork work;
    std::promise<void> done;
    asio::post(runtime->executor(), [&] {
        // A delay of one hour keeps the delayed start-up task asleep throughout the test.
        start_core(core, *runtime, std::make_shared<SamplerParts>(), work, StartOptions{1h});
        done.set_value();
    });
    done.get_future().wait();

    // The first sample comes one 5 s pause after the start.
    EventPtr sample;
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!sample && std::chrono::steady_clock::now() < until) {
        auto got = rx.recv_for(100ms);
        if (auto* ev = std::get_if<EventPtr>(&got); ev && (*ev)->kind == "system.sample") {
            sample = *ev;
        }
    }
    ASSERT_TRUE(sample) << "no system.sample within 15 s";
    EXPECT_EQ(sample->data["ram_pct"], 75.0);
    EXPECT_EQ(sample->data["cpu_temp"], 97.0);
    // The fake tree describes no graphics card, which must appear as null and not as made-up
    // numbers.
    EXPECT_TRUE(sample->data["gpu"].is_null());
    // The same sample can be asked for directly, without a subscription to the bus.
    EXPECT_EQ(core->sysmon->latest_sample()["cpu_cores"], 12);
    EXPECT_EQ(core->sysmon->sensor_support()["cpu_temp"], true);
    // Joins the threads while the core and the runtime are still alive; the destructor's later
    // stop finds none left.
    work.stop();
}

namespace vantore {

// The stage state's count of ready destinations is taken once at start-up,
// off the thread that starts the program (it reads the keyring).
TEST_F(StartCoreTest, CountsTheReadyDestinationsAtStartUp)
{
    m_core->attach_runtime(m_runtime.get());
    json destination = {
        {"id", "a"}, {"platform", "custom"}, {"name", "A"}, {"server", "rtmp://127.0.0.1/a"}, {"enabled", true}};
    // Multistreaming as a whole is off here and the destination still counts as ready: its own
    // "enabled" and its stored key are enough.
    ASSERT_TRUE(m_core->db->put_setting(MULTISTREAM_SETTING,
                                        json{{"enabled", false}, {"destinations", json::array({destination})}}));
    // The key is filed under the destination's id "a" and must be there before start(), because
    // start-up counts only once.
    ASSERT_TRUE(m_core->secrets->set_secret(stream_key_secret("a"), "key"));
    // Still zero with destination and key both stored: platforms_ready() gives the count last kept
    // and does not count by itself.
    EXPECT_EQ(m_core->platforms_ready(), 0u);
    start(10ms);
    // The count is a spawned task that start() does not wait for, so the result is polled.
    EXPECT_TRUE(vantore::testing::wait_until([this] { return m_core->platforms_ready() == 1; }));
}

}  // namespace vantore
