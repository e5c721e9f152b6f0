// The page's volume and mute changes, merged per endpoint while one is out,
// against a device list whose sends wait until the test lets them go.

#include "audio/audio_set_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "testing/wait.h"

namespace vantore {
namespace {

// The arguments of one set_device() call; the defaulted equality lets a test compare the whole
// history at once.
struct Sent {
    std::string id;
    std::optional<float> volume;
    std::optional<bool> muted;
    bool operator==(const Sent&) const = default;
};

// Records each send; a send waits while the test holds the gate, and the
// n-th send (from 1) fails when `fail_send` says so.
class GatedDevices final : public AudioDeviceList {
public:
    bool supported() const override { return true; }
    Result<void> set_device(const std::string& id, std::optional<float> volume, std::optional<bool> muted) override
    {
        std::unique_lock lock(m_mutex);
        sent.push_back({id, volume, muted});
        ++m_waiting;
        m_changed.notify_all();
        // The send is recorded and counted before it blocks, so a test can see that it has arrived
        // while the gate is still shut. The wait releases the mutex, which lets waiting(), sends()
        // and open() run meanwhile.
        m_changed.wait(lock, [&] { return !m_closed; });
        --m_waiting;
        // On a lane with one thread sends don't overlap, so the size is still this send's own
        // number after the wait.
        if (sent.size() == fail_send) {
            return fail("The sound server didn't take it.");
        }
        return ok();
    }
    AudioListing list() override { return {}; }
    nlohmann::json peaks() override { return nlohmann::json::array(); }
    void start_watcher() override {}

    // Needs no notify: closing can't end a wait, it just holds the sends that come afterwards.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = false;
        }
        m_changed.notify_all();
    }
    std::size_t waiting()
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(m_waiting);
    }
    std::vector<Sent> sends()
    {
        std::lock_guard lock(m_mutex);
        return sent;
    }

    // Zero makes no send fail, since the count is at least 1 when it is compared. Set it before
    // the first send, because the lane's thread reads it.
    std::size_t fail_send = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
    int m_waiting = 0;
    std::vector<Sent> sent;
};

// Every answer of the calls, by call number.
struct Answers {
    std::mutex mutex;
    std::map<int, Result<void>> got;

    // The callback keeps a pointer to this object, which must outlive the calls. It runs on the
    // lane's thread, hence the lock; emplace refuses a number that is already there, which exposes
    // a second answer to the same call.
    AudioSetQueue::Answer for_call(int n)
    {
        return [this, n](Result<void> r) {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(got.emplace(n, std::move(r)).second) << "call " << n << " answered twice";
        };
    }
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

// Wires the queue to the gated device list and a real lane, so the merging is tested across
// threads as the queue is used.
class AudioSetQueueTest : public ::testing::Test {
protected:
    void set(int n, std::string id, std::optional<float> volume, std::optional<bool> muted)
    {
        queue->set(AudioChange{std::move(id), volume, muted}, post, answers.for_call(n));
    }

    std::shared_ptr<GatedDevices> devices = std::make_shared<GatedDevices>();
    std::shared_ptr<AudioSetQueue> queue = AudioSetQueue::create(devices);
    // One thread runs the sends in the order they were posted, which makes the exact send history
    // predictable.
    boost::asio::thread_pool lane{1};
    AudioSetQueue::Post post = [this](std::function<void()> work) { boost::asio::post(lane, std::move(work)); };
    Answers answers;
};

TEST_F(AudioSetQueueTest, ADragWhileOneIsOutSendsOnlyTheNewestOfEachField)
{
    // The second send is the merged one, so its failure must reach calls 2 to 5 while call 1 still
    // succeeds.
    devices->fail_send = 2;
    devices->close();
    set(1, "sink", 0.1f, std::nullopt);
    // Call 1 is now held inside set_device(), and its entry stays in the queue until the gate
    // opens, so the next four calls are sure to merge.
    ASSERT_TRUE(testing::wait_until([&] { return devices->waiting() == 1; }));
    set(2, "sink", 0.2f, std::nullopt);
    set(3, "sink", std::nullopt, true);
    set(4, "sink", 0.4f, std::nullopt);
    set(5, "sink", 0.5f, std::nullopt);
    // Four answers share one change: the volume goes 0.2, 0.4, 0.5 and muted stays true from call
    // 3, because the later calls leave that field out.
    EXPECT_EQ(queue->waiting("sink"), 4u);
    EXPECT_EQ(answers.size(), 0u) << "no call is answered before its value is set or replaced";

    // The merged change waits for the one out, then goes alone.
    devices->open();
    ASSERT_TRUE(testing::wait_until([&] { return answers.size() == 5; }));
    // After the join no lane thread can touch the answers, so `got` is read below without its
    // mutex.
    lane.join();
    EXPECT_EQ(devices->sends(), (std::vector<Sent>{{"sink", 0.1f, std::nullopt}, {"sink", 0.5f, true}}));
    EXPECT_TRUE(answers.got.at(1).has_value());
    for (int n = 2; n <= 5; ++n) {
        SCOPED_TRACE(n);
        ASSERT_FALSE(answers.got.at(n).has_value()) << "a replaced call answers with the newest's result";
        EXPECT_EQ(answers.got.at(n).error().message, "The sound server didn't take it.");
    }
    EXPECT_EQ(queue->waiting("sink"), 0u);
}

TEST_F(AudioSetQueueTest, EndpointsNeverMergeAndAQuietEndpointSendsAtOnce)
{
    devices->close();
    set(1, "sink", 0.1f, std::nullopt);
    // The lane's single thread is now blocked in the sink's send. The mic's first change can be
    // posted but not started, which still counts as out.
    ASSERT_TRUE(testing::wait_until([&] { return devices->waiting() == 1; }));
    set(2, "mic", std::nullopt, true);
    set(3, "sink", 0.3f, std::nullopt);
    set(4, "mic", std::nullopt, false);
    EXPECT_EQ(queue->waiting("sink"), 1u);
    EXPECT_EQ(queue->waiting("mic"), 1u) << "the mic's first change is out on the lane, its second waits";
    // Sink 0.1 ends and posts sink 0.3 behind the mic's queued first send; that one then posts the
    // mic's second behind sink 0.3. The endpoints therefore alternate in the expected list.
    devices->open();
    ASSERT_TRUE(testing::wait_until([&] { return answers.size() == 4; }));

    // Once nothing is out, a change is sent as it comes, each on its own.
    set(5, "sink", 0.6f, std::nullopt);
    // The queue drops an idle endpoint's entry before it answers, so once answer 5 is in, call 6
    // can't merge and gets its own send.
    ASSERT_TRUE(testing::wait_until([&] { return answers.size() == 5; }));
    set(6, "sink", 0.7f, std::nullopt);
    ASSERT_TRUE(testing::wait_until([&] { return answers.size() == 6; }));
    lane.join();
    EXPECT_EQ(devices->sends(), (std::vector<Sent>{{"sink", 0.1f, std::nullopt},
                                                   {"mic", std::nullopt, true},
                                                   {"sink", 0.3f, std::nullopt},
                                                   {"mic", std::nullopt, false},
                                                   {"sink", 0.6f, std::nullopt},
                                                   {"sink", 0.7f, std::nullopt}}));
    for (const auto& [n, r] : answers.got) {
        EXPECT_TRUE(r.has_value()) << n;
    }
}

}  // namespace
}  // namespace vantore
