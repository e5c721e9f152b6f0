/*
 * Runs the real engine thread behind an EngineFront, with a fake runtime and a fake session in
 * place of the engine and a clock moved by hand. The fakes take their orders from, and leave their
 * traces in, objects the fixture holds, while the statuses and events are read from the bus in the
 * order they were published. Tests change what the session shows under its mutex, move the clock
 * and then wait for the result, because the work happens on another thread. The fixture lets each
 * started thread finish before its members go.
 */
#include "studio_engine/engine_thread.h"

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <tuple>

#include <gtest/gtest.h>

#include "studio_engine/jpeg_test_support.h"
#include "testing/gate.h"
#include "testing/wait.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;

using testing::Gate;

// One progress report of the fake runtime: a download (true) or an unpack
// step, and its fraction.
using Step = std::pair<bool, float>;

// Plays its steps as progress reports, then fails or hands out a runtime. The plain fields are
// read on the engine thread without a lock, so tests set them before a start.
class FakeRuntime final : public EngineRuntimeProvider {
public:
    Result<EngineRuntime> open(RuntimeProgress& progress) override
    {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // The default SIZE_MAX matches no index, so nothing is held unless a test asks for it.
            if (i == hold_after) {
                // Raised before the gate, so a test that sees it knows the earlier steps are
                // already published.
                held = true;
                gate.pass();
            }
            auto [download, x] = steps[i];
            download ? progress.downloaded(x) : progress.installed(x);
        }
        // Checked after the steps, so a failing fetch still leaves the progress it had reached.
        if (failure) {
            return fail(*failure);
        }
        EngineRuntime runtime;
        runtime.display = ":99";
        return runtime;
    }

    std::vector<Step> steps;
    std::size_t hold_after = SIZE_MAX;  // held at the gate before this step
    std::atomic<bool> held{false};
    Gate gate;
    std::optional<Error> failure;
};

// What the fake session shows and what was done with it, shared with the test.
struct SessionSide {
    // Guards the fields below while an engine thread runs, since the test and that thread both use
    // them.
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<OutputReading> outputs;
    std::map<std::string, SourceSize> sizes;
    std::optional<Error> apply_failure;
    std::vector<bool> preview;  // each switch of the preview, in order

    // Takes the mutex itself, so a caller must not already hold it.
    void note(std::string what)
    {
        std::lock_guard lock(mutex);
        log.push_back(std::move(what));
    }
    std::vector<std::string> seen()
    {
        // Returns a copy, which the test can compare while the engine thread goes on logging.
        std::lock_guard lock(mutex);
        return log;
    }
};

// Logs the calls the tests care about and answers from the shared side. The session itself dies
// with its engine thread's run, but the side stays, so the log can be read after shutdown and
// spans several starts.
class FakeSession final : public EngineSession {
public:
    explicit FakeSession(std::shared_ptr<SessionSide> side) : m_side(std::move(side)) {}

    Result<void> apply_collection(const Collection& c, bool rebuild) override
    {
        // Noted before the lock below, because note() locks the same mutex and would deadlock
        // inside it. A refused call is logged as well.
        m_side->note("apply " + c.current + (rebuild ? " rebuild" : ""));
        std::lock_guard lock(m_side->mutex);
        if (m_side->apply_failure) {
            return fail(*m_side->apply_failure);
        }
        return ok();
    }
    Result<void> switch_scene(const Collection& c, const std::string& scene) override
    {
        // The transition time goes into the log so that a test can tell the cut at start-up, 0 ms,
        // from a switch with a transition.
        m_side->note("switch " + scene + " in " + std::to_string(c.transition_ms) + " ms");
        return ok();
    }
    Result<std::vector<Choice>> source_choices(SourceKind, const std::string&) override
    {
        return std::vector<Choice>{};
    }
    Result<std::vector<Choice>> audio_devices(bool) override { return std::vector<Choice>{}; }
    Result<void> start_stream(const std::string& server, const std::string&, std::uint32_t) override
    {
        m_side->note("stream " + server);
        return ok();
    }
    Result<void> stop_stream() override { return ok(); }
    Result<void> start_recording(const std::string&) override { return ok(); }
    Result<void> stop_recording() override { return ok(); }
    Result<void> start_link(const std::string&) override { return ok(); }
    Result<void> stop_link() override { return ok(); }
    Result<void> start_replay(std::uint32_t, const std::string&) override { return ok(); }
    Result<void> stop_replay() override { return ok(); }
    Result<void> save_replay() override { return ok(); }
    Result<std::string> last_replay_path() override { return std::string(); }

