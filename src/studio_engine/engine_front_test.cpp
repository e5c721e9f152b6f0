/*
 * Drives EngineFront from test threads against an engine thread whose session only notes its jobs
 * in a log, so order, refusals, time limits and restarts can be checked without a real engine. The
 * fixture passes its own thread body to the front; that body stops at a gate until a test opens
 * it, then takes jobs through run_requests and publishes its states on the event bus. Time in the
 * front comes from a manual timer source, so a limit such as 20 s passes only when a test moves
 * the clock. Tests usually hold the gate, queue requests from other threads, wait for the queue to
 * show them, and only then open the gate or advance time. The session, gates and counters belong
 * to the fixture, so the engine threads must have finished before it is destroyed.
 */
#include "studio_engine/engine_front.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "testing/gate.h"
#include "testing/wait.h"

namespace vantore {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using testing::Gate;

// The engine thread's side, answering from memory and noting each job.
class StandInSession final : public EngineSession {
public:
    Result<void> apply_collection(const Collection& c, bool rebuild) override
    {
        return note("apply " + c.current + (rebuild ? " rebuild" : ""));
    }
    Result<void> switch_scene(const Collection&, const std::string& scene) override
    {
        // The refusal is noted as well, so a test can tell a job that ran and was refused from one
        // that never ran.
        if (scene == "nowhere") {
            note("switch refused");
            return fail(Error::coded(std::string(ENGINE_NO_SCENE), "That scene doesn't exist"));
        }
        return note("switch " + scene);
    }
    // The property comes from the front, which picks it by source kind; noting it lets a test
    // check that choice.
    Result<std::vector<Choice>> source_choices(SourceKind kind, const std::string& property) override
    {
        note(std::string("choices ") + std::string(source_kind_name(kind)) + " " + property);
        return std::vector<Choice>{{"Screen 1", "1"}};
    }
    Result<std::vector<Choice>> audio_devices(bool outputs) override
    {
        note(outputs ? "outputs" : "inputs");
        return std::vector<Choice>{};
    }
    Result<void> start_stream(const std::string& server, const std::string& key, std::uint32_t kbps) override
    {
        return note("stream " + server + " " + key + " " + std::to_string(kbps));
    }
    Result<void> stop_stream() override { return note("stop stream"); }
    Result<void> start_recording(const std::string& path) override { return note("record " + path); }
    Result<void> stop_recording() override { return note("stop recording"); }
    Result<void> start_link(const std::string& url) override { return note("link " + url); }
    Result<void> stop_link() override { return note("stop link"); }
    Result<void> start_replay(std::uint32_t seconds, const std::string& folder) override
    {
        return note("replay " + std::to_string(seconds) + " " + folder);
    }
    Result<void> stop_replay() override { return note("stop replay"); }
    // Counts and logs under one lock. It can't call note() while holding it, since note() locks
    // the same non-recursive mutex.
    Result<void> save_replay() override
    {
        std::lock_guard lock(m_mutex);
        ++saves;
        m_log.push_back("save replay");
        return ok();
    }
    Result<std::string> last_replay_path() override
    {
        std::lock_guard lock(m_mutex);
        // Looks are counted from the first one, which save_replay makes before it asks for the
        // save, hence the + 1 below. With polls_until_saved = 3, looks 1 to 3 give old_path and
        // look 4 gives new_path.
        ++path_looks;
        // The new file shows once the save was asked `polls_until_saved` looks ago.
        if (saves > 0 && new_path && path_looks >= polls_until_saved + 1) {
            return *new_path;
        }
        return old_path;
    }

    std::string version() override { return "stand-in"; }
    std::vector<OutputReading> read_outputs() override { return {}; }
    void stop_output(OutputKind) override {}
    std::map<std::string, SourceSize> source_sizes() override { return {}; }
    void show_preview(bool on) override { note(on ? "preview on" : "preview off"); }
    void close() override {}

