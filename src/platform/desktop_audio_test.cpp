/*
 * Runs the loopback thread against its link: each test starts the thread, takes the other side of
 * the handover, and looks at what comes out of a pipe. A manual clock drives the link's deadlines
 * and the copy loop, so silence falls due at exact moments. The tests that count chunks wait for
 * the loopback to sleep before they move the clock, since a step taken while it still works would
 * make the count uncertain. Waits in real time only let the threads catch up, or show that nothing
 * happens.
 */
#include "platform/desktop_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "testing/gate.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t CHUNK_BYTES = std::size_t{LOOPBACK_CHUNK_FRAMES} * LOOPBACK_FRAME_BYTES;

// The read end of a pipe whose write end goes to the loopback, drained on a
// thread of its own as ffmpeg would.
class PipeReader {
public:
    // The thread starts in the body, not in the initializer list, because it uses members declared
    // after m_thread.
    PipeReader()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_read = UniqueFd(fds[0]);
        m_write = UniqueFd(fds[1]);
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this] {
            char buffer[65536];
            for (;;) {
                auto n = ::read(m_read.get(), buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_bytes.insert(m_bytes.end(), buffer, buffer + n);
                }
                // Looked at after a read, so the thread needs one more write to wake it before it
                // closes its end; a write after that fails.
                if (m_stop_reading) {
                    m_read.reset();
                    break;
                }
            }
            m_eof = true;
        });
    }
    ~PipeReader()
    {
        // If nobody took the write end, it has to close here, or the read would never end and the
        // join would hang. If it was taken, the join waits until its new owner closes it.
        m_write.reset();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    UniqueFd take_writer() { return std::move(m_write); }
    std::vector<char> bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes.size();
    }
    bool eof() const { return m_eof.load(); }
    // The reader goes after its next read, as an ffmpeg that ended does.
    void close_reader() { m_stop_reading = true; }

private:
    UniqueFd m_read;
    UniqueFd m_write;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<char> m_bytes;
    std::atomic<bool> m_eof{false};
    std::atomic<bool> m_stop_reading{false};
};

// A monitor that never delivers anything: each read sleeps to its deadline.
class QuietMonitor final : public MonitorSource {
public:
    // The counter is shared because the monitor itself belongs to the loopback thread; a count of
    // 0 shows that the copy loop never asked for sound.
    explicit QuietMonitor(std::shared_ptr<std::atomic<int>> reads) : m_reads(std::move(reads)) {}
    std::size_t read(std::byte*, std::size_t, TimerSource& timers, TimerSource::time_point deadline) override
    {
        ++*m_reads;
        while (timers.now() < deadline) {
            timers.sleep_until(deadline, 50ms);
        }
        return 0;
    }

private:
    std::shared_ptr<std::atomic<int>> m_reads;
};

// A monitor that delivers 20 ms packets of a fixed sample at given times
// from the first read on.
class ScriptedMonitor final : public MonitorSource {
public:
    explicit ScriptedMonitor(std::vector<std::chrono::milliseconds> at) : m_at(std::move(at)) {}
    std::size_t read(std::byte* buffer, std::size_t capacity, TimerSource& timers,
                     TimerSource::time_point deadline) override
    {
        // The first read comes right after the loopback sets its own anchor, and the manual clock
        // stands still between them, so both count from the same moment.
        if (!m_start) {
            m_start = timers.now();
        }
        for (;;) {
            auto next = m_next < m_at.size() ? *m_start + m_at[m_next] : TimerSource::time_point::max();
            // The packet is looked at before the deadline: at 200 ms both fall together, and the
            // read has to return sound, not 0.
            if (timers.now() >= next) {
                ++m_next;
                std::size_t bytes = std::min(capacity, CHUNK_BYTES);
                std::vector<float> samples(bytes / sizeof(float), 0.5f);
                std::memcpy(buffer, samples.data(), bytes);
                return bytes;
            }
            if (timers.now() >= deadline) {
                return 0;
            }
            timers.sleep_until(std::min(next, deadline), 50ms);
        }
    }

private:
    std::vector<std::chrono::milliseconds> m_at;
    std::size_t m_next = 0;
    std::optional<TimerSource::time_point> m_start;
};