    std::string version() override { return "29.0.2.1-1+b1"; }
    std::vector<OutputReading> read_outputs() override
    {
        std::lock_guard lock(m_side->mutex);
        return m_side->outputs;
    }
    void stop_output(OutputKind kind) override
    {
        m_side->note("stop " + std::string(output_kind_name(kind)));
        std::lock_guard lock(m_side->mutex);
        // Drops the reading, as otherwise every later tick would find the output stopped and
        // report it again.
        std::erase_if(m_side->outputs, [kind](const OutputReading& r) { return r.kind == kind; });
    }
    std::map<std::string, SourceSize> source_sizes() override
    {
        std::lock_guard lock(m_side->mutex);
        return m_side->sizes;
    }
    void show_preview(bool on) override
    {
        std::lock_guard lock(m_side->mutex);
        // Appended and not overwritten, so a second, unwanted call would show up as an extra
        // entry.
        m_side->preview.push_back(on);
    }
    void close() override { m_side->note("close"); }

private:
    std::shared_ptr<SessionSide> m_side;
};

// The status as it went out: state, detail, progress.
using Seen = std::tuple<std::string, std::string, float>;

// Wires the front, the engine thread and the fakes together. Nothing runs until a test starts the
// front, which leaves room to set steps, failures and flags first.
class EngineThreadTest : public ::testing::Test {
protected:
    EngineThreadTest()
    {
        m_shared = std::make_shared<EngineShared>(m_bus);
        EngineThreadParts parts;
        parts.runtime = m_runtime;
        parts.timers = m_timers;
        // Moving the manual clock doesn't wake the waiting thread, so it looks at the time again
        // every 2 ms of real time. With the default, each tick could take a real second to be
        // noticed.
        parts.look_again = 2ms;
        // Uses the fixture through this, which is one reason the destructor has to wait for the
        // threads. The attempt is logged before it can fail.
        parts.start_session = [this](const EngineRuntime& runtime,
                                     const Collection&) -> Result<std::unique_ptr<EngineSession>> {
            m_side->note("session on " + runtime.display);
            if (m_start_failure) {
                return fail(*m_start_failure);
            }
            return std::make_unique<FakeSession>(m_side);
        };
        auto body = engine_thread_body(std::move(parts));
        EngineFrontOptions options;
        options.timers = m_timers;
        m_front = std::make_unique<EngineFront>(
            m_shared,
            [this, body](auto shared, auto requests, auto collection) {
                // The two counts bracket the body, so they are equal when no thread is inside it.
                // A start that failed counts as done too, since the body simply returns.
                ++m_threads_started;
                body(std::move(shared), std::move(requests), std::move(collection));
                ++m_threads_done;
            },
            options);
    }

    ~EngineThreadTest() override
    {
        // Opened first, since a thread held in the fake runtime could never get to the end of its
        // run.
        m_runtime->gate.open();
        // The shutdown test destroys the front itself, so there may be none left to stop.
        if (m_front) {
            m_front->stop();
        }
        // The threads still use the members of this fixture, so it can't go before they have left
        // the body.
        EXPECT_TRUE(testing::wait_until([this] { return m_threads_done.load() == m_threads_started.load(); }));
    }

    // The next status published, waiting for it.
    std::optional<EngineStatus> next_status()
    {
        std::optional<EngineStatus> out;
        // Takes one event from the queue at each try, and anything other than an event means
        // trying again. If the wait runs out, the result stays empty.
        testing::wait_until([&] {
            auto got = m_events.try_recv();
            if (!std::holds_alternative<EventPtr>(got)) {
                return false;
            }
            // Rebuilt from the published data and not read from the shared status, which may
            // already have moved on to a later step.
            const auto& d = std::get<EventPtr>(got)->data;
            EngineStatus s;
            s.state = d.at("state");
            s.detail = d.at("detail");
            s.progress = d.at("progress").get<float>();
            s.version = d.at("version");
            s.streaming = d.at("streaming");
            s.recording = d.at("recording");
            s.linking = d.at("linking");
            s.replay = d.at("replay");
            s.stream_kbps = d.at("stream_kbps");
            s.dropped_frames = d.at("dropped_frames");
            s.total_frames = d.at("total_frames");
            s.reconnecting = d.at("reconnecting");
            out = s;
            return true;
        });
        return out;
    }