    // Returns success so that an override can log and answer in one statement. Jobs call it on the
    // engine thread while a test may be reading the log, so both sides take the lock.
    Result<void> note(std::string what)
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(what));
        return ok();
    }
    // Hands out a copy, which stays valid while the engine thread goes on appending.
    std::vector<std::string> log() const
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }

    // The tests set these fields before they call save_replay and read the counters after it has
    // answered. The fields are public and a test touches them without the lock, so they must be
    // left alone while a save is running.
    std::string old_path;
    std::optional<std::string> new_path;  // none: the replay never appears
    int polls_until_saved = 0;
    int saves = 0;
    int path_looks = 0;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_log;
};

class EngineFrontTest : public ::testing::Test {
protected:
    // Only the timers are replaced; the limits keep their defaults of 20 s for a reply, 15 s for a
    // replay save with 150 ms between looks, and 30 s for shutdown. The body given to the front
    // captures the fixture itself.
    EngineFrontTest()
    {
        EngineFrontOptions options;
        options.timers = m_timers;
        m_shared = std::make_shared<EngineShared>(m_bus);
        m_front = std::make_unique<EngineFront>(
            m_shared,
            [this](auto shared, auto requests, auto collection) {
                body(std::move(shared), std::move(requests), std::move(collection));
            },
            options);
    }

    ~EngineFrontTest() override
    {
        // Both gates open before the stop: a thread held at either one couldn't reach its end, and
        // the wait below would fail.
        m_start_gate.open();
        m_off_gate.open();
        m_front->stop();
        // The stand-in thread uses this fixture: it must be done first.
        EXPECT_TRUE(testing::wait_until([this] { return m_threads_done.load() == m_threads_started.load(); }));
    }

    // The stand-in engine thread: held at the start gate (a slow start-up),
    // then it runs the jobs until told to quit, then it is off.
    void body(std::shared_ptr<EngineShared> shared, RequestReceiver requests, Collection collection)
    {
        ++m_threads_started;
        // A plain string, written before "ready" is published. A test that has seen "ready"
        // through the status lock may read it.
        m_started_with = collection.current;
        m_start_gate.pass();
        if (m_fail_start) {
            {
                // Moving the receiver into this inner scope destroys it here, which drops the
                // queued jobs. Left in the parameter, it would live until body returns, after
                // m_threads_done has been raised, and a test that saw the count could still send a
                // job into an open channel.
                RequestReceiver gone = std::move(requests);
            }
            shared->change_status([](EngineStatus& s) {
                s.state = "error";
                s.detail = "The OBS engine needs an X display.";
            });
        } else {
            // Each engine thread starts on a fresh session.
            m_session.quit = false;
            shared->change_status([](EngineStatus& s) { s.state = "ready"; });
            // Ends on the session's quit flag or when the senders are gone. The session object is
            // reused by later threads, so a flag left set by the previous stop would end the new
            // thread early.
            run_requests(requests, m_session);
            if (m_hold_off) {
                m_off_gate.pass();
            }
            // Published while the receiver still exists: whoever notices the channel closing finds
            // the status already "off". The failed start-up above does these two steps the other
            // way round.
            shared->change_status([](EngineStatus& s) { s.state = "off"; });
            {
                RequestReceiver gone = std::move(requests);
            }
        }
        // The last use of the fixture on this thread; its destructor compares this count with
        // m_threads_started.
        ++m_threads_done;
    }

    // Runs `call` on a thread of its own.
    template <typename F>
    auto later(F call)
    {
        // The async policy makes the call start at once; a deferred one would run only when its
        // answer is fetched and would never show up in the queue. The future's destructor also
        // waits for the call to end.
        return std::async(std::launch::async, std::move(call));
    }

    template <typename T>
    static bool done(const std::future<T>& f)
    {
        return f.wait_for(0s) == std::future_status::ready;
    }