// What the test and the loopback thread share. Each is held by a shared pointer, so the thread can
// outlive the test's body if an assertion leaves it early.
struct Loopback {
    std::shared_ptr<ManualTimerSource> timers = std::make_shared<ManualTimerSource>();
    std::shared_ptr<LoopbackLink> link = std::make_shared<LoopbackLink>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

    LoopbackOptions quiet(std::shared_ptr<testing::Gate> gate = nullptr)
    {
        LoopbackOptions options;
        options.timers = timers;
        // Copies the pointers instead of capturing `this`, as the lambda runs on the loopback
        // thread. With a gate, opening stalls there until the test lets it through.
        options.open_monitor = [reads = reads, gate]() -> Result<std::unique_ptr<MonitorSource>> {
            if (gate) {
                gate->pass();
            }
            return std::unique_ptr<MonitorSource>(std::make_unique<QuietMonitor>(reads));
        };
        return options;
    }
};

std::string read_logs(const std::filesystem::path& dir)
{
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

TEST(DesktopAudio, WithoutASoundServerItReportsAFailureAndLogsWhy)
{
    // Static, so the directory is still there after this test for the logger, which stays
    // installed.
    static testing::TempDir logs;
    ASSERT_TRUE(install_logger(std::make_shared<FileLogger>(logs.path())));
    testing::TempDir dir;
    Loopback loop;
    // A socket path that doesn't exist makes the connection fail whether or not the machine has a
    // sound server.
    auto address = "unix:" + (dir / "no-such-socket").string();
    testing::ScopedEnv server("PULSE_SERVER", address.c_str());
    LoopbackOptions options;  // the usual source, found through PULSE_SERVER
    options.timers = loop.timers;
    ASSERT_TRUE(start_studio_loopback(loop.link, loop.stop, options));

    // Nobody moves the manual clock here, so the limit can't pass: this returns only once the
    // loopback has reported or ended.
    auto report = loop.link->wait_report(*loop.timers, loop.timers->now() + LOOPBACK_REPORT_LIMIT);
    ASSERT_TRUE(report.has_value());
    ASSERT_FALSE(report->has_value());
    EXPECT_FALSE(report->error().message.empty());
    EXPECT_TRUE(testing::wait_until([&] { return loop.link->ended(); }));
    EXPECT_NE(read_logs(logs.path())
                  .find("WARN vantore_lib::studio: studio: desktop audio unavailable: " + report->error().message),
              std::string::npos)
        << read_logs(logs.path());

    // The pipe handed over afterwards is closed, never written.
    PipeReader reader;
    EXPECT_FALSE(loop.link->hand_writer(reader.take_writer()));
    EXPECT_TRUE(testing::wait_until([&] { return reader.eof(); }));
    EXPECT_EQ(reader.size(), 0u);
}

TEST(DesktopAudio, AReportAfterTheLimitIsDroppedAndNothingIsWritten)
{
    Loopback loop;
    auto gate = std::make_shared<testing::Gate>();
    ASSERT_TRUE(start_studio_loopback(loop.link, loop.stop, loop.quiet(gate)));

    // Taken before the thread starts, so the steps of the clock below can't shift it, however late
    // the thread gets to wait.
    auto deadline = loop.timers->now() + LOOPBACK_REPORT_LIMIT;
    std::optional<std::optional<Result<LoopbackFormat>>> report;
    std::atomic<bool> returned{false};
    std::thread attempt([&] {
        report = loop.link->wait_report(*loop.timers, deadline);
        returned = true;
    });
    // One millisecond short of the limit the wait has to hold; the 200 ms below are real time,
    // spent to see that it does.
    loop.timers->advance(LOOPBACK_REPORT_LIMIT - 1ms);
    EXPECT_FALSE(testing::wait_until([&] { return returned.load(); }, 200ms));
    loop.timers->advance(1ms);
    EXPECT_TRUE(testing::wait_until([&] { return returned.load(); }));
    attempt.join();
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->has_value());  // no report in time

    // The loopback reports now, too late: no pipe comes (the attempt gave
    // up on it by not waiting any longer), and it ends.
    gate->open();
    EXPECT_TRUE(testing::wait_until([&] { return loop.link->ended(); }));
    EXPECT_EQ(loop.reads->load(), 0);
    // The late report was refused, not stored, so asking again still gives none; the link has
    // ended, so this doesn't wait.
    EXPECT_FALSE(loop.link->wait_report(*loop.timers, loop.timers->now()).has_value());
    PipeReader reader;
    EXPECT_FALSE(loop.link->hand_writer(reader.take_writer()));
    EXPECT_TRUE(testing::wait_until([&] { return reader.eof(); }));
    EXPECT_EQ(reader.size(), 0u);
}

