/*
 * Drives the update pass, the repeating task and the install command against a local HTTP server
 * that serves a manifest and a signed package. The fixture gives each test its own program file,
 * signing key, server, fake host and runtime, while one log directory is shared by the suite. A
 * test publishes a version, starts a pass or calls the command, then judges the outcome by the
 * program file's content, the host's recorded calls and the lines added to the log. A separate
 * test at the end checks which outputs count as busy, using a real core with an engine whose
 * status is set by hand.
 */
#include "app/update_task.h"

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state/core.h"
#include "logging/log.h"
#include "obs/obs_client.h"
#include "store/store.h"
#include "testing/http_server.h"
#include "testing/memory_secrets.h"
#include "testing/minisign_key.h"
#include "testing/temp_dir.h"

using namespace vantore;
using namespace std::chrono_literals;
using vantore::testing::HttpServer;
using vantore::testing::read_file;
using vantore::testing::SigningKey;
using vantore::testing::TempDir;
using vantore::testing::write_file;

namespace {

// The two programs differ in one word, so reading the installed file back tells which version is
// in place.
const std::string OLD_PROGRAM = "#!/bin/sh\necho old\n";
const std::string NEW_PROGRAM = "#!/bin/sh\necho new\n";

// Stands in for the shell and the studios: records toasts and restarts, and
// says "busy" as the test wants.
class FakeHost : public UpdateHost {
public:
    FakeHost(Updater::Config config) : m_config(std::move(config)) {}

    // A new updater is made from the stored configuration on each call, so nothing held by one
    // pass's updater carries over to the next.
    Result<std::unique_ptr<Updater>> updater() override { return Updater::create(m_config); }
    bool busy() override
    {
        // Counting the looks lets a test tell that a pass has reached its hold-back loop, or that
        // the command never asked.
        ++busy_looks;
        return busy_flag.load();
    }
    void toast(const std::string& title, const std::string& body) override
    {
        // The pass calls this on the runtime while the test thread may be reading the list, so
        // both sides take the lock.
        std::lock_guard lock(m_mutex);
        toasts.push_back(title + " | " + body);
        // Once set, this stays set, so a single toast shown during a busy moment is still visible
        // at the end of the test.
        toast_while_busy = toast_while_busy || busy_flag.load();
    }
    void restart() override { ++restarts; }

    std::vector<std::string> toast_list()
    {
        std::lock_guard lock(m_mutex);
        return toasts;
    }

    std::atomic<bool> busy_flag{false};
    std::atomic<int> busy_looks{0};
    std::atomic<int> restarts{0};
    bool toast_while_busy = false;

private:
    Updater::Config m_config;
    std::mutex m_mutex;
    std::vector<std::string> toasts;
};

class UpdateTaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The logger and its directory serve the whole suite, which is why tests note the log's
        // size first and look only at what comes after it.
        s_logs = new TempDir();
        install_logger(std::make_shared<FileLogger>(s_logs->path()));
    }

    void SetUp() override
    {
        m_program = m_dir / "vantore";
        write_file(m_program, OLD_PROGRAM);
        std::filesystem::permissions(m_program, std::filesystem::perms::owner_all);
        Updater::Config config;
        config.endpoint = m_server.url("/updates/vantore/latest.json");
        config.public_key = m_key.public_key();
        // The baseline for the versions the tests publish: 0.2.1 is nothing newer, while 0.2.2 and
        // 0.3.0 are updates.
        config.current_version = "0.2.1";
        config.install_path = m_program;
        config.timeout = 2s;
        m_host = std::make_shared<FakeHost>(config);
        m_runtime = Runtime::start();
    }

    // The signature is passed separately from the package so that a test can publish a pair that
    // doesn't match. Publishing again replaces both routes, so the next check sees the new
    // version.
    void publish(const std::string& version, const std::string& package, const std::string& signature)
    {
        nlohmann::json manifest = {{"version", version}, {"url", m_server.url("/pkg")}, {"signature", signature}};
        m_server.route("/updates/vantore/latest.json", {200, manifest.dump(), "application/json"});
        m_server.route("/pkg", {200, package});
    }

    // Runs one pass on the runtime and waits for it.
    std::future<void> start_pass(UpdateTiming timing)
    {
        // The promise is shared with the coroutine, so it lives until the pass has ended even if
        // the caller has dropped the future.
        auto done = std::make_shared<std::promise<void>>();
        auto result = done->get_future();
        // The lambda captures nothing and takes all it needs as parameters: the closure is a
        // temporary that is gone before the coroutine finishes, while parameters are kept in the
        // coroutine's own frame.
        m_runtime->spawn([](Runtime& rt, UpdateHost& host, UpdateTiming t,
                            std::shared_ptr<std::promise<void>> d) -> asio::awaitable<void> {
            co_await run_update_pass(rt, host, t);
            d->set_value();
        }(*m_runtime, *m_host, timing, done));
        return result;
    }

    // The lines written to today's log since the test started.
    std::string log_since(std::size_t offset)
    {
        std::string all;
        for (auto& entry : std::filesystem::directory_iterator(s_logs->path())) {
            all += read_file(entry.path());
        }
        // The offset is capped because substr throws when it starts beyond the end of the string.
        return all.substr(std::min(offset, all.size()));
    }
    std::size_t log_size() { return log_since(0).size(); }

    static inline TempDir* s_logs = nullptr;
    TempDir m_dir;
    TempDir m_keys;
    // Built from the path of the directory declared just above, so that member has to stay ahead
    // of this one.
    SigningKey m_key{m_keys.path()};
    HttpServer m_server;
    std::filesystem::path m_program;
    std::shared_ptr<FakeHost> m_host;
    // Declared last and therefore destroyed first, before the host and the server that its tasks
    // use.
    std::unique_ptr<Runtime> m_runtime;
};

}  // namespace