    // Takes the status events waiting on the bus and returns their states in order, without
    // blocking. A second call sees only what came since the first, so a call whose result is
    // dropped clears the backlog.
    std::vector<std::string> states()
    {
        std::vector<std::string> out;
        while (true) {
            auto got = m_events.try_recv();
            if (!std::holds_alternative<EventPtr>(got)) {
                return out;
            }
            out.push_back(std::get<EventPtr>(got)->data.at("state").get<std::string>());
        }
    }

    std::shared_ptr<ManualTimerSource> m_timers = std::make_shared<ManualTimerSource>();
    EventBus m_bus = EventBus::create();
    // Subscribed before the front exists, so even the first "starting" is received.
    EventReceiver m_events = m_bus.subscribe({"engine.status"});
    std::shared_ptr<EngineShared> m_shared;
    // One session serves each engine thread a test starts, so its log runs on across restarts.
    StandInSession m_session;
    Gate m_start_gate;
    // Atomic, as is m_hold_off, because the test thread sets it while an engine thread may read
    // it.
    std::atomic<bool> m_fail_start{false};
    // Holds the thread at m_off_gate before it goes off.
    std::atomic<bool> m_hold_off{false};
    Gate m_off_gate;
    std::string m_started_with;
    std::atomic<int> m_threads_started{0};
    std::atomic<int> m_threads_done{0};
    // Declared last, so it is destroyed first, while the members that its body uses still exist.
    std::unique_ptr<EngineFront> m_front;
};

TEST_F(EngineFrontTest, BeforeStartRequestsAskForTheStudioToStart)
{
    std::vector<Result<void>> refused = {
        m_front->apply_collection(default_collection(), true),
        m_front->switch_scene(default_collection(), "scn_game"),
        m_front->start_stream("rtmp://127.0.0.1/live", "k", 6000),
        m_front->start_recording("/tmp/x.mkv"),
        m_front->start_link("srt://127.0.0.1:9999"),
        m_front->start_replay(30, "/tmp"),
    };
    for (const auto& r : refused) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "Start the Studio first");
        EXPECT_EQ(r.error().code, ENGINE_NOT_STARTED);
    }
    // These kinds have a list that only the engine can read, so they are refused before a start.
    // The kinds in the next loop have no such list and get an empty one without a job being sent.
    for (auto kind : {SourceKind::Display, SourceKind::Window, SourceKind::Game, SourceKind::Camera}) {
        EXPECT_EQ(m_front->source_choices(kind).error().code, ENGINE_NOT_STARTED);
    }
    for (auto kind : {SourceKind::Image, SourceKind::Text, SourceKind::Browser, SourceKind::Media, SourceKind::Color}) {
        auto choices = m_front->source_choices(kind);
        ASSERT_TRUE(choices.has_value());
        EXPECT_TRUE(choices->empty());
    }
    EXPECT_EQ(m_front->audio_devices(true).error().code, ENGINE_NOT_STARTED);
    EXPECT_EQ(m_front->save_replay().error().code, ENGINE_NOT_STARTED);
    // Stops return quietly; the preview switch is only a flag.
    m_front->stop_stream();
    m_front->stop_recording();
    m_front->stop_link();
    m_front->stop_replay();
    m_front->set_preview(true);
    EXPECT_TRUE(m_shared->preview_on.load());
    EXPECT_EQ(m_front->status(), EngineStatus{});
    EXPECT_EQ(m_front->preview_frame(), nullptr);
    EXPECT_FALSE(m_front->source_size("src_screen").has_value());
    EXPECT_TRUE(states().empty());
}