TEST(DesktopAudio, StoppedBeforeThePipeCameItEndsOnceItComesWithoutWriting)
{
    Loopback loop;
    ASSERT_TRUE(start_studio_loopback(loop.link, loop.stop, loop.quiet()));
    auto report = loop.link->wait_report(*loop.timers, loop.timers->now() + LOOPBACK_REPORT_LIMIT);
    ASSERT_TRUE(report && *report);
    EXPECT_EQ(**report, (LoopbackFormat{48000, 2, 32}));

    loop.stop->store(true);
    EXPECT_FALSE(testing::wait_until([&] { return loop.link->ended(); }, 200ms));  // still waits for the pipe
    PipeReader reader;
    EXPECT_TRUE(loop.link->hand_writer(reader.take_writer()));
    EXPECT_TRUE(testing::wait_until([&] { return loop.link->ended(); }));
    EXPECT_TRUE(testing::wait_until([&] { return reader.eof(); }));
    EXPECT_EQ(reader.size(), 0u);
    // The pipe was accepted, but the stop flag is looked at before the first read, so the monitor
    // was never asked.
    EXPECT_EQ(loop.reads->load(), 0);
}

// A monitor that delivers nothing: silence goes out by the clock, 20 ms
// chunks to the time that has passed, and none ahead of it.
TEST(DesktopAudio, AQuietMonitorIsFilledWithSilenceByTheClock)
{
    Loopback loop;
    ASSERT_TRUE(start_studio_loopback(loop.link, loop.stop, loop.quiet()));
    auto report = loop.link->wait_report(*loop.timers, loop.timers->now() + LOOPBACK_REPORT_LIMIT);
    ASSERT_TRUE(report && *report);
    PipeReader reader;
    ASSERT_TRUE(loop.link->hand_writer(reader.take_writer()));

    ASSERT_TRUE(testing::wait_until([&] { return loop.timers->sleepers() > 0; }));
    auto start = loop.timers->now();
    EXPECT_EQ(reader.size(), 0u);  // nothing is owed yet
    for (auto second = 1; second <= 2; ++second) {
        // Silence goes out in pairs, at 40 ms, 80 ms and so on, which makes 50 chunks by 1 s. Each
        // turn waits until the loopback sleeps again, or the clock could run ahead of its writes.
        while (loop.timers->now() < start + std::chrono::seconds(second)) {
            ASSERT_TRUE(testing::wait_until([&] { return loop.timers->sleepers() > 0; }));
            loop.timers->wake_next_sleeper();
        }
        auto owed = static_cast<std::size_t>((loop.timers->now() - start) / 20ms);
        // The last pair may still be on its way through the pipe, so at 50 owed chunks 48 are
        // enough.
        ASSERT_TRUE(testing::wait_until([&] { return reader.size() >= owed * CHUNK_BYTES - 2 * CHUNK_BYTES; }));
        ASSERT_TRUE(testing::wait_until([&] { return loop.timers->sleepers() > 0; }));
        auto chunks = reader.size() / CHUNK_BYTES;
        EXPECT_EQ(reader.size() % CHUNK_BYTES, 0u);
        EXPECT_GE(chunks, 50u * second - 2) << "after " << second << " s";
        EXPECT_LE(chunks, owed) << "after " << second << " s";
    }
    auto bytes = reader.bytes();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; }));

    // The reader goes (ffmpeg ended): the next write fails and the thread ends.
    reader.close_reader();
    EXPECT_TRUE(testing::wait_until([&] {
        // The loopback writes only when the clock says silence is due, so the clock has to go on
        // for the failing write to happen.
        loop.timers->advance(20ms);
        return loop.link->ended();
    }));
    EXPECT_FALSE(loop.stop->load());
}