    // Every status until one in `last` state, in order.
    std::vector<Seen> statuses_until(const std::string& last)
    {
        std::vector<Seen> out;
        // Also ends when no status comes in time, so the list may lack the awaited state or be
        // empty. Callers therefore check its last entry or compare the whole list.
        while (auto s = next_status()) {
            out.emplace_back(s->state, s->detail, s->progress);
            if (s->state == last) {
                break;
            }
        }
        return out;
    }

    // Takes the statuses up to "ready" off the queue, so the next one a test reads belongs to what
    // it did afterwards. A failed check here leaves only this helper, not the test that called it.
    void start_ready()
    {
        ASSERT_TRUE(m_front->start(default_collection()));
        ASSERT_FALSE(statuses_until("ready").empty());
        ASSERT_EQ(m_front->status().state, "ready");
    }

    // Moves time one second on and waits for the status the tick publishes.
    std::optional<EngineStatus> tick()
    {
        // One second is just enough: the thread takes its deadline before it publishes "ready",
        // and a tick is due once the time equals the deadline.
        m_timers->advance(1s);
        return next_status();
    }

    void set_outputs(std::vector<OutputReading> outputs)
    {
        std::lock_guard lock(m_side->mutex);
        m_side->outputs = std::move(outputs);
    }

    std::shared_ptr<ManualTimerSource> m_timers = std::make_shared<ManualTimerSource>();
    EventBus m_bus = EventBus::create();
    // Subscribed while the fixture is being made, before any start, so the first status of a run
    // can't be missed.
    EventReceiver m_events = m_bus.subscribe({"engine.status"});
    std::shared_ptr<EngineShared> m_shared;
    std::shared_ptr<FakeRuntime> m_runtime = std::make_shared<FakeRuntime>();
    std::shared_ptr<SessionSide> m_side = std::make_shared<SessionSide>();
    std::optional<Error> m_start_failure;
    std::atomic<int> m_threads_started{0};
    std::atomic<int> m_threads_done{0};
    // Declared last and so destroyed first, while the clock, the bus and the fakes it works with
    // still exist.
    std::unique_ptr<EngineFront> m_front;
};

