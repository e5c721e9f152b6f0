/*
 * Carries calls from any thread to one engine thread and brings the answers back. Starting creates
 * a channel and a thread that owns its receiving end; each call then queues a job, which runs
 * against the engine session and fills a reply slot. The caller either blocks on that slot or
 * awaits it, in both cases up to a deadline. Status, source sizes and the preview frame skip the
 * queue: they sit in shared state under their own locks and can be read at once. Stopping takes
 * the sending end away and queues a last job that ends the loop.
 */
#include "studio_engine/engine_front.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/threads.h"

namespace vantore {

namespace {

// How often a caller waiting for an answer looks at the time again: the time
// source may be moved by hand, which wakes nobody.
constexpr std::chrono::milliseconds LOOK_AGAIN{50};

Error coded(std::string_view code, std::string message)
{
    return Error::coded(std::string(code), std::move(message));
}

Error not_started()
{
    return coded(ENGINE_NOT_STARTED, "Start the Studio first");
}

Error stopped()
{
    return coded(ENGINE_STOPPED, "The Studio engine stopped");
}

Error no_answer()
{
    return coded(ENGINE_NO_ANSWER, "The Studio engine didn't answer");
}

}  // namespace

std::string_view output_kind_name(OutputKind kind)
{
    switch (kind) {
    case OutputKind::Stream:
        return "Stream";
    case OutputKind::Record:
        return "Record";
    case OutputKind::Link:
        return "Link";
    case OutputKind::Replay:
        return "Replay";
    }
    // Reached only by a value that none of the cases names.
    return "Output";
}

void set_output_flag(EngineStatus& status, OutputKind kind, bool on)
{
    switch (kind) {
    case OutputKind::Stream:
        status.streaming = on;
        // A stream that is off must not leave an old bitrate or a reconnecting mark in the status.
        // Switching it on leaves both as they are, for the caller to fill in.
        if (!on) {
            status.stream_kbps = 0;
            status.reconnecting = false;
        }
        break;
    case OutputKind::Record:
        status.recording = on;
        break;
    case OutputKind::Link:
        status.linking = on;
        break;
    case OutputKind::Replay:
        status.replay = on;
        break;
    }
}

namespace detail {

// The queue between the callers and the engine thread. The mutex guards all the other fields; the
// condition is signalled for a new job and whenever a sender goes, since that may have been the
// last one.
struct RequestChannel {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<EngineJob> jobs;
    // Counts the live RequestSender handles, including the short-lived clones that calls make. At
    // 0 no further job can arrive.
    std::size_t senders = 0;
    // Goes from false to true once and is never reset, so starting again needs a new channel.
    bool receiver_gone = false;
};

// One handle of the sending side; the channel closes when the last one goes.
class RequestSender {
public:
    explicit RequestSender(std::shared_ptr<RequestChannel> channel) : m_channel(std::move(channel))
    {
        std::lock_guard lock(m_channel->mutex);
        ++m_channel->senders;
    }
    RequestSender(const RequestSender&) = delete;
    RequestSender& operator=(const RequestSender&) = delete;
    ~RequestSender()
    {
        {
            std::lock_guard lock(m_channel->mutex);
            --m_channel->senders;
        }
        // Without this wake-up a receiver waiting on an empty queue would notice the closed
        // channel only when its wait ran out.
        m_channel->arrived.notify_all();
    }

    // The new handle is counted while this one still is, so the count can't touch 0 in between.
    std::unique_ptr<RequestSender> clone() const { return std::make_unique<RequestSender>(m_channel); }

    // False when the engine thread's end is gone; the job is then destroyed
    // unrun.
    bool send(EngineJob job) const
    {
        {
            std::lock_guard lock(m_channel->mutex);
            // Checked under the same lock that the receiver's destructor takes to set the flag and
            // empty the queue. A job is therefore either refused here or taken out there, and
            // never stays behind in a queue that nobody reads.
            if (m_channel->receiver_gone) {
                return false;
            }
            m_channel->jobs.push_back(std::move(job));
        }
        m_channel->arrived.notify_one();
        return true;
    }