TEST_F(UpdateTaskTest, ANewerVersionWaitsWhileBusyThenToastsInstallsAndRestarts)
{
    publish("0.3.0", NEW_PROGRAM, m_key.sign(NEW_PROGRAM));
    m_host->busy_flag = true;
    auto log_start = log_size();
    // With no first delay and a 20 ms recheck, the pass looks at the busy flag about every 20 ms
    // once the download is done.
    auto pass = start_pass(UpdateTiming{0ms, 0ms, 20ms});

    // Held back: downloaded and logged, but no toast and no install while busy.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (m_host->busy_looks < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    // A third look means the loop has gone round twice and the flag really held the pass back, so
    // the checks below don't merely come too early.
    ASSERT_GE(m_host->busy_looks.load(), 3);
    EXPECT_NE(log_since(log_start).find("INFO vantore_lib: downloading update 0.3.0"), std::string::npos);
    EXPECT_TRUE(m_host->toast_list().empty());
    EXPECT_EQ(read_file(m_program), OLD_PROGRAM);

    // The next recheck sees the cleared flag and lets the same pass go on with the package it
    // already has.
    m_host->busy_flag = false;
    ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(m_host->toast_while_busy);
    EXPECT_EQ(
        m_host->toast_list(),
        std::vector<std::string>{"Updating VANTORE | Installing version 0.3.0. VANTORE will reopen in a moment."});
    EXPECT_EQ(m_host->restarts.load(), 1);
    EXPECT_EQ(read_file(m_program), NEW_PROGRAM);
    EXPECT_NE(log_since(log_start).find("INFO vantore_lib: installing update 0.3.0"), std::string::npos);
}

TEST_F(UpdateTaskTest, FailuresAreLoggedAndNothingIsInstalled)
{
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string want_log;
    };
    // The order is free: each case sets the manifest route again, so the third one undoes the HTTP
    // 500 of the second. The bad signature belongs to the plain program, while the package served
    // has extra bytes at its end.
    const Case cases[] = {
        {"nothing newer", [&] { publish("0.2.1", NEW_PROGRAM, m_key.sign(NEW_PROGRAM)); }, ""},
        {"check fails",
         [&] {
             m_server.route("/updates/vantore/latest.json", {500, "oops", "text/plain"});
         },
         "WARN vantore_lib: update check failed: The update server answered with HTTP status 500."},
        {"bad signature", [&] { publish("0.3.0", NEW_PROGRAM + "tampered", m_key.sign(NEW_PROGRAM)); },
         "WARN vantore_lib: update download failed: The update's signature doesn't match the package."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        // Measured after the setup, so that only lines written by the pass itself are compared.
        auto log_start = log_size();
        ASSERT_EQ(start_pass(UpdateTiming{0ms, 0ms, 10ms}).wait_for(10s), std::future_status::ready);
        auto logged = log_since(log_start);
        if (c.want_log.empty()) {
            // Finding nothing newer is the normal outcome and must leave no line at all, not even
            // an informational one.
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_NE(logged.find(c.want_log), std::string::npos) << logged;
        }
        EXPECT_TRUE(m_host->toast_list().empty());
        EXPECT_EQ(m_host->restarts.load(), 0);
        EXPECT_EQ(read_file(m_program), OLD_PROGRAM);
    }
}