TEST_F(EngineThreadTest, StartUpShowsTheFetchOnlyWhenThereIsOne)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Seen> want;
    };
    // The two statuses that end a good start whatever was fetched; they are appended to each
    // case's own list. The bar jumps to 1.0 at "starting" even with no step reported.
    const std::vector<Seen> end = {{"starting", "Starting the engine", 1.0F}, {"ready", "Ready", 1.0F}};
    const Case cases[] = {
        {"fetched",
         {{true, 0.0F}, {true, 0.504F}, {true, 1.0F}, {false, 0.5F}, {false, 1.0F}},
         {{"starting", "Getting the engine ready", 0.0F},
          {"downloading", "Downloading the OBS engine (0%)", 0.0F},
          {"downloading", "Downloading the OBS engine (50%)", 0.8F * 0.504F},
          {"downloading", "Downloading the OBS engine (100%)", 0.8F},
          {"downloading", "Installing the OBS engine", 0.8F + 0.2F * 0.5F},
          {"downloading", "Installing the OBS engine", 1.0F}}},
        {"nothing to fetch", {}, {{"starting", "Getting the engine ready", 0.0F}}},
        // Out-of-range fractions from a provider stay within the bar.
        {"odd fractions",
         {{true, -1.0F}, {true, 7.0F}, {false, std::nanf("")}},
         {{"starting", "Getting the engine ready", 0.0F},
          {"downloading", "Downloading the OBS engine (0%)", 0.0F},
          {"downloading", "Downloading the OBS engine (100%)", 0.8F},
          {"downloading", "Installing the OBS engine", 0.8F}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, such as the "Stopped" text, and the next line takes
        // that change off the queue. Otherwise it would stand at the front of this case's list.
        m_shared->change_status([](EngineStatus& s) { s = EngineStatus{}; });
        next_status();
        m_runtime->steps = c.steps;
        ASSERT_TRUE(m_front->start(default_collection()));
        auto want = c.want;
        want.insert(want.end(), end.begin(), end.end());
        EXPECT_EQ(statuses_until("ready"), want);
        EXPECT_EQ(m_front->status().version, "29.0.2.1-1+b1");
        m_front->stop();
        // Waiting for "off" keeps the cases apart: it is the thread's last status, so the next
        // case can change the steps without the old run reading them.
        EXPECT_EQ(std::get<0>(statuses_until("off").back()), "off");
    }
    // Each start builds the whole collection, then cuts to its scene.
    Collection c = default_collection();
    // What a single start must leave in the log. The 0 ms shows that the scene was cut to,
    // whatever transition time the collection has.
    std::vector<std::string> one_start = {"session on :99", "apply " + c.current + " rebuild",
                                          "switch " + c.current + " in 0 ms"};
    auto log = m_side->seen();
    // Each stop added its own lines between the starts; without them only the start-ups remain.
    std::erase_if(log, [](const std::string& line) { return line.starts_with("stop ") || line == "close"; });
    std::vector<std::string> want;
    // One round for each of the three cases above, as they all wrote into the same log.
    for (int i = 0; i < 3; ++i) {
        want.insert(want.end(), one_start.begin(), one_start.end());
    }
    EXPECT_EQ(log, want);
}

TEST_F(EngineThreadTest, AFailedStartUpStepShowsItsText)
{
    struct Case {
        const char* name;
        std::optional<Error> runtime;
        std::optional<Error> session;
        std::optional<Error> apply;
        std::string detail;
        float progress;  // the last progress shown stays
    };
    // The runtime reports a download of 0.5 before it fails, so the bar stays at 0.8 * 0.5 = 0.4.
    // The last two cases fail after "starting" has set it to 1.0. Only the missing runtime has the
    // prefix in front of its text.
    const Case cases[] = {
        {"runtime missing",
         Error::coded(std::string(RUNTIME_MISSING), "libobs.so.0 isn't installed; install the Debian package libobs0"),
         {},
         {},
         "Couldn't get the OBS engine: libobs.so.0 isn't installed; install the Debian package libobs0",
         0.4F},
        {"no display",
         Error::coded(std::string(RUNTIME_NO_DISPLAY), "The OBS engine needs an X display."),
         {},
         {},
         "The OBS engine needs an X display.",
         0.4F},
        {"video refused",
         {},
         Error("The OBS engine couldn't start video (code -5)"),
         {},
         "The OBS engine couldn't start video (code -5)",
         1.0F},
        {"collection refused", {}, {}, Error("Couldn't make the scene"), "Couldn't make the scene", 1.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_runtime->steps = {{true, 0.5F}};
        m_runtime->failure = c.runtime;
        m_start_failure = c.session;
        m_side->apply_failure = c.apply;
        // Taken before the start, so that the wait below is for this case's thread and not an
        // earlier one.
        int before = m_threads_done.load();
        ASSERT_TRUE(m_front->start(default_collection()));
        auto seen = statuses_until("error");
        // The error is published while the thread is still on its way out. The next case writes
        // the failures without a lock, so the thread has to be gone by then.
        ASSERT_TRUE(testing::wait_until([&] { return m_threads_done.load() == before + 1; }));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), (Seen{"error", c.detail, c.progress}));
        EXPECT_EQ(m_front->status().state, "error");
        // With the thread ended, a request is refused at once with its own code.
        EXPECT_EQ(m_front->apply_collection(default_collection(), false).error().code, ENGINE_STOPPED);
    }
    // After the failures, starting again really starts.
    m_runtime->failure.reset();
    m_start_failure.reset();
    m_side->apply_failure.reset();
    ASSERT_TRUE(m_front->start(default_collection()));
    EXPECT_EQ(std::get<0>(statuses_until("ready").back()), "ready");
}