    std::size_t queued() const
    {
        std::lock_guard lock(m_channel->mutex);
        return m_channel->jobs.size();
    }

    // Whether the engine thread has ended and let go of its end.
    bool receiver_gone() const
    {
        std::lock_guard lock(m_channel->mutex);
        return m_channel->receiver_gone;
    }

    // Gives access to the channel without counting as a sender, so shutdown can watch for the
    // engine thread's end without holding the channel open.
    std::shared_ptr<RequestChannel> channel() const { return m_channel; }

private:
    std::shared_ptr<RequestChannel> m_channel;
};

}  // namespace detail

RequestReceiver::RequestReceiver(std::shared_ptr<detail::RequestChannel> channel) : m_channel(std::move(channel)) {}

RequestReceiver::~RequestReceiver()
{
    // A moved-from receiver has no channel. Its destructor must not report the engine thread gone
    // while the receiver it was moved into is still at work.
    if (m_channel == nullptr) {
        return;
    }
    std::deque<EngineJob> unrun;
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->receiver_gone = true;
        unrun.swap(m_channel->jobs);
    }
    // Destroyed outside the lock: each drops its reply slot unanswered.
}

std::optional<EngineJob> RequestReceiver::next(std::chrono::milliseconds at_most)
{
    std::unique_lock lock(m_channel->mutex);
    // Returns at once when a job is already queued, otherwise on a new job, on the last sender's
    // leaving or after at_most. Jobs left by departed senders are still handed out, which is how
    // the quit job of stop() arrives after its sender has gone.
    m_channel->arrived.wait_for(lock, at_most, [this] { return !m_channel->jobs.empty() || m_channel->senders == 0; });
    if (m_channel->jobs.empty()) {
        // Means either that the time ran out or that the channel is closed; closed() tells which.
        return std::nullopt;
    }
    // Taken out of the queue before it runs, so the lock is free during the job and others can go
    // on queuing.
    EngineJob job = std::move(m_channel->jobs.front());
    m_channel->jobs.pop_front();
    return job;
}

bool RequestReceiver::closed() const
{
    std::lock_guard lock(m_channel->mutex);
    return m_channel->senders == 0 && m_channel->jobs.empty();
}

// Runs the jobs one at a time in the order they were queued. It ends when a job sets quit, leaving
// the jobs behind it to be dropped with the receiver, or when the channel has closed and its queue
// is empty. A wait of 1000 ms that brings nothing just starts the next one.
void run_requests(RequestReceiver& requests, EngineSession& session)
{
    while (!session.quit) {
        auto job = requests.next(std::chrono::milliseconds(1000));
        if (job) {
            (*job)(session);
        } else if (requests.closed()) {
            return;
        }
    }
}

EngineStatus EngineShared::status() const
{
    std::lock_guard lock(m_status_mutex);
    return m_status;
}

void EngineShared::change_status(const std::function<void(EngineStatus&)>& change)
{
    // The change runs with the status lock held, so it must not call status() or change_status()
    // itself. The copy lets the event be built and published after the lock is released, from
    // exactly the state this change left.
    EngineStatus copy;
    {
        std::lock_guard lock(m_status_mutex);
        change(m_status);
        copy = m_status;
    }
    publish_event(events, "engine.status", engine_status_json(copy));
}