// Sound after a quiet spell goes out as it comes, with no silence slipped in
// between its packets; silence fills only the times without any.
TEST(DesktopAudio, SilenceFillsOnlyTheGapsAroundDeliveredSound)
{
    Loopback loop;
    LoopbackOptions options;
    options.timers = loop.timers;
    options.open_monitor = []() -> Result<std::unique_ptr<MonitorSource>> {
        // Ten packets late and early by up to 10 ms, as a sound server's are.
        std::vector<std::chrono::milliseconds> at{200ms, 230ms, 240ms, 270ms, 280ms, 310ms, 320ms, 350ms, 360ms, 380ms};
        // The longest gap between packets is 30 ms, under the 40 ms after which the loopback
        // starts to fill in.
        return std::unique_ptr<MonitorSource>(std::make_unique<ScriptedMonitor>(at));
    };
    ASSERT_TRUE(start_studio_loopback(loop.link, loop.stop, options));
    auto report = loop.link->wait_report(*loop.timers, loop.timers->now() + LOOPBACK_REPORT_LIMIT);
    ASSERT_TRUE(report && *report);
    PipeReader reader;
    ASSERT_TRUE(loop.link->hand_writer(reader.take_writer()));

    ASSERT_TRUE(testing::wait_until([&] { return loop.timers->sleepers() > 0; }));
    auto start = loop.timers->now();
    while (loop.timers->now() < start + 600ms) {
        ASSERT_TRUE(testing::wait_until([&] { return loop.timers->sleepers() > 0; }));
        loop.timers->wake_next_sleeper();
    }
    ASSERT_TRUE(testing::wait_until([&] { return reader.size() >= 27 * CHUNK_BYTES; }));
    ASSERT_TRUE(testing::wait_until([&] { return loop.timers->sleepers() > 0; }));

    // Each chunk as "s" (silence) or "d" (delivered sound).
    auto bytes = reader.bytes();
    ASSERT_EQ(bytes.size() % CHUNK_BYTES, 0u);
    std::string chunks;
    // Packets and silence are both whole chunks, so cutting the stream every CHUNK_BYTES meets
    // their borders; a mixed chunk would mean bytes lost or shifted.
    for (std::size_t at = 0; at < bytes.size(); at += CHUNK_BYTES) {
        std::vector<float> samples(CHUNK_BYTES / sizeof(float));
        std::memcpy(samples.data(), bytes.data() + at, CHUNK_BYTES);
        bool quiet = std::all_of(samples.begin(), samples.end(), [](float f) { return f == 0.0f; });
        bool sound = std::all_of(samples.begin(), samples.end(), [](float f) { return f == 0.5f; });
        ASSERT_TRUE(quiet || sound) << "chunk " << at / CHUNK_BYTES << " is mixed";
        chunks += quiet ? 's' : 'd';
    }
    // Silence goes out at 40, 80, 120 and 160 ms, two chunks each, so the first packet, at 200 ms,
    // is chunk 8 counted from 0.
    auto first = chunks.find('d');
    ASSERT_NE(first, std::string::npos) << chunks;
    EXPECT_EQ(chunks.substr(first, 10), std::string(10, 'd')) << chunks;
    EXPECT_EQ(chunks.find_first_not_of('s', first + 10), std::string::npos) << chunks;
    EXPECT_GE(first, 8u) << chunks;  // the quiet 200 ms before, by the clock
    EXPECT_LE(chunks.size(), 30u) << chunks;  // never ahead of the 600 ms that passed
    // 8 of silence, 10 packets, and after the last packet at 380 ms two chunks at each of 420,
    // 460, 500, 540 and 580 ms: 28.
    EXPECT_GE(chunks.size(), 28u) << chunks;

    loop.stop->store(true);
    EXPECT_TRUE(testing::wait_until([&] {
        loop.timers->advance(20ms);
        return loop.link->ended();
    }));
}

}  // namespace
}  // namespace vantore