TEST_F(EngineThreadTest, ARequestSentDuringALongFetchTimesOutAndRunsOnceTheEngineIsReady)
{
    m_runtime->steps = {{true, 0.0F}, {true, 0.5F}, {true, 1.0F}};
    // Index 2 is the third step: 0% and 50% are published, and the thread then waits before 100%.
    m_runtime->hold_after = 2;
    ASSERT_TRUE(m_front->start(default_collection()));
    ASSERT_TRUE(testing::wait_until([this] { return m_runtime->held.load(); }));
    // Sent from another thread, because the call waits for its answer and this test still has to
    // move the clock.
    auto answer = std::async(std::launch::async,
                             [this] { return m_front->start_stream("rtmp://127.0.0.1:19350/live", "k", 6000); });
    // The request must be waiting before time moves; if it came later, its time limit would start
    // after the jump and never be reached.
    ASSERT_TRUE(testing::wait_until([this] { return m_front->queued() == 1; }));
    m_timers->advance(20s);
    auto failed = answer.get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "The Studio engine didn't answer");
    EXPECT_EQ(failed.error().code, ENGINE_NO_ANSWER);
    // The timeout is the caller's alone: the status still shows the fetch, held at its second
    // step.
    EXPECT_EQ(m_front->status().detail, "Downloading the OBS engine (50%)");

    m_runtime->gate.open();
    // Three lines come from the start-up and the fourth from the request. It stayed in the queue
    // though its caller had given up, and runs as soon as the loop begins.
    ASSERT_TRUE(testing::wait_until([this] { return m_side->seen().size() == 4; }));
    Collection c = default_collection();
    EXPECT_EQ(m_side->seen(),
              (std::vector<std::string>{"session on :99", "apply " + c.current + " rebuild",
                                        "switch " + c.current + " in 0 ms", "stream rtmp://127.0.0.1:19350/live"}));
    EXPECT_EQ(m_front->status().state, "ready");
}