TEST_F(EngineFrontTest, ThePreviewSwitchPostsAJobItDoesntWaitForThatFollowsTheSwitchAsItStandsThen)
{
    ASSERT_TRUE(m_front->start(default_collection()));
    // The engine is still starting: no job runs, and the switch returns.
    auto switched = later([this] {
        m_front->set_preview(true);
        m_front->set_preview(false);
        m_front->set_preview(true);
    });
    ASSERT_TRUE(testing::wait_until([&] { return done(switched); }));
    EXPECT_TRUE(m_shared->preview_on.load());
    EXPECT_EQ(m_front->queued(), 3u);
    EXPECT_TRUE(m_session.log().empty());

    m_start_gate.open();
    // A request answered after them: the three jobs ran before it, each
    // reading the switch as it was left.
    m_front->stop_stream();
    // Each job reads the switch when it runs, not when it was posted. The calls were on, off, on,
    // so all three jobs find it on and the session never hears of the off.
    EXPECT_EQ(m_session.log(), (std::vector<std::string>{"preview on", "preview on", "preview on", "stop stream"}));

    m_front->set_preview(false);
    // Used as a barrier: its answer comes after the preview job queued ahead of it. The log held
    // four entries, 0 to 3, so that job is entry 4.
    m_front->stop_link();
    EXPECT_EQ(m_session.log().at(4), "preview off");
    EXPECT_FALSE(m_shared->preview_on.load());
}

TEST_F(EngineFrontTest, StartTwiceStartsOneThread)
{
    Collection c = default_collection();
    c.current = "scn_brb";
    ASSERT_TRUE(m_front->start(c));
    // start() publishes "starting" itself before it returns; the engine thread is still behind its
    // gate.
    EXPECT_EQ(states(), std::vector<std::string>{"starting"});
    EXPECT_EQ(m_front->status().detail, "Getting the engine ready");
    // A different collection on purpose: the running thread must keep the first one, "scn_brb".
    ASSERT_TRUE(m_front->start(default_collection()));
    EXPECT_TRUE(states().empty());
    m_start_gate.open();
    ASSERT_TRUE(testing::wait_until([this] { return m_front->status().state == "ready"; }));
    EXPECT_EQ(m_threads_started.load(), 1);
    EXPECT_EQ(m_started_with, "scn_brb");
}

TEST_F(EngineFrontTest, RequestsRunInTheOrderTheyWereSent)
{
    ASSERT_TRUE(m_front->start(default_collection()));
    // Sent while the engine is still starting, one after another.
    std::vector<std::future<Result<void>>> answers;
    Collection c = default_collection();
    for (const char* scene : {"a", "b", "c", "d", "e"}) {
        c.current = scene;
        answers.push_back(later([this, c] { return m_front->apply_collection(c, false); }));
        // Each request has a thread of its own, and those could reach the queue in any order.
        // Waiting until the queue has grown by one, to 3 after "c" for instance, fixes the order
        // before the next is sent.
        ASSERT_TRUE(testing::wait_until([&] { return m_front->queued() == answers.size(); }));
    }
    answers.push_back(later([this] { return m_front->switch_scene(default_collection(), "nowhere"); }));
    ASSERT_TRUE(testing::wait_until([&] { return m_front->queued() == answers.size(); }));
    EXPECT_FALSE(done(answers.front()));
    m_start_gate.open();
    // Stops one short of the end: of the six answers, indexes 0 to 4 succeed and index 5 is the
    // refusal checked below.
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        EXPECT_TRUE(answers[i].get().has_value());
    }
    // The engine side's refusal comes back as it was.
    auto refused = answers.back().get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "That scene doesn't exist");
    EXPECT_EQ(refused.error().code, ENGINE_NO_SCENE);
    EXPECT_EQ(m_session.log(),
              (std::vector<std::string>{"apply a", "apply b", "apply c", "apply d", "apply e", "switch refused"}));
}