TEST_F(UpdateTaskTest, TheTaskChecksAfterItsFirstDelayAndThenEveryPeriod)
{
    // The published version equals the current one, so each pass ends after its check and the task
    // goes straight on to its wait between passes.
    publish("0.2.1", NEW_PROGRAM, m_key.sign(NEW_PROGRAM));
    m_runtime->spawn(run_update_task(*m_runtime, m_host, UpdateTiming{50ms, 100ms, 10ms}));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(m_server.requests().empty());  // not before the first delay
    auto until = std::chrono::steady_clock::now() + 10s;
    // Polling with a generous limit keeps a slow machine from failing the test: three checks are
    // due after roughly 50, 150 and 250 ms, yet up to 10 s are allowed.
    while (m_server.requests().size() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(m_server.requests().size(), 3u);
    // The task loops without an end of its own, so the runtime is stopped here.
    m_runtime->stop();
}

TEST_F(UpdateTaskTest, InstallCommandAnswersLatestOrInstallsAtOnceEvenWhileBusy)
{
    publish("0.2.1", NEW_PROGRAM, m_key.sign(NEW_PROGRAM));
    // The command reports being up to date as a failure with a sentence for the user, unlike a
    // pass, which ends quietly.
    auto latest = update_install(*m_host);
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().message, "You're on the latest version.");

    m_host->busy_flag = true;
    publish("0.2.2", NEW_PROGRAM, m_key.sign(NEW_PROGRAM));
    auto log_start = log_size();
    update_install(*m_host);
    EXPECT_EQ(m_host->restarts.load(), 1);
    // Zero looks proves that the command didn't ask about running outputs at all, though the flag
    // is set.
    EXPECT_EQ(m_host->busy_looks.load(), 0);
    EXPECT_TRUE(m_host->toast_list().empty());
    EXPECT_EQ(read_file(m_program), NEW_PROGRAM);
    EXPECT_EQ(log_since(log_start), "");

    // This isn't a signature for other content but text that can't be read as one, so the refusal
    // has its own message.
    publish("0.4.0", NEW_PROGRAM, "garbage");
    auto refused = update_install(*m_host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The update's signature isn't a valid signature file.");
}

namespace {

// An engine whose status a test sets.
class ShownEngine final : public IdleStudioEngine {
public:
    EngineStatus status() const override
    {
        // The status is copied out under the lock, so a reader never sees one half replaced.
        std::lock_guard lock(m_mutex);
        return shown;
    }
    void show(EngineStatus status)
    {
        std::lock_guard lock(m_mutex);
        shown = std::move(status);
    }

private:
    mutable std::mutex m_mutex;
    EngineStatus shown;
};

}  // namespace

TEST(UpdateBusy, AnyOutputHoldsTheUpdateBack)
{
    TempDir dir;
    auto core = Core::create(*Store::open_in(dir.path()),
                             std::make_unique<vantore::testing::MemorySecrets>(std::map<std::string, std::string>{}),
                             [](const std::string&) { return ok(); });
    auto engine = std::make_unique<ShownEngine>();
    // Taken before the engine is moved into the stage. Moving the unique_ptr hands over ownership
    // but leaves the object where it is, so the reference stays good while the stage keeps the
    // engine.
    ShownEngine& shown = *engine;
    core->stage = std::make_shared<Stage>(core->events, core->db, std::move(engine), default_collection());
    EXPECT_FALSE(outputs_busy(*core));
    struct Case {
        const char* name;
        bool obs_streaming;
        bool obs_recording;
        std::function<void(EngineStatus&)> engine;
        bool want;
    };
    // Each busy row sets exactly one flag, so a flag dropped from the condition fails its own row.
    // The last row shows that the state text plays no part: an engine that is ready but runs
    // nothing doesn't hold an update back.
    const Case cases[] = {
        {"OBS streams", true, false, [](EngineStatus&) {}, true},
        {"OBS records", false, true, [](EngineStatus&) {}, true},
        {"OBS idle", false, false, [](EngineStatus&) {}, false},
        {"the studio streams", false, false, [](EngineStatus& s) { s.streaming = true; }, true},
        {"the studio records", false, false, [](EngineStatus& s) { s.recording = true; }, true},
        {"the studio links to another PC", false, false, [](EngineStatus& s) { s.linking = true; }, true},
        {"the studio keeps a replay buffer", false, false, [](EngineStatus& s) { s.replay = true; }, true},
        {"the studio ready with nothing running", false, false, [](EngineStatus& s) { s.state = "ready"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core->obs->update_state([&](ObsState& s) {
            s.streaming = c.obs_streaming;
            s.recording = c.obs_recording;
        });
        // A fresh status for each row keeps a flag set by the previous one from leaking into this
        // one.
        EngineStatus status;
        c.engine(status);
        shown.show(status);
        EXPECT_EQ(outputs_busy(*core), c.want);
    }
}