TEST_F(EngineThreadTest, TheTickMeasuresTheStreamsSendRate)
{
    start_ready();
    // The clock hasn't moved since the engine became ready, so this start lies exactly one second
    // before the first tick.
    auto t0 = m_timers->now();
    OutputReading stream;
    stream.kind = OutputKind::Stream;
    stream.started_at = t0;
    stream.dropped_frames = 3;
    stream.total_frames = 60;
    stream.reconnecting = true;
    struct Case {
        const char* name;
        std::uint64_t total_bytes;
        std::optional<TimerSource::duration> new_run_before_tick;  // a new run began this long before the tick
        double kbps;
    };
    // The order matters, since each row is measured against the count of the row before. The drop
    // to 1000 gives 0 and becomes the new base, so 751000 is again 750000 bytes in a second, or
    // 6000 kbps. In the last row 1000 bytes are 8 kilobits, which over the least time of 1 ms make
    // 8000 kbps; over the real 0.5 ms they would make 16000.
    const Case cases[] = {
        {"750000 bytes in the second since the start", 750000, {}, 6000},
        {"750000 more a second later", 1500000, {}, 6000},
        {"the counter going backwards", 1000, {}, 0},
        {"back up again", 751000, {}, 6000},
        // A run that began half a millisecond before the tick: 1 ms, not 0.5.
        {"a new run under 1 ms old", 1000, 500us, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.total_bytes = c.total_bytes;
        if (c.new_run_before_tick) {
            // tick() first moves the clock on by a second, so the start is placed half a
            // millisecond before that later time.
            stream.started_at = m_timers->now() + 1s - *c.new_run_before_tick;
        }
        set_outputs({stream});
        auto s = tick();
        ASSERT_TRUE(s.has_value());
        EXPECT_DOUBLE_EQ(s->stream_kbps, c.kbps);
        EXPECT_EQ(s->dropped_frames, 3);
        EXPECT_EQ(s->total_frames, 60);
        EXPECT_TRUE(s->reconnecting);
        EXPECT_EQ(s->state, "ready");
    }
}

TEST_F(EngineThreadTest, TheTickReportsOutputsThatStoppedByThemselvesAndRefreshesSizes)
{
    // A receiver of its own, since the fixture's takes only statuses.
    auto stopped_events = m_bus.subscribe({"engine.output.stopped"});
    start_ready();
    // Raised by hand because no request started these outputs; only a flag that is set can be seen
    // to fall. The status this publishes is then taken off the queue.
    m_shared->change_status([](EngineStatus& s) {
        s.recording = true;
        s.linking = true;
    });
    next_status();
    OutputReading record;
    record.kind = OutputKind::Record;
    record.stopped = true;
    OutputReading link;
    link.kind = OutputKind::Link;
    link.stopped = true;
    link.last_error = "Connection refused";
    set_outputs({record, link});
    {
        std::lock_guard lock(m_side->mutex);
        m_side->sizes = {{"src_screen", {640, 360}}, {"src_text", {0, 0}}};
    }
    m_timers->advance(1s);
    std::vector<std::tuple<std::string, bool, bool>> seen;
    // Two statuses for each output, one for the flag and one for the text. There is no stream
    // reading, so no status with its numbers comes before them.
    for (int i = 0; i < 4; ++i) {
        auto s = next_status();
        ASSERT_TRUE(s.has_value());
        seen.emplace_back(s->detail, s->recording, s->linking);
    }
    // The text follows one status behind the flag: recording is already off while the detail still
    // says "Ready", and linking goes off under "Record stopped".
    EXPECT_EQ(seen,
              (std::vector<std::tuple<std::string, bool, bool>>{{"Ready", false, true},
                                                                {"Record stopped", false, true},
                                                                {"Record stopped", false, false},
                                                                {"Link stopped: Connection refused", false, false}}));
    std::vector<nlohmann::json> stopped;
    ASSERT_TRUE(testing::wait_until([&] {
        auto got = stopped_events.try_recv();
        if (std::holds_alternative<EventPtr>(got)) {
            stopped.push_back(std::get<EventPtr>(got)->data);
        }
        return stopped.size() == 2;
    }));
    // The event carries the error even when it is empty, unlike the detail, which then leaves out
    // the colon.
    EXPECT_EQ(stopped, (std::vector<nlohmann::json>{{{"output", "Record"}, {"error", ""}},
                                                    {{"output", "Link"}, {"error", "Connection refused"}}}));
    // The sizes are the last thing a tick does, after the events, so they may not be there yet
    // when both events have arrived.
    ASSERT_TRUE(testing::wait_until([this] { return m_front->source_size("src_screen").has_value(); }));
    EXPECT_EQ(m_front->source_size("src_screen"), (SourceSize{640, 360}));
    EXPECT_EQ(m_front->source_size("src_text"), (SourceSize{0, 0}));

    // A later tick adds and overwrites, and leaves a size the session no
    // longer lists to whoever removed that source.
    {
        std::lock_guard lock(m_side->mutex);
        // src_text is no longer listed. The check at the end shows that its old size stays.
        m_side->sizes = {{"src_screen", {1280, 720}}};
    }
    m_timers->advance(1s);
    ASSERT_TRUE(testing::wait_until([this] { return m_front->source_size("src_screen") == SourceSize{1280, 720}; }));
    EXPECT_EQ(m_front->source_size("src_text"), (SourceSize{0, 0}));
}

TEST_F(EngineThreadTest, RequestsMoreOftenThanOnceASecondHoldTheTickOff)
{
    start_ready();
    {
        std::lock_guard lock(m_side->mutex);
        m_side->sizes = {{"src_screen", {640, 360}}};
    }
    for (int i = 0; i < 5; ++i) {
        // Five steps make 4.5 seconds, far more than the one second a tick needs, but each request
        // puts the deadline a full second ahead. The thread does so before running the request, so
        // by the time the answer is back the next 900 ms can't reach it.
        m_timers->advance(900ms);
        ASSERT_TRUE(m_front->switch_scene(default_collection(), "scn_brb"));
    }
    EXPECT_FALSE(m_front->source_size("src_screen").has_value());
    // One second with no request is enough for the tick that was held off until now.
    m_timers->advance(1s);
    EXPECT_TRUE(testing::wait_until([this] { return m_front->source_size("src_screen").has_value(); }));
}

TEST_F(EngineThreadTest, ThePreviewThreadEncodesFromReadyUntilShutdownAndTheSessionShowsThePreviewAsSwitched)
{
    auto previews = [this] {
        std::lock_guard lock(m_side->mutex);
        return m_side->preview;
    };
    EXPECT_EQ(m_shared->preview_feed.channel(), nullptr);
    // Set before the start, because the thread reads it once while coming up and passes it to the
    // session.
    m_shared->preview_on = true;
    start_ready();
    EXPECT_EQ(previews(), std::vector<bool>{true});
    auto channel = m_shared->preview_feed.channel();
    ASSERT_NE(channel, nullptr);
    PreviewFrame frame;
    frame.width = 16;
    frame.height = 16;
    // Four bytes for each pixel, 1024 in all, in an even grey. The test looks only at the size in
    // the JPEG header, so the picture doesn't matter.
    frame.pixels.assign(16 * 16 * 4, 128);
    ASSERT_TRUE(channel->offer(frame));
    // The encoding happens on the preview thread, so the picture appears some time after the
    // offer.
    ASSERT_TRUE(testing::wait_until([this] { return m_shared->preview_frame() != nullptr; }));
    auto header = testing::read_jpeg_header(*m_shared->preview_frame());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, 16);

    m_front->stop();
    // The preview is stopped near the end of the engine thread's run; once that thread is done,
    // the channel is certain to be gone.
    ASSERT_TRUE(testing::wait_until([this] { return m_threads_done.load() == 1; }));
    EXPECT_EQ(m_shared->preview_feed.channel(), nullptr);
    // Closed: nothing more reaches the thread, which has ended.
    EXPECT_FALSE(channel->offer(frame));

    // Started again with the preview off: a new channel, and the session is
    // told the preview isn't shown.
    m_shared->preview_on = false;
    // The statuses of the first run's outputs stopping can still carry the state "ready", and
    // start_ready would take one of them for the new start.
    while (std::holds_alternative<EventPtr>(m_events.try_recv())) {}
    start_ready();
    // The list runs on from the first start: one entry for each, showing the flag as it was at
    // that time.
    EXPECT_EQ(previews(), (std::vector<bool>{true, false}));
    auto again = m_shared->preview_feed.channel();
    EXPECT_NE(again, nullptr);
    EXPECT_NE(again, channel);
}