TEST_F(EngineFrontTest, ARequestTheEngineDoesntReachIn20sFailsAndStillRunsLater)
{
    ASSERT_TRUE(m_front->start(default_collection()));
    auto answer = later([this] { return m_front->start_stream("rtmp://127.0.0.1:19350/live", "key", 6000); });
    ASSERT_TRUE(testing::wait_until([this] { return m_front->queued() == 1; }));
    m_timers->advance(19s);
    // One second of the 20 s is left, so nothing may answer yet. The 200 ms are real time, giving
    // a wrong early answer the chance to show.
    EXPECT_FALSE(testing::wait_until([&] { return done(answer); }, 200ms));
    // 19 s + 1 s reaches the limit. Only the caller's wait ends; the job stays in the queue.
    m_timers->advance(1s);
    auto failed = answer.get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "The Studio engine didn't answer");
    EXPECT_EQ(failed.error().code, ENGINE_NO_ANSWER);
    EXPECT_TRUE(m_session.log().empty());

    // Once the engine is up it carries the job out, then the next.
    m_start_gate.open();
    // Waits for its own answer, and jobs run in order, so the abandoned start_stream has run by
    // the time the log is read.
    m_front->stop_stream();
    EXPECT_EQ(m_session.log(),
              (std::vector<std::string>{"stream rtmp://127.0.0.1:19350/live key 6000", "stop stream"}));
}

TEST_F(EngineFrontTest, AJobLeftWhenTheEngineEndsIsAnsweredAtOnce)
{
    m_fail_start = true;
    ASSERT_TRUE(m_front->start(default_collection()));
    auto answer = later([this] { return m_front->audio_devices(false); });
    ASSERT_TRUE(testing::wait_until([this] { return m_front->queued() == 1; }));
    m_start_gate.open();
    // No time passes: the dropped job is the answer.
    auto failed = answer.get();
    ASSERT_FALSE(failed.has_value());
    // The job had been accepted before the thread ended, so the caller gets "no answer". A request
    // sent after the end gets ENGINE_STOPPED instead.
    EXPECT_EQ(failed.error().code, ENGINE_NO_ANSWER);
    EXPECT_EQ(failed.error().message, "The Studio engine didn't answer");
}

TEST_F(EngineFrontTest, AfterAStartUpErrorRequestsSayTheEngineStoppedAndStartTriesAgain)
{
    m_fail_start = true;
    m_start_gate.open();
    ASSERT_TRUE(m_front->start(default_collection()));
    ASSERT_TRUE(testing::wait_until([this] { return m_threads_done.load() == 1; }));
    EXPECT_EQ(m_front->status().state, "error");
    auto failed = m_front->apply_collection(default_collection(), false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "The Studio engine stopped");
    EXPECT_EQ(failed.error().code, ENGINE_STOPPED);
    EXPECT_EQ(m_front->save_replay().error().code, ENGINE_STOPPED);
    m_front->stop_link();

    // Clears the events of the failed start, so that only those of the second one are collected.
    states();
    m_fail_start = false;
    ASSERT_TRUE(m_front->start(default_collection()));
    std::vector<std::string> seen;
    ASSERT_TRUE(testing::wait_until([&] {
        // Each call empties the bus, so the pieces are gathered in `seen` until both states have
        // come.
        auto more = states();
        seen.insert(seen.end(), more.begin(), more.end());
        return seen.size() >= 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"starting", "ready"}));
    EXPECT_EQ(m_threads_started.load(), 2);
    EXPECT_TRUE(m_front->apply_collection(default_collection(), false).has_value());
}

TEST_F(EngineFrontTest, StopEndsTheThreadAndAnotherStartMakesANewOne)
{
    m_start_gate.open();
    ASSERT_TRUE(m_front->start(default_collection()));
    ASSERT_TRUE(testing::wait_until([this] { return m_front->status().state == "ready"; }));
    m_front->stop();
    ASSERT_TRUE(testing::wait_until([this] { return m_front->status().state == "off"; }));
    // stop() gave up the sender, so the front is back to "not started". After a failed start-up
    // the sender remains, and the same call reports ENGINE_STOPPED.
    EXPECT_EQ(m_front->apply_collection(default_collection(), false).error().code, ENGINE_NOT_STARTED);
    ASSERT_TRUE(m_front->start(default_collection()));
    ASSERT_TRUE(testing::wait_until([this] { return m_front->status().state == "ready"; }));
    EXPECT_EQ(m_threads_started.load(), 2);
    EXPECT_TRUE(m_front->apply_collection(default_collection(), true).has_value());
}