std::optional<SourceSize> EngineShared::source_size(const std::string& source) const
{
    std::lock_guard lock(m_sizes_mutex);
    auto it = m_sizes.find(source);
    if (it == m_sizes.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Replaces the whole map: a source absent from the new one has no known size afterwards.
// update_sizes() instead leaves the sources it isn't given alone.
void EngineShared::set_sizes(std::map<std::string, SourceSize> sizes)
{
    std::lock_guard lock(m_sizes_mutex);
    m_sizes = std::move(sizes);
}

void EngineShared::update_sizes(const std::map<std::string, SourceSize>& sizes)
{
    std::lock_guard lock(m_sizes_mutex);
    for (const auto& [source, size] : sizes) {
        m_sizes[source] = size;
    }
}

void EngineShared::remove_size(const std::string& source)
{
    std::lock_guard lock(m_sizes_mutex);
    // Erasing a source that has no entry does nothing.
    m_sizes.erase(source);
}

JpegFrame EngineShared::preview_frame() const
{
    std::lock_guard lock(m_preview_mutex);
    return m_preview;
}

void EngineShared::set_preview_frame(JpegFrame frame)
{
    std::lock_guard lock(m_preview_mutex);
    m_preview = std::move(frame);
}

namespace {

// Where one answer is handed from the engine thread to the waiting caller.
template <typename T>
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable ready;
    // With no answer and dropped still false, the job is waiting or running. The sender's
    // destructor sets dropped only if there is no answer, so the two don't occur together.
    std::optional<Result<T>> answer;
    bool dropped = false;
};

// The engine thread's hold on a reply slot: answering fills it; going away
// unanswered (the job destroyed unrun) tells the caller at once.
template <typename T>
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : m_slot(std::move(slot)) {}
    // A copy going away would mark the slot dropped while the real answer was still to come, so
    // the job holds one sender through a shared pointer.
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender()
    {
        {
            std::lock_guard lock(m_slot->mutex);
            // The destructor also runs after a normal answer, when the finished job is destroyed;
            // there is then nothing to report.
            if (m_slot->answer) {
                return;
            }
            m_slot->dropped = true;
        }
        m_slot->ready.notify_all();
    }

    void answer(Result<T> value)
    {
        {
            std::lock_guard lock(m_slot->mutex);
            m_slot->answer = std::move(value);
        }
        // Signalled after the lock is released, so the woken caller doesn't run straight into it.
        m_slot->ready.notify_all();
    }

private:
    std::shared_ptr<ReplySlot<T>> m_slot;
};

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Rung once when the answer is in, or when the job went unanswered.
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Where one answer is handed from the engine thread to a waiting task. The
// bell is made by the task once it waits, rung under the lock and let go of
// by the task when its wait ends, so it is only ever destroyed by that task,
// on its own executor, never by the engine thread after the task's
// io_context is gone. The ring is posted to the task's executor.
struct AsyncReplySlot {
    std::mutex mutex;
    std::optional<Result<void>> answer;
    bool dropped = false;
    std::shared_ptr<Bell> bell;

    void ring()  // with the lock held
    {
        // No bell means the task isn't waiting: it either hasn't begun, and will look at the slot
        // before it does, or has already finished.
        if (bell) {
            // The bell has room for one ring, so one that comes before the task starts receiving
            // is kept. If that room is taken the send fails, which does no harm because one ring
            // is enough.
            bell->try_send(boost::system::error_code());
        }
    }
};

// The engine thread's hold on an async reply slot, as ReplySender.
class AsyncReplySender {
public:
    explicit AsyncReplySender(std::shared_ptr<AsyncReplySlot> slot) : m_slot(std::move(slot)) {}
    AsyncReplySender(const AsyncReplySender&) = delete;
    AsyncReplySender& operator=(const AsyncReplySender&) = delete;
    ~AsyncReplySender()
    {
        std::lock_guard lock(m_slot->mutex);
        if (m_slot->answer) {
            return;
        }
        m_slot->dropped = true;
        // Done while the lock is held, because the waiting task takes the same lock to let go of
        // the bell and could otherwise reset it in the middle of the ring.
        m_slot->ring();
    }

    void answer(Result<void> value)
    {
        std::lock_guard lock(m_slot->mutex);
        m_slot->answer = std::move(value);
        m_slot->ring();
    }

private:
    std::shared_ptr<AsyncReplySlot> m_slot;
};

// The deadline is fixed when the job is queued, not when the answer is awaited, so time spent
// before awaiting counts against the limit.
class QueuedReply final : public EngineReply {
public:
    QueuedReply(std::shared_ptr<AsyncReplySlot> slot, std::shared_ptr<TimerSource> timers,
                TimerSource::time_point deadline)
        : m_slot(std::move(slot)), m_timers(std::move(timers)), m_deadline(deadline)
    {}

    asio::awaitable<Result<void>> answer() override
    {
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<Bell> bell;
        {
            std::lock_guard lock(m_slot->mutex);
            if (m_slot->answer) {
                // The answer is moved out of the slot, so one reply is good for one await.
                co_return std::move(*m_slot->answer);
            }
            if (m_slot->dropped) {
                co_return fail(no_answer());
            }
            // Made under the same lock as the two checks above. An answer that comes earlier is
            // seen by them, and one that comes later finds the bell, so no ring is missed.
            m_slot->bell = std::make_shared<Bell>(executor, 1);
            bell = m_slot->bell;
        }
        // However the wait ends, even by this frame being destroyed with its
        // io_context, the slot lets go of the bell first: the last hold on it
        // is this frame's.
        struct LetGo {
            AsyncReplySlot& slot;
            ~LetGo()
            {
                std::lock_guard lock(slot.mutex);
                slot.bell.reset();
            }
        };
        {
            LetGo let_go{*m_slot};
            // The wait below ends with whichever of the two finishes first and cancels the other.
            // Which one it was doesn't matter, since the slot is read again afterwards.
            auto rung = bell->async_receive(asio::use_awaitable);
            auto expiry = m_timers->wait_until(m_deadline);
            (void)co_await (std::move(rung) || std::move(expiry));
        }
        std::lock_guard lock(m_slot->mutex);
        // Looked at again whatever ended the wait, so an answer that arrives just as the time runs
        // out still counts. A dropped job and an expired deadline both end as no answer.
        if (m_slot->answer) {
            co_return std::move(*m_slot->answer);
        }
        co_return fail(no_answer());
    }

private:
    std::shared_ptr<AsyncReplySlot> m_slot;
    std::shared_ptr<TimerSource> m_timers;
    TimerSource::time_point m_deadline;
};

}  // namespace