TEST_F(EngineThreadTest, ShutdownStopsEachOutputThenPublishesOff)
{
    // "quit" has to come first, because the other way destroys the front and leaves nothing to
    // start again.
    for (const char* how : {"quit", "every sender gone"}) {
        SCOPED_TRACE(how);
        start_ready();
        // All four flags are raised so that each stop changes exactly one of them. The rate and
        // the text are there to show that the last status clears them as well.
        m_shared->change_status([](EngineStatus& s) {
            s.streaming = s.recording = s.linking = s.replay = true;
            s.stream_kbps = 6000;
            s.detail = "Streaming";
        });
        next_status();
        {
            std::lock_guard lock(m_side->mutex);
            // Drops the lines of the start-up, so the log holds only the shutdown.
            m_side->log.clear();
        }
        if (std::string(how) == "quit") {
            m_front->stop();
        } else {
            m_front.reset();
        }
        std::vector<std::array<bool, 4>> flags;
        std::optional<EngineStatus> last;
        // Four statuses for the four stops and a fifth for "off". Reading all of them also leaves
        // the queue empty for the next round.
        for (int i = 0; i < 5; ++i) {
            last = next_status();
            ASSERT_TRUE(last.has_value());
            flags.push_back({last->streaming, last->recording, last->linking, last->replay});
        }
        // Each row loses one more flag, in the order the thread stops the outputs. The last row
        // repeats the one before because the final status changes the other fields.
        EXPECT_EQ(flags, (std::vector<std::array<bool, 4>>{{false, true, true, true},
                                                           {false, false, true, true},
                                                           {false, false, false, true},
                                                           {false, false, false, false},
                                                           {false, false, false, false}}));
        // Compared as a whole with a default status, so a version or a rate left over from the run
        // would fail here.
        EngineStatus off;
        off.detail = "Stopped";
        EXPECT_EQ(*last, off);
        EXPECT_EQ(m_shared->status(), off);
        // No wait is needed: the session is closed before "off" goes out, and that status has been
        // read. The close comes after every stop.
        EXPECT_EQ(m_side->seen(),
                  (std::vector<std::string>{"stop Stream", "stop Record", "stop Link", "stop Replay", "close"}));
    }
}

}  // namespace
}  // namespace vantore