TEST_F(EngineFrontTest, ChoicesAskTheKindsListProperty)
{
    m_start_gate.open();
    ASSERT_TRUE(m_front->start(default_collection()));
    for (auto kind :
         {SourceKind::Display, SourceKind::Window, SourceKind::Game, SourceKind::Camera, SourceKind::Text}) {
        auto choices = m_front->source_choices(kind);
        ASSERT_TRUE(choices.has_value());
    }
    EXPECT_TRUE(m_front->audio_devices(true).has_value());
    // Five kinds were asked but four "choices" lines appear: Text is answered without the engine.
    // Window and Game read the same property, "window".
    EXPECT_EQ(m_session.log(),
              (std::vector<std::string>{"choices display monitor_id", "choices window window", "choices game window",
                                        "choices camera video_device_id", "outputs"}));
}

// Moves time to each of save_replay's pauses as it reaches them, until it answers.
Result<std::string> drive_save(EngineFront& front, ManualTimerSource& timers)
{
    auto answer = std::async(std::launch::async, [&front] { return front.save_replay(); });
    EXPECT_TRUE(testing::wait_until(
        [&] {
            if (answer.wait_for(0s) == std::future_status::ready) {
                return true;
            }
            // Time moves only while a sleeper waits, and then just to the end of its pause. The
            // clock therefore shows the exact sum of the pauses, which the tests compare with 450
            // ms and 15 s.
            if (timers.sleepers() > 0) {
                timers.wake_next_sleeper();
            }
            return false;
        },
        60s, 1ms));
    return answer.get();
}

TEST_F(EngineFrontTest, SaveReplayWaitsForANewFile)
{
    m_start_gate.open();
    ASSERT_TRUE(m_front->start(default_collection()));
    m_session.old_path = "/v/VANTORE Replay old.mkv";
    m_session.new_path = "/v/VANTORE Replay new.mkv";
    m_session.polls_until_saved = 3;
    auto start = m_timers->now();
    auto saved = drive_save(*m_front, *m_timers);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(*saved, "/v/VANTORE Replay new.mkv");
    EXPECT_EQ(m_session.saves, 1);
    // The old path, then three looks 150 ms apart, the third finding it.
    EXPECT_EQ(m_session.path_looks, 4);
    EXPECT_EQ(m_timers->now() - start, 450ms);
}

TEST_F(EngineFrontTest, SaveReplayGivesUpAfter15s)
{
    struct Case {
        const char* name;
        std::optional<std::string> new_path;
    };
    // A file counts as saved only when its path differs from the one seen before the save, so an
    // unchanged path runs into the limit just like no file at all.
    for (const Case& c : {Case{"no file comes", std::nullopt}, Case{"the same path again", "/v/same.mkv"}}) {
        SCOPED_TRACE(c.name);
        m_start_gate.open();
        // In the second round the thread still runs, so this does nothing, and the session keeps
        // its counts from the first round. That is harmless here because old and new path are
        // equal.
        ASSERT_TRUE(m_front->start(default_collection()));
        m_session.old_path = "/v/same.mkv";
        m_session.new_path = c.new_path;
        auto start = m_timers->now();
        auto saved = drive_save(*m_front, *m_timers);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message, "The replay didn't finish saving");
        EXPECT_EQ(saved.error().code, ENGINE_REPLAY_NOT_SAVED);
        // At 150 ms a pause, 100 pauses make exactly 15000 ms.
        EXPECT_EQ(m_timers->now() - start, 15s);
    }
}