EngineFront::EngineFront(std::shared_ptr<EngineShared> shared, EngineThreadBody body, EngineFrontOptions options)
    : m_shared(std::move(shared)), m_body(std::move(body)), m_options(std::move(options))
{
    VANTORE_ASSERT(m_shared != nullptr, "the engine needs its shared state");
    VANTORE_ASSERT(m_options.timers != nullptr, "the engine needs a time source");
}

// Defined here because the sender's type is complete only in this source file. Destroying the
// sender also closes the channel once no clone is left, which lets run_requests() return after the
// queued jobs.
EngineFront::~EngineFront() = default;

// Blocks the calling thread until the answer, the dropping of the job or the deadline. It must not
// be called from a job on the engine thread: that thread would be waiting for itself until the
// time ran out.
template <typename T>
Result<T> EngineFront::request(std::function<Result<T>(EngineSession&)> work)
{
    std::unique_ptr<detail::RequestSender> sender;
    {
        std::lock_guard lock(m_requests_mutex);
        if (m_sender == nullptr) {
            return fail(not_started());
        }
        // The lock covers only the cloning, so a slow request holds up neither stop() nor other
        // callers. The clone keeps the channel open until the job is queued, even if stop() takes
        // the original meanwhile.
        sender = m_sender->clone();
    }
    auto slot = std::make_shared<ReplySlot<T>>();
    auto reply = std::make_shared<ReplySender<T>>(slot);
    auto deadline = m_options.timers->now() + m_options.reply_limit;
    EngineJob job = [reply, work = std::move(work)](EngineSession& session) { reply->answer(work(session)); };
    // Leaves the job as the only holder of the reply sender. Otherwise a job destroyed unrun would
    // not mark the slot dropped, and this caller would wait out the whole limit.
    reply.reset();
    if (!sender->send(std::move(job))) {
        return fail(stopped());
    }
    // Let go before waiting, so that a caller waiting for its answer doesn't keep the channel open
    // after stop().
    sender.reset();

    std::unique_lock lock(slot->mutex);
    while (!slot->answer && !slot->dropped) {
        auto now = m_options.timers->now();
        if (now >= deadline) {
            return fail(no_answer());
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast rounds down, so with 0.4 ms left it gives 0 and the loop would spin; the added
        // millisecond makes that a wait of 1 ms. With 20 ms left it waits at most 21, with 3000 at
        // most 50.
        slot->ready.wait_for(lock, std::min(left + std::chrono::milliseconds(1), LOOK_AGAIN));
    }
    if (!slot->answer) {
        return fail(no_answer());
    }
    return std::move(*slot->answer);
}

// Queues like request() but returns without waiting. A refusal, not started or stopped, comes back
// right here; the outcome of the work comes from awaiting the reply.
Result<std::shared_ptr<EngineReply>> EngineFront::send(std::function<Result<void>(EngineSession&)> work)
{
    std::unique_ptr<detail::RequestSender> sender;
    {
        std::lock_guard lock(m_requests_mutex);
        if (m_sender == nullptr) {
            return fail(not_started());
        }
        sender = m_sender->clone();
    }
    auto slot = std::make_shared<AsyncReplySlot>();
    auto reply = std::make_shared<AsyncReplySender>(slot);
    auto deadline = m_options.timers->now() + m_options.reply_limit;
    EngineJob job = [reply, work = std::move(work)](EngineSession& session) { reply->answer(work(session)); };
    reply.reset();
    if (!sender->send(std::move(job))) {
        return fail(stopped());
    }
    return std::shared_ptr<EngineReply>(std::make_shared<QueuedReply>(std::move(slot), m_options.timers, deadline));
}

Result<void> EngineFront::start(Collection collection)
{
    std::unique_ptr<RequestReceiver> receiver;
    {
        std::lock_guard lock(m_requests_mutex);
        // Started, unless the engine thread ended after a failed start-up:
        // starting again is how the user tries again.
        if (m_sender != nullptr && !m_sender->receiver_gone()) {
            // A start while the engine thread holds its receiver changes nothing, and the
            // collection passed in is not applied.
            return ok();
        }
        // A fresh channel, because the old one stays marked as gone. The sender is in place before
        // the thread is, so requests made during start-up queue up.
        auto channel = std::make_shared<detail::RequestChannel>();
        m_sender = std::make_unique<detail::RequestSender>(channel);
        receiver = std::make_unique<RequestReceiver>(std::move(channel));
    }
    // Set before the thread is launched, so it can't overwrite a state that the thread reports.
    m_shared->change_status([](EngineStatus& s) {
        s.state = "starting";
        s.detail = "Getting the engine ready";
    });
    // The thread owns the receiver; nobody joins it.
    auto started = start_named_thread(
        "obs-engine",
        [shared = m_shared, body = m_body, receiver = std::shared_ptr<RequestReceiver>(std::move(receiver)),
         collection = std::move(collection)]() mutable { body(shared, std::move(*receiver), std::move(collection)); });
    if (!started) {
        return fail("Couldn't start the Studio engine's thread.");
    }
    return ok();
}

void EngineFront::stop()
{
    std::unique_ptr<detail::RequestSender> sender;
    {
        std::lock_guard lock(m_requests_mutex);
        // With the sender taken out, later calls are told to start the Studio first, and a second
        // stop() finds nothing to do.
        sender = std::move(m_sender);
    }
    if (sender != nullptr) {
        // Goes in behind the jobs already queued, so those run first. Nothing is waited for here,
        // and a failed send only means that the engine thread has already ended.
        sender->send([](EngineSession& session) { session.quit = true; });
    }
}

Result<void> EngineFront::apply_collection(Collection collection, bool rebuild)
{
    // The job owns what it uses. The caller may give up at the deadline and return while the job
    // is still queued, so a reference to its arguments could dangle.
    return request<void>([collection = std::move(collection), rebuild](EngineSession& session) {
        return session.apply_collection(collection, rebuild);
    });
}

Result<void> EngineFront::switch_scene(Collection collection, std::string scene)
{
    return request<void>([collection = std::move(collection), scene = std::move(scene)](EngineSession& session) {
        return session.switch_scene(collection, scene);
    });
}

Result<std::shared_ptr<EngineReply>> EngineFront::send_collection(Collection collection, bool rebuild,
                                                                  std::optional<std::string> cut_to)
{
    return send([collection = std::move(collection), rebuild,
                 cut_to = std::move(cut_to)](EngineSession& session) -> Result<void> {
        // Both steps are in one job, so no other request can come between them. If applying fails,
        // the error is returned and the scene isn't switched.
        TRY(session.apply_collection(collection, rebuild));
        if (cut_to) {
            TRY(session.switch_scene(collection, *cut_to));
        }
        return ok();
    });
}

Result<std::vector<Choice>> EngineFront::source_choices(SourceKind kind)
{
    std::string property;
    switch (kind) {
    case SourceKind::Display:
        property = "monitor_id";
        break;
    case SourceKind::Window:
    case SourceKind::Game:
        property = "window";
        break;
    case SourceKind::Camera:
        property = "video_device_id";
        break;
    default:
        // The other kinds have no list to choose from. They get an empty one without asking the
        // engine, so this succeeds even before the start.
        return std::vector<Choice>{};
    }
    return request<std::vector<Choice>>([kind, property = std::move(property)](EngineSession& session) {
        return session.source_choices(kind, property);
    });
}

Result<std::vector<Choice>> EngineFront::audio_devices(bool outputs)
{
    return request<std::vector<Choice>>([outputs](EngineSession& session) { return session.audio_devices(outputs); });
}

// Reads the shared state directly, so it neither waits for the engine thread nor needs it to be
// running.
std::optional<SourceSize> EngineFront::source_size(std::string_view source) const
{
    return m_shared->source_size(std::string(source));
}

JpegFrame EngineFront::preview_frame() const
{
    return m_shared->preview_frame();
}

void EngineFront::set_preview(bool on)
{
    // Stored before the sender is looked up, so the new value is already there for whoever reads
    // the switch next, the job below included.
    m_shared->preview_on.store(on);
    std::unique_ptr<detail::RequestSender> sender;
    {
        std::lock_guard lock(m_requests_mutex);
        if (m_sender == nullptr) {
            // The engine attaches the preview when it gets ready.
            return;
        }
        sender = m_sender->clone();
    }
    // Not waited for. The job follows the switch as it stands when it runs,
    // so quick changes end where the last one left the switch.
    std::weak_ptr<EngineShared> weak = m_shared;
    // The weak pointer keeps a job still in the queue from prolonging the life of the shared
    // state; once that is gone, the job does nothing.
    sender->send([weak](EngineSession& session) {
        if (auto shared = weak.lock()) {
            session.show_preview(shared->preview_on.load());
        }
    });
}

Result<void> EngineFront::start_stream(std::string server, std::string key, std::uint32_t kbps)
{
    return request<void>([server = std::move(server), key = std::move(key), kbps](EngineSession& session) {
        return session.start_stream(server, key, kbps);
    });
}

// The result is discarded, but the call still waits for the engine's answer up to the reply limit.
// Without a started engine it returns at once. The other stop calls for single outputs work the
// same way.
void EngineFront::stop_stream()
{
    (void)request<void>([](EngineSession& session) { return session.stop_stream(); });
}

Result<void> EngineFront::start_recording(std::string path)
{
    return request<void>([path = std::move(path)](EngineSession& session) { return session.start_recording(path); });
}

void EngineFront::stop_recording()
{
    (void)request<void>([](EngineSession& session) { return session.stop_recording(); });
}

Result<void> EngineFront::start_link(std::string url)
{
    return request<void>([url = std::move(url)](EngineSession& session) { return session.start_link(url); });
}

void EngineFront::stop_link()
{
    (void)request<void>([](EngineSession& session) { return session.stop_link(); });
}

Result<void> EngineFront::start_replay(std::uint32_t seconds, std::string folder)
{
    return request<void>([seconds, folder = std::move(folder)](EngineSession& session) {
        return session.start_replay(seconds, folder);
    });
}

void EngineFront::stop_replay()
{
    (void)request<void>([](EngineSession& session) { return session.stop_replay(); });
}

// Asks for a save and then polls until the last file's path changes, since the answer to the save
// request doesn't carry the path. It blocks the caller, and an error from any of the requests ends
// it early.
Result<std::string> EngineFront::save_replay()
{
    auto last_path = [this] {
        return request<std::string>([](EngineSession& session) { return session.last_replay_path(); });
    };
    // Read before the save is asked for: if it is "a.mkv", the polling goes on while the engine
    // reports "a.mkv" and ends at "b.mkv". Read afterwards, it could already be the new path, and
    // the wait would run to its limit.
    TRY_ASSIGN(std::string old_path, last_path());
    TRY(request<void>([](EngineSession& session) { return session.save_replay(); }));
    auto& timers = *m_options.timers;
    auto asked = timers.now();
    while (true) {
        if (timers.now() - asked >= m_options.replay_save_limit) {
            return fail(coded(ENGINE_REPLAY_NOT_SAVED, "The replay didn't finish saving"));
        }
        auto wake = timers.now() + m_options.replay_poll;
        // A sleep may end before the wake time, so it is repeated until the clock has really
        // reached it.
        while (timers.now() < wake) {
            timers.sleep_until(wake, LOOK_AGAIN);
        }
        TRY_ASSIGN(std::string path, last_path());
        // Empty means that there is no saved file to report yet, so it isn't taken for a result.
        if (!path.empty() && path != old_path) {
            return path;
        }
    }
}

EngineStatus EngineFront::status() const
{
    return m_shared->status();
}

bool EngineFront::streaming_or_recording() const
{
    // Both flags come from one copy and so belong to the same moment.
    auto s = m_shared->status();
    return s.streaming || s.recording;
}

void EngineFront::shutdown()
{
    std::shared_ptr<detail::RequestChannel> channel;
    {
        std::lock_guard lock(m_requests_mutex);
        if (m_sender != nullptr) {
            // Fetched before stop(), which takes the sender away. If stop() was called earlier
            // there is no channel to watch, and shutdown returns without waiting.
            channel = m_sender->channel();
        }
    }
    stop();
    if (channel == nullptr) {
        return;
    }
    auto gone = [&channel] {
        std::lock_guard lock(channel->mutex);
        return channel->receiver_gone;
    };
    auto& timers = *m_options.timers;
    auto deadline = timers.now() + m_options.shutdown_limit;
    // Ends once the receiver is destroyed, which marks the channel as gone, or at the limit.
    // Reaching the limit isn't reported: the thread is then simply left running.
    while (!gone() && timers.now() < deadline) {
        timers.sleep_until(deadline, LOOK_AGAIN);
    }
}

std::size_t EngineFront::queued() const
{
    std::lock_guard lock(m_requests_mutex);
    // A job that is already running has left the queue and isn't counted. Zero also stands for an
    // engine that isn't started.
    return m_sender != nullptr ? m_sender->queued() : 0;
}

}  // namespace vantore