TEST(EngineStatusJson, InitialStatusKeysAndNumbers)
{
    // The text can be compared whole because nlohmann::json keeps object keys sorted by name.
    EXPECT_EQ(engine_status_json(EngineStatus{}).dump(),
              R"({"detail":"Press Start Studio","dropped_frames":0,"encoder":"","linking":false,"progress":0.0,)"
              R"("reconnecting":false,"record_path":"","recording":false,"replay":false,"replay_seconds":0,)"
              R"("since":0.0,"state":"off","stream_kbps":0.0,"streaming":false,"total_frames":0,"version":""})");
    EngineStatus s;
    // A float: widened to double for the JSON, 0.8F reads 0.800000011920929.
    s.progress = 0.8F;
    s.stream_kbps = 6000.5;
    s.since = std::numeric_limits<double>::infinity();
    s.dropped_frames = -1;
    json j = engine_status_json(s);
    EXPECT_EQ(j["progress"].dump(), "0.800000011920929");
    EXPECT_EQ(j["stream_kbps"].dump(), "6000.5");
    // nlohmann::json holds an infinite double as a number and writes null only when dumping, so
    // this shows that engine_status_json stores a real null.
    EXPECT_TRUE(j["since"].is_null());
    EXPECT_EQ(j["dropped_frames"], -1);
}

TEST(EngineShared, EveryStatusChangeIsPublishedWhole)
{
    auto bus = EventBus::create();
    auto events = bus.subscribe({"engine.status"});
    EngineShared shared(bus);
    shared.change_status([](EngineStatus& s) {
        s.state = "downloading";
        s.progress = 0.5F;
    });
    auto got = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(got));
    EngineStatus want;
    want.state = "downloading";
    want.progress = 0.5F;
    // Compared with the JSON of a full status, so the fields that didn't change must be in the
    // event too.
    EXPECT_EQ(std::get<EventPtr>(got)->data, engine_status_json(want));
    EXPECT_EQ(shared.status(), want);
}

}  // namespace
}  // namespace vantore

namespace vantore {
namespace {

// A thread that takes long to go off: shutdown waits for it, and gives up
// once the engine's own limit has passed.
TEST_F(EngineFrontTest, ShutdownWaitsForTheEngineThreadWithinItsLimit)
{
    m_front->shutdown();  // never started: nothing to wait for
    ASSERT_TRUE(m_front->start(default_collection()));
    m_start_gate.open();
    ASSERT_TRUE(testing::wait_until([this] { return m_shared->status().state == "ready"; }));
    // Set before shutdown is called: the body reads it once run_requests has returned, which the
    // quit brings about.
    m_hold_off = true;
    auto done = later([this] { m_front->shutdown(); });
    // Shutdown must already be in its timed wait; time moved before that wouldn't count towards
    // its 30 s.
    ASSERT_TRUE(testing::wait_until([this] { return m_timers->sleepers() == 1; }));
    m_timers->advance(29999ms);
    // At 29999 of 30000 ms it must still be waiting. The local `done` hides the fixture's helper
    // of that name, so the future is asked directly.
    EXPECT_FALSE(done.wait_for(200ms) == std::future_status::ready);
    m_timers->advance(1ms);
    EXPECT_TRUE(done.wait_for(10s) == std::future_status::ready);
    EXPECT_EQ(m_shared->status().state, "ready") << "given up on, not yet off";
    m_off_gate.open();
    ASSERT_TRUE(testing::wait_until([this] { return m_shared->status().state == "off"; }));

    // Started again, it goes off at once: shutdown returns without time passing.
    m_hold_off = false;
    ASSERT_TRUE(m_front->start(default_collection()));
    ASSERT_TRUE(testing::wait_until([this] { return m_shared->status().state == "ready"; }));
    auto quick = later([this] { m_front->shutdown(); });
    // Nobody moves the clock here, so shutdown can only have returned because the thread ended.
    EXPECT_TRUE(quick.wait_for(10s) == std::future_status::ready);
    EXPECT_EQ(m_shared->status().state, "off");
}

}  // namespace
}  // namespace vantore
