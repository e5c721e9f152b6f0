// The sound server on Linux: libpulse, which speaks to PulseAudio and to
// PipeWire's pulse server alike. One context on a threaded main loop; every
// libpulse call happens under the loop's lock, and callers wait for answers
// on a condition variable of their own, so each wait has a limit.

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/text.h"
#include "platform/sound_server.h"
#include "platform/sound_server_pulse.h"

namespace vantore {

namespace {

using Clock = std::chrono::steady_clock;

// Peak values older than this read as silence: a suspended device sends none.
constexpr auto PEAK_STALE = std::chrono::milliseconds(500);
// Spacing of the loop thread's looks at the last peaks() call. With a METER_LINGER of 2000 ms,
// meters close between about 2.0 and 2.5 s after that call.
constexpr auto METER_CHECK = std::chrono::milliseconds(500);
// Longer names are no endpoint's; they are refused before the server sees them.
constexpr std::size_t NAME_LIMIT = 512;

constexpr const char* NO_SERVER_TEXT = "No sound server found.";
constexpr const char* NO_DEVICE_TEXT = "That device isn't available any more.";
constexpr const char* NO_ANSWER_TEXT = "The sound server didn't answer in time.";
// Goes out under the code NO_SERVER, like NO_SERVER_TEXT, but for a connection that broke while a
// call was waiting for its answer.
constexpr const char* WENT_AWAY_TEXT = "The sound server went away.";

// A template because libpulse describes the ports of sinks and of sources with two separate struct
// types, which both have `available`. Values other than yes and no read as Unknown.
template <typename PortInfo>
PortState port_state(const PortInfo* active)
{
    if (active == nullptr) {
        return PortState::NoPorts;
    }
    switch (active->available) {
    case PA_PORT_AVAILABLE_YES:
        return PortState::Available;
    case PA_PORT_AVAILABLE_NO:
        return PortState::NotAvailable;
    default:
        return PortState::Unknown;
    }
}

// Building a std::string from a null pointer is undefined, so null becomes empty here, before
// libpulse's strings are copied.
std::string text_or_empty(const char* s)
{
    return s != nullptr ? std::string(s) : std::string();
}

// Refuses empty names, names over NAME_LIMIT bytes (512 passes, 513 doesn't) and names with
// control bytes. The cast matters for UTF-8: where char is signed, the byte 0xC3 is -61 and would
// count as below 0x20 without it.
bool plausible_name(const std::string& name)
{
    if (name.empty() || name.size() > NAME_LIMIT) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Holds the main loop's lock for a scope, on threads other than the loop's own. Callbacks on the
// loop thread already run with the lock held and must not take it again.
struct PaLock {
    explicit PaLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~PaLock() { pa_threaded_mainloop_unlock(m_loop); }
    PaLock(const PaLock&) = delete;
    PaLock& operator=(const PaLock&) = delete;
    pa_threaded_mainloop* m_loop;
};

class PulseSoundServer;

// What a waiting caller shares with the callbacks of its operations. Lives
// on the caller's stack; its operations are cancelled before it goes.
struct Pending {
    // The callbacks are static functions that get only a pointer to this struct; this is their way
    // back to the server's mutex and to answered().
    PulseSoundServer* self = nullptr;
    // Operations that haven't answered yet. A list counts as one, however many entries it brings.
    int outstanding = 0;
    int error = 0;  // the first failure's libpulse error code
};

struct ListPending : Pending {
    SoundListing listing;
};

// Result of looking one name up among the sinks and the sources at once. `index` and `volume`
// belong to the sink when `found_sink` is set, otherwise to the source, in whichever order the
// answers arrive.
struct LookupPending : Pending {
    bool sink_missing = false;
    bool source_missing = false;
    bool found_sink = false;
    bool found_source = false;
    bool source_is_monitor = false;
    uint32_t index = PA_INVALID_INDEX;
    pa_cvolume volume{};
};

// One level meter. Its address is the user data of its stream's callbacks, so an open meter must
// not move in memory: m_meters holds pointers. The entries of m_sync_wanted are plain descriptions
// with no stream.
struct Meter {
    PulseSoundServer* self = nullptr;
    std::string name;  // the endpoint it measures
    bool output = false;
    std::string source;  // what it records from
    // Place in the result of peaks(), given anew by each apply_meters().
    int order = 0;
    pa_stream* stream = nullptr;
};

struct PeakValue {
    // Already capped to 0..1 by on_meter_read().
    float peak = 0.0f;
    Clock::time_point at;
};

// Two sides meet here. Callers' threads start operations under the loop lock, let go of it and
// sleep on m_wait_cv; the loop thread runs the callbacks, which fill the caller's Pending struct
// and wake it. The same loop thread keeps the connection up, compares news from the server with
// what it knew to decide about `m_changed`, and opens and closes the meters. peaks() stays apart
// from both: it reads values the meters left under m_peak_mutex.
class PulseSoundServer final : public SoundServer {
public:
    PulseSoundServer(std::string address, std::function<void()> changed)
        : m_address(std::move(address)), m_changed(std::move(changed))
    {
        m_loop = pa_threaded_mainloop_new();
        VANTORE_ASSERT(m_loop != nullptr, "libpulse main loop");
        m_api = pa_threaded_mainloop_get_api(m_loop);
        // Non-blocking on both ends: neither the write in peaks() nor the read in on_kick() may
        // hold up its thread.
        m_kick_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        VANTORE_ASSERT(m_kick_fd >= 0, "eventfd for the level meters");
        pa_threaded_mainloop_set_name(m_loop, "sound-server");
        {
            // The loop thread doesn't run yet, so connecting is only prepared here and its
            // callbacks come after the start below. By then the members they use are set.
            PaLock lock(m_loop);
            m_kick_event = m_api->io_new(m_api, m_kick_fd, PA_IO_EVENT_INPUT, &PulseSoundServer::on_kick, this);
            connect_now();
        }
        int started = pa_threaded_mainloop_start(m_loop);
        VANTORE_ASSERT(started == 0, "libpulse main loop thread");
    }

    // Releases what hangs on the loop while the loop still exists, then the loop, then the
    // descriptor that its kick event watched. The last reference must not be dropped from inside
    // `m_changed`: that runs on the loop thread, which can't stop and join itself.
    ~PulseSoundServer() override
    {
        {
            PaLock lock(m_loop);
            // From here on schedule_retry(), on_retry() and on_kick() start nothing new.
            m_closing = true;
            if (m_retry_event != nullptr) {
                m_api->time_free(m_retry_event);
                m_retry_event = nullptr;
            }
            stop_metering();
            if (m_kick_event != nullptr) {
                m_api->io_free(m_kick_event);
                m_kick_event = nullptr;
            }
            drop_context();
        }
        // Has to come after the lock is released: stopping waits for the loop thread to end, and
        // that thread needs the lock to get there.
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
        close(m_kick_fd);
    }

    // Reads an atomic, so it never waits for the loop lock and may be called from `m_changed`.
    bool connected() const override { return m_ready.load(); }

    Result<SoundListing> list() override
    {
        // One deadline covers both waits. If connecting takes 1.5 s, 0.5 s is left for the
        // answers.
        auto deadline = Clock::now() + CALL_LIMIT;
        TRY(wait_for_connection(deadline));
        ListPending pending;
        pending.self = this;
        // Three questions go out together and run() returns when the third has answered. A failure
        // of one fails the whole listing, so callers never get a partial one.
        TRY(run(pending, deadline, [&](pa_context* c, std::vector<pa_operation*>& ops) {
            ops.push_back(pa_context_get_server_info(c, &PulseSoundServer::on_list_server, &pending));
            ops.push_back(pa_context_get_sink_info_list(c, &PulseSoundServer::on_list_sink, &pending));
            ops.push_back(pa_context_get_source_info_list(c, &PulseSoundServer::on_list_source, &pending));
        }));
        // Moved without m_wait_mutex: run() has finished with the operations, so no callback
        // writes to `pending` any more.
        return std::move(pending.listing);
    }

    Result<void> set_volume(const std::string& name, double volume) override
    {
        // Above 1 is 1 and below 0 is 0, infinities included; NaN says nothing.
        if (std::isnan(volume)) {
            return fail("That volume isn't a number.");
        }
        // PA_VOLUME_NORM is 65536, so 0.5 becomes 32768 and 1.0 becomes 65536. The clamp comes
        // before lround(), whose result is unspecified for values out of its range.
        auto level = static_cast<pa_volume_t>(std::lround(std::clamp(volume, 0.0, 1.0) * PA_VOLUME_NORM));
        return change(name, [level](pa_context* c, const LookupPending& found, Pending* p) {
            pa_cvolume cv = found.volume;
            // With no channels there is no balance to keep and nothing to scale, so a one-channel
            // volume is made instead.
            if (cv.channels == 0) {
                pa_cvolume_set(&cv, 1, level);
            } else {
                // Keeps the ratio between the channels. Left 65536 and right 32768, scaled to
                // 32768, give 32768 and 16384.
                pa_cvolume_scale(&cv, level);
            }
            // Uses the index from the lookup, so the change reaches the very endpoint whose
            // channel volumes were read. A name found among both sinks and sources means the sink.
            return found.found_sink
                       ? pa_context_set_sink_volume_by_index(c, found.index, &cv, &PulseSoundServer::on_success, p)
                       : pa_context_set_source_volume_by_index(c, found.index, &cv, &PulseSoundServer::on_success, p);
        });
    }

    // Sets the state given and doesn't toggle, so repeating a call is harmless. The volume stays
    // as it was.
    Result<void> set_mute(const std::string& name, bool muted) override
    {
        int flag = muted ? 1 : 0;
        return change(name, [flag](pa_context* c, const LookupPending& found, Pending* p) {
            return found.found_sink
                       ? pa_context_set_sink_mute_by_index(c, found.index, flag, &PulseSoundServer::on_success, p)
                       : pa_context_set_source_mute_by_index(c, found.index, flag, &PulseSoundServer::on_success, p);
        });
    }

    std::vector<SoundPeak> peaks() override
    {
        auto now = Clock::now();
        // Stored before the kick: on_meter_check() compares against this time, and with an old one
        // the meters just opened would close at the first check.
        m_last_peaks_call.store(now.time_since_epoch().count());
        // While metering runs, no system call is needed. Several calls before the loop thread
        // reacts just add to the eventfd's counter, which a single read empties.
        if (!m_metering_flag.load()) {
            std::uint64_t one = 1;
            // Wakes the loop thread, which opens the meters; never blocks.
            [[maybe_unused]] auto written = write(m_kick_fd, &one, sizeof one);
        }
        // Not the loop lock, which a callback may hold for longer. Until the first meters are open
        // the result is empty.
        std::lock_guard lock(m_peak_mutex);
        std::vector<SoundPeak> out;
        out.reserve(m_peak_order.size());
        for (const auto& [order, key] : m_peak_order) {
            auto it = m_peak_values.find(key);
            float peak = 0.0f;
            // An open meter without a fresh value is still listed, with peak 0, so that a silent
            // endpoint doesn't vanish from the result.
            if (it != m_peak_values.end() && now - it->second.at < PEAK_STALE) {
                peak = it->second.peak;
            }
            out.push_back(SoundPeak{key.second, key.first, peak});
        }
        return out;
    }

    // Unlike peaks() this takes the loop lock, so it can wait for a running callback and must not
    // be called from `m_changed`.
    std::size_t open_meters() const override
    {
        PaLock lock(m_loop);
        return m_meters.size();
    }

private:
    // Decides what a new call does: wait while Connecting, go ahead when Ready, fail at once when
    // Down. Each retry passes through Connecting again, so calls made during one wait for its
    // outcome.
    enum class Link { Connecting, Ready, Down };
    using PeakKey = std::pair<bool, std::string>;  // (output, name)

    // ---- connection (loop lock held) ----

    void connect_now()
    {
        m_ctx = pa_context_new(m_api, "VANTORE");
        if (m_ctx == nullptr) {
            set_link(Link::Down, false);
            // m_ctx stays null here, which is what on_retry() needs to see before it tries again.
            schedule_retry();
            return;
        }
        set_link(Link::Connecting, false);
        pa_context_set_state_callback(m_ctx, &PulseSoundServer::on_state, this);
        // pa_context_connect() can report a failure through on_state() before it returns, and
        // lose_connection() then clears m_ctx. Comparing with this copy keeps the same failure
        // from being handled twice.
        pa_context* ctx = m_ctx;
        // A null server name makes libpulse do its usual lookup.
        const char* server = m_address.empty() ? nullptr : m_address.c_str();
        if (pa_context_connect(ctx, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && m_ctx == ctx) {
            lose_connection();
        }
    }

    // Lets go of the context without any notice. Safe to call with none, as the destructor may do
    // between two retries.
    void drop_context()
    {
        if (m_ctx == nullptr) {
            return;
        }
        // Must come before the disconnect, which changes the context's state and would otherwise
        // call on_state() in the middle of the cleanup.
        pa_context_set_state_callback(m_ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_ctx, nullptr, nullptr);
        pa_context_disconnect(m_ctx);
        pa_context_unref(m_ctx);
        m_ctx = nullptr;
    }

    // The one way from a failed attempt or a broken connection to Down. It forgets what was
    // learned from the old server, wakes waiting callers and plans a retry. m_metering keeps its
    // value, so on_ready() opens the meters again if they are still wanted.
    void lose_connection()
    {
        if (m_ctx == nullptr) {
            return;
        }
        bool was_ready = m_ready.load();
        bool metering = m_metering;
        // Before the context goes, since the streams belong to it.
        close_meters();
        drop_context();
        // The answers of a running sync went with the context. Left true, this would make
        // sync_meters() wait for them forever after reconnecting.
        m_sync_busy = false;
        // Indexes are the old connection's and may mean other devices on a restarted server.
        m_known.clear();
        m_have_defaults = false;
        m_ready = false;
        // Marks the loss, so that callers inside run() stop waiting for answers that can't come
        // any more.
        set_link(Link::Down, true);
        m_metering = metering;
        m_first_attempt = false;
        // Failed attempts in a row stay quiet; only the end of a working connection is news.
        if (was_ready && !m_closing) {
            m_changed();
        }
        schedule_retry();
    }

    // Arms one timer and doubles the delay for the next time: 1, 2, 4, 8 and 16 s, then 30 s each,
    // because 32 would pass LAST_RETRY. on_ready() sets it back to 1 s.
    void schedule_retry()
    {
        if (m_closing || m_retry_event != nullptr) {
            return;
        }
        timeval tv{};
        // The main loop's timers take a wall-clock time to fire at, not a span, so the delay is
        // added to the present time.
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, static_cast<pa_usec_t>(m_retry.count()) * PA_USEC_PER_MSEC);
        m_retry_event = m_api->time_new(m_api, &tv, &PulseSoundServer::on_retry, this);
        m_retry = std::min(m_retry * 2, std::chrono::milliseconds(LAST_RETRY));
    }

    void on_ready()
    {
        m_retry = FIRST_RETRY;
        // Subscribing comes before asking for the present state. The other way round, a change
        // between the two would go unnoticed.
        pa_context_set_subscribe_callback(m_ctx, &PulseSoundServer::on_event, this);
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
        // Dropping the reference doesn't cancel the operation; libpulse keeps it until it has
        // answered.
        unref(pa_context_subscribe(m_ctx, mask, nullptr, nullptr));
        unref(pa_context_get_sink_info_list(m_ctx, &PulseSoundServer::on_known_sink, this));
        unref(pa_context_get_source_info_list(m_ctx, &PulseSoundServer::on_known_source, this));
        unref(pa_context_get_server_info(m_ctx, &PulseSoundServer::on_known_server, this));
        // Set before sync_meters() below, which does nothing while this is false.
        m_ready = true;
        set_link(Link::Ready, false);
        // A first attempt that succeeds is no change to anyone. A success after a failed attempt
        // or a loss is, and gets one notice.
        bool announce = !m_first_attempt;
        m_first_attempt = false;
        if (m_metering) {
            sync_meters();
        }
        if (announce) {
            m_changed();
        }
    }

    // Publishes the link state to waiting callers. `lost` also raises m_generation, because the
    // state alone can mislead: if the connection breaks and returns before a caller wakes, the
    // link reads Ready again, but the caller's operations are gone.
    void set_link(Link link, bool lost)
    {
        {
            std::lock_guard lock(m_wait_mutex);
            m_link = link;
            if (lost) {
                ++m_generation;
            }
        }
        m_wait_cv.notify_all();
    }

    // Null means libpulse refused the operation; there is nothing to release then.
    static void unref(pa_operation* op)
    {
        if (op != nullptr) {
            pa_operation_unref(op);
        }
    }

    // ---- callers' waits (loop lock not held) ----

    Result<void> wait_for_connection(Clock::time_point deadline)
    {
        std::unique_lock lock(m_wait_mutex);
        // The predicate is checked first, so with the link Ready or Down this returns without
        // sleeping.
        m_wait_cv.wait_until(lock, deadline, [&] { return m_link != Link::Connecting; });
        if (m_link == Link::Ready) {
            return ok();
        }
        if (m_link == Link::Down) {
            return fail(Error::coded(NO_SERVER, NO_SERVER_TEXT));
        }
        return fail(Error::coded(NO_ANSWER, NO_ANSWER_TEXT, "still connecting"));
    }

    // Starts the operations that `start` adds, waits until each has answered,
    // the connection is lost or the deadline passes, then cancels what is
    // left. The callbacks count `outstanding` down under m_wait_mutex.
    template <typename P, typename Start>
    Result<void> run(P& pending, Clock::time_point deadline, Start start)
    {
        // On the loop thread the wait would block the very callbacks it waits for. This is why
        // `m_changed` must not call list(), set_volume() or set_mute().
        VANTORE_ASSERT(!pa_threaded_mainloop_in_thread(m_loop), "sound server calls never run on its own thread");
        std::vector<pa_operation*> ops;
        std::uint64_t generation = 0;
        {
            PaLock lock(m_loop);
            // Checked again although the caller has waited for Ready: the connection may have
            // broken before the lock was taken.
            if (m_ctx == nullptr || pa_context_get_state(m_ctx) != PA_CONTEXT_READY) {
                return fail(Error::coded(NO_SERVER, NO_SERVER_TEXT));
            }
            {
                std::lock_guard wait_lock(m_wait_mutex);
                // Read under the loop lock, so it belongs to the context used below; a loss is
                // handled under that lock too and can't slip in between.
                generation = m_generation;
            }
            start(m_ctx, ops);
            // One refused operation fails the call. The others are cancelled before returning, as
            // their callbacks point into the caller's `pending`.
            bool refused = std::any_of(ops.begin(), ops.end(), [](pa_operation* op) { return op == nullptr; });
            if (refused) {
                int code = pa_context_errno(m_ctx);
                finish(ops);
                return fail(Error::coded(FAILED, pa_strerror(code)));
            }
            std::lock_guard wait_lock(m_wait_mutex);
            // Setting this after the start is in time: callbacks need the loop lock, which is
            // still held, so none can have counted down yet.
            pending.outstanding = static_cast<int>(ops.size());
        }
        bool answered = false;
        bool lost = false;
        {
            std::unique_lock lock(m_wait_mutex);
            // Waits with the loop lock released, or no answer could be delivered. Comparing
            // generations ends the wait on a loss.
            m_wait_cv.wait_until(lock, deadline,
                                 [&] { return pending.outstanding == 0 || m_generation != generation; });
            // Both are noted under the mutex, and answers win: if the last one arrived just before
            // the connection broke, the call still succeeds.
            answered = pending.outstanding == 0;
            lost = m_generation != generation;
        }
        {
            PaLock lock(m_loop);
            // Taking the loop lock waits out a callback in progress, and cancelling prevents later
            // ones. Only then may `pending` leave the caller's stack.
            finish(ops);
        }
        if (!answered) {
            if (lost) {
                return fail(Error::coded(NO_SERVER, WENT_AWAY_TEXT));
            }
            return fail(Error::coded(NO_ANSWER, NO_ANSWER_TEXT));
        }
        if (pending.error != 0) {
            // The server no longer knows the endpoint, for example because it was unplugged
            // between the lookup and the change.
            if (pending.error == PA_ERR_NOENTITY) {
                return fail(Error::coded(NO_DEVICE, NO_DEVICE_TEXT));
            }
            return fail(Error::coded(FAILED, pa_strerror(pending.error)));
        }
        return ok();
    }

    // Needs the loop lock. Operations that are done or already cancelled only lose the reference
    // held here.
    static void finish(std::vector<pa_operation*>& ops)
    {
        for (auto* op : ops) {
            if (op == nullptr) {
                continue;
            }
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
                pa_operation_cancel(op);
            }
            pa_operation_unref(op);
        }
        ops.clear();
    }

    // Finds the output or input `name`, then runs `apply` on it.
    template <typename Apply>
    Result<void> change(const std::string& name, Apply apply)
    {
        if (!plausible_name(name)) {
            return fail(Error::coded(NO_DEVICE, NO_DEVICE_TEXT));
        }
        // Shared by the connection wait, the lookup and the change, so the three together stay
        // within CALL_LIMIT.
        auto deadline = Clock::now() + CALL_LIMIT;
        TRY(wait_for_connection(deadline));
        LookupPending found;
        found.self = this;
        // The name may belong to either kind, so both are asked at once instead of one after the
        // other.
        TRY(run(found, deadline, [&](pa_context* c, std::vector<pa_operation*>& ops) {
            ops.push_back(pa_context_get_sink_info_by_name(c, name.c_str(), &PulseSoundServer::on_lookup_sink, &found));
            ops.push_back(
                pa_context_get_source_info_by_name(c, name.c_str(), &PulseSoundServer::on_lookup_source, &found));
        }));
        // A monitor found as a source is refused: it only mirrors an output and isn't offered as a
        // device of its own.
        if (!found.found_sink && (!found.found_source || found.source_is_monitor)) {
            return fail(Error::coded(NO_DEVICE, NO_DEVICE_TEXT));
        }
        // A second struct, because `found` is still read while the change is being started.
        Pending done;
        done.self = this;
        return run(done, deadline,
                   [&](pa_context* c, std::vector<pa_operation*>& ops) { ops.push_back(apply(c, found, &done)); });
    }

    // Counts one operation as answered. Each callback must call this once per operation, not once
    // per entry: a missing call makes the caller run into its deadline, and an extra one ends its
    // wait too early.
    void answered(Pending& pending, int error)
    {
        {
            std::lock_guard lock(m_wait_mutex);
            if (error != 0 && pending.error == 0) {
                pending.error = error;
            }
            --pending.outstanding;
        }
        // Wakes all waiters, since several calls may share the condition variable and each checks
        // its own count.
        m_wait_cv.notify_all();
    }

    // ---- callbacks of callers' operations (loop thread) ----

    static void on_list_server(pa_context*, const pa_server_info* info, void* userdata)
    {
        auto* p = static_cast<ListPending*>(userdata);
        // A server query answers once, and a null `info` is its failure.
        if (info != nullptr) {
            std::lock_guard lock(p->self->m_wait_mutex);
            p->listing.default_output = text_or_empty(info->default_sink_name);
            p->listing.default_input = text_or_empty(info->default_source_name);
        }
        p->self->answered(*p, info == nullptr ? PA_ERR_UNKNOWN : 0);
    }

    // List callbacks run once per entry with `eol` 0, then a last time with a positive `eol` at
    // the end or a negative one on failure. Only that last run counts as the answer.
    static void on_list_sink(pa_context* c, const pa_sink_info* info, int eol, void* userdata)
    {
        auto* p = static_cast<ListPending*>(userdata);
        if (eol < 0) {
            p->self->answered(*p, pa_context_errno(c));
        } else if (eol > 0) {
            p->self->answered(*p, 0);
        } else if (info != nullptr) {
            std::lock_guard lock(p->self->m_wait_mutex);
            p->listing.outputs.push_back(endpoint_from_sink(*info));
        }
    }

    static void on_list_source(pa_context* c, const pa_source_info* info, int eol, void* userdata)
    {
        auto* p = static_cast<ListPending*>(userdata);
        if (eol < 0) {
            p->self->answered(*p, pa_context_errno(c));
        } else if (eol > 0) {
            p->self->answered(*p, 0);
        } else if (info != nullptr) {
            std::lock_guard lock(p->self->m_wait_mutex);
            // Monitors go in as well, marked by endpoint_from_source().
            p->listing.inputs.push_back(endpoint_from_source(*info));
        }
    }

    static void on_lookup_sink(pa_context* c, const pa_sink_info* info, int eol, void* userdata)
    {
        auto* p = static_cast<LookupPending*>(userdata);
        if (eol < 0) {
            int code = pa_context_errno(c);
            // Not an error yet: the name may be an input's. change() decides once both lookups
            // have answered.
            if (code == PA_ERR_NOENTITY) {
                p->sink_missing = true;
                code = 0;
            }
            p->self->answered(*p, code);
        } else if (eol > 0) {
            p->self->answered(*p, 0);
        } else if (info != nullptr) {
            std::lock_guard lock(p->self->m_wait_mutex);
            p->found_sink = true;
            p->index = info->index;
            p->volume = info->volume;
        }
    }

    static void on_lookup_source(pa_context* c, const pa_source_info* info, int eol, void* userdata)
    {
        auto* p = static_cast<LookupPending*>(userdata);
        if (eol < 0) {
            int code = pa_context_errno(c);
            if (code == PA_ERR_NOENTITY) {
                p->source_missing = true;
                code = 0;
            }
            p->self->answered(*p, code);
        } else if (eol > 0) {
            p->self->answered(*p, 0);
        } else if (info != nullptr) {
            std::lock_guard lock(p->self->m_wait_mutex);
            p->found_source = true;
            // `monitor_of_sink` holds the index of the mirrored sink, and PA_INVALID_INDEX for a
            // real input.
            p->source_is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            // A sink of the same name takes precedence. If this source answers first,
            // on_lookup_sink() overwrites both values later.
            if (!p->found_sink) {
                p->index = info->index;
                p->volume = info->volume;
            }
        }
    }

    static void on_success(pa_context* c, int success, void* userdata)
    {
        auto* p = static_cast<Pending*>(userdata);
        // A change answers with a flag only; the reason for a failure has to be read from the
        // context right away.
        p->self->answered(*p, success != 0 ? 0 : pa_context_errno(c));
    }

    // ---- connection and change notices (loop thread) ----

    static void on_state(pa_context* c, void* userdata)
    {
        auto* self = static_cast<PulseSoundServer*>(userdata);
        // News from a context that is no longer the current one must not touch its successor.
        if (c != self->m_ctx) {
            return;
        }
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            self->on_ready();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->lose_connection();
            break;
        // The steps on the way to READY change nothing for callers, who see Connecting all along.
        default:
            break;
        }
    }

    static void on_retry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata)
    {
        auto* self = static_cast<PulseSoundServer*>(userdata);
        api->time_free(event);
        // Cleared along with the event, or schedule_retry() would take it for a pending retry and
        // never arm another.
        self->m_retry_event = nullptr;
        if (!self->m_closing && self->m_ctx == nullptr) {
            self->connect_now();
        }
    }

    // A notice carries only the kind, the type and the index, so the details have to be asked for.
    // Answers go through note_port() or on_known_server(), which tell real changes from the rest.
    static void on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* userdata)
    {
        auto* self = static_cast<PulseSoundServer*>(userdata);
        auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            unref(pa_context_get_server_info(c, &PulseSoundServer::on_known_server, self));
            return;
        }
        bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
        if (!sink && facility != PA_SUBSCRIPTION_EVENT_SOURCE) {
            return;
        }
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // Forgotten at once, so that a later endpoint with the same index counts as new.
            self->m_known.erase({sink, index});
            self->endpoints_changed();
            return;
        }
        // A change is mostly volume or mute; only the jack state counts,
        // which the answer shows (on_known_*).
        if (sink) {
            unref(pa_context_get_sink_info_by_index(c, index, &PulseSoundServer::on_known_sink, self));
        } else {
            unref(pa_context_get_source_info_by_index(c, index, &PulseSoundServer::on_known_source, self));
        }
        // Announced here and not when the details arrive: note_port() takes a first sighting
        // silently, so a new endpoint causes one notice, not two.
        if (type == PA_SUBSCRIPTION_EVENT_NEW) {
            self->endpoints_changed();
        }
    }

    void endpoints_changed()
    {
        if (m_metering) {
            sync_meters();
        }
        m_changed();
    }

    // Reports a jack state only when it differs from the one known. An output that stays Available
    // through a volume change causes nothing; going to NotAvailable causes one notice.
    void note_port(bool sink, uint32_t index, PortState state)
    {
        // Sinks and sources are numbered separately, so sink 3 and source 3 need different keys.
        auto key = std::make_pair(sink, index);
        auto it = m_known.find(key);
        if (it == m_known.end()) {
            m_known.emplace(key, state);
            return;
        }
        if (it->second != state) {
            it->second = state;
            endpoints_changed();
        }
    }

    static void on_known_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata)
    {
        // The end of the list and failures are ignored; what was known then simply stays.
        if (eol == 0 && info != nullptr) {
            static_cast<PulseSoundServer*>(userdata)->note_port(true, info->index, port_state(info->active_port));
        }
    }

    static void on_known_source(pa_context*, const pa_source_info* info, int eol, void* userdata)
    {
        if (eol == 0 && info != nullptr) {
            static_cast<PulseSoundServer*>(userdata)->note_port(false, info->index, port_state(info->active_port));
        }
    }

    static void on_known_server(pa_context*, const pa_server_info* info, void* userdata)
    {
        auto* self = static_cast<PulseSoundServer*>(userdata);
        if (info == nullptr) {
            return;
        }
        auto out = text_or_empty(info->default_sink_name);
        auto in = text_or_empty(info->default_source_name);
        // The first answer on a connection is only the starting point; on_ready() has made the
        // notice for the connection itself.
        if (!self->m_have_defaults) {
            self->m_have_defaults = true;
            self->m_default_output = std::move(out);
            self->m_default_input = std::move(in);
            return;
        }
        // Server notices also come for other settings, so the names are compared. Meters don't
        // depend on the defaults, which is why this calls `m_changed` without a sync.
        if (out != self->m_default_output || in != self->m_default_input) {
            self->m_default_output = std::move(out);
            self->m_default_input = std::move(in);
            self->m_changed();
        }
    }

    // ---- level meters (loop thread) ----

    static void on_kick(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata)
    {
        auto* self = static_cast<PulseSoundServer*>(userdata);
        std::uint64_t count = 0;
        // Empties the counter. Otherwise the descriptor would stay readable and the loop would
        // call this again and again.
        [[maybe_unused]] auto got = read(fd, &count, sizeof count);
        if (!self->m_metering && !self->m_closing) {
            self->m_metering = true;
            self->m_metering_flag = true;
            // Armed even without a connection, so that the wish for meters lapses if peaks() calls
            // stop before the server is back.
            self->arm_meter_check();
            // When not connected, on_ready() does the sync later, as m_metering is now set.
            if (self->m_ready.load()) {
                self->sync_meters();
            }
        }
    }

    // Main loop timers fire once, so each check has to be armed anew; the same event object is
    // reused for it.
    void arm_meter_check()
    {
        timeval tv{};
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, static_cast<pa_usec_t>(METER_CHECK.count()) * PA_USEC_PER_MSEC);
        if (m_meter_timer == nullptr) {
            m_meter_timer = m_api->time_new(m_api, &tv, &PulseSoundServer::on_meter_check, this);
        } else {
            m_api->time_restart(m_meter_timer, &tv);
        }
    }

    static void on_meter_check(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata)
    {
        auto* self = static_cast<PulseSoundServer*>(userdata);
        // The atomic holds the clock's raw tick count, which is turned back into a time point
        // here.
        auto last = Clock::time_point(Clock::duration(self->m_last_peaks_call.load()));
        // If the last call was at 10.0 s, a check at 11.9 s arms another one, and that one, at
        // 12.4 s, finds 2.4 s gone and closes the meters.
        if (Clock::now() - last > METER_LINGER) {
            self->stop_metering();
        } else {
            self->arm_meter_check();
        }
    }

    void stop_metering()
    {
        m_metering = false;
        // Tells peaks() that its next call has to kick the loop thread again.
        m_metering_flag = false;
        if (m_meter_timer != nullptr) {
            m_api->time_free(m_meter_timer);
            m_meter_timer = nullptr;
        }
        close_meters();
    }

    // Streams are released before their Meter objects are destroyed, because the callbacks hold
    // those addresses. With the order cleared too, peaks() returns nothing.
    void close_meters()
    {
        for (auto& meter : m_meters) {
            release_stream(*meter);
        }
        m_meters.clear();
        std::lock_guard lock(m_peak_mutex);
        m_peak_values.clear();
        m_peak_order.clear();
    }

    static void release_stream(Meter& meter)
    {
        if (meter.stream == nullptr) {
            return;
        }
        // Callbacks go first: a disconnect changes the stream's state, and on_meter_state() would
        // then erase the Meter still in use here.
        pa_stream_set_read_callback(meter.stream, nullptr, nullptr);
        pa_stream_set_state_callback(meter.stream, nullptr, nullptr);
        if (pa_stream_get_state(meter.stream) == PA_STREAM_READY ||
            pa_stream_get_state(meter.stream) == PA_STREAM_CREATING) {
            pa_stream_disconnect(meter.stream);
        }
        pa_stream_unref(meter.stream);
        meter.stream = nullptr;
    }

    // Asks for the current outputs and inputs; the answer opens and closes
    // meters to match. One question at a time; a change meanwhile asks again.
    void sync_meters()
    {
        if (m_ctx == nullptr || !m_ready.load()) {
            return;
        }
        if (m_sync_busy) {
            // The lists under way may already be out of date, so sync_part_done() asks once more,
            // however many changes came in meanwhile.
            m_sync_again = true;
            return;
        }
        m_sync_busy = true;
        m_sync_again = false;
        m_sync_wanted.clear();
        // One for the sink list and one for the source list.
        m_sync_outstanding = 2;
        unref(pa_context_get_sink_info_list(m_ctx, &PulseSoundServer::on_sync_sink, this));
        unref(pa_context_get_source_info_list(m_ctx, &PulseSoundServer::on_sync_source, this));
    }

    static void on_sync_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata)
    {
        auto* self = static_cast<PulseSoundServer*>(userdata);
        if (eol == 0 && info != nullptr) {
            auto e = endpoint_from_sink(*info);
            // An output is measured by recording its monitor, so one without a monitor can't have
            // a meter. With nothing plugged in there is nothing to measure either.
            if (e.port != PortState::NotAvailable && !e.monitor_source.empty()) {
                self->m_sync_wanted.push_back(Meter{self, e.name, true, e.monitor_source, 0, nullptr});
            }
            return;
        }
        // Reached at the end of the list and on failure alike, so a failed list doesn't leave the
        // sync waiting.
        self->sync_part_done();
    }

    static void on_sync_source(pa_context*, const pa_source_info* info, int eol, void* userdata)
    {
        auto* self = static_cast<PulseSoundServer*>(userdata);
        if (eol == 0 && info != nullptr) {
            auto e = endpoint_from_source(*info);
            // Monitors are skipped, since their levels are already measured as those of their
            // outputs. A real input is recorded directly, under its own name.
            if (!e.monitor && e.port != PortState::NotAvailable) {
                self->m_sync_wanted.push_back(Meter{self, e.name, false, e.name, 0, nullptr});
            }
            return;
        }
        self->sync_part_done();
    }

    void sync_part_done()
    {
        if (--m_sync_outstanding > 0) {
            return;
        }
        m_sync_busy = false;
        // The callers may have gone quiet while the lists were under way; meters opened now would
        // have no timer to close them.
        if (m_metering) {
            apply_meters();
        }
        if (m_sync_again) {
            sync_meters();
        }
    }

    // Brings the open meters in line with m_sync_wanted and leaves unchanged ones running. With A
    // and B open and B and C wanted, A is closed, B keeps its stream and its last value, and C is
    // opened.
    void apply_meters()
    {
        // Outputs first, each flow in the server's order.
        std::stable_partition(m_sync_wanted.begin(), m_sync_wanted.end(), [](const Meter& m) { return m.output; });
        // Two outputs and one input get 0, 1 and 2, which is how peaks() comes to list outputs
        // first.
        for (std::size_t i = 0; i < m_sync_wanted.size(); ++i) {
            m_sync_wanted[i].order = static_cast<int>(i);
        }
        // The source counts too: an output whose monitor has changed needs a new stream.
        auto same = [](const Meter& a, const Meter& b) {
            return a.output == b.output && a.name == b.name && a.source == b.source;
        };
        std::vector<std::unique_ptr<Meter>> kept;
        for (auto& meter : m_meters) {
            auto it = std::find_if(m_sync_wanted.begin(), m_sync_wanted.end(),
                                   [&](const Meter& w) { return same(w, *meter); });
            if (it == m_sync_wanted.end()) {
                release_stream(*meter);
                forget_peak(*meter);
            } else {
                meter->order = it->order;
                // Moves the pointer only. The Meter stays where its stream's callbacks expect it.
                kept.push_back(std::move(meter));
            }
        }
        m_meters = std::move(kept);
        for (const auto& want : m_sync_wanted) {
            bool open = std::any_of(m_meters.begin(), m_meters.end(), [&](const auto& m) { return same(want, *m); });
            if (!open) {
                // Copied to the heap before opening, since open_stream() hands this address to the
                // callbacks.
                auto meter = std::make_unique<Meter>(want);
                // An endpoint whose stream can't be opened is left out and gets another chance at
                // the next sync.
                if (open_stream(*meter)) {
                    m_meters.push_back(std::move(meter));
                }
            }
        }
        std::lock_guard lock(m_peak_mutex);
        // Rebuilt from the meters really open. Gaps in the numbers do no harm, as only their order
        // counts.
        m_peak_order.clear();
        for (const auto& meter : m_meters) {
            m_peak_order.emplace(meter->order, PeakKey{meter->output, meter->name});
        }
    }

    // Takes an endpoint out of both maps, so that peaks() stops listing it. The order map is keyed
    // by position, hence the search.
    void forget_peak(const Meter& meter)
    {
        std::lock_guard lock(m_peak_mutex);
        m_peak_values.erase(PeakKey{meter.output, meter.name});
        for (auto it = m_peak_order.begin(); it != m_peak_order.end(); ++it) {
            if (it->second == PeakKey{meter.output, meter.name}) {
                m_peak_order.erase(it);
                break;
            }
        }
    }

    bool open_stream(Meter& meter)
    {
        pa_sample_spec sample{};
        // Floats in this machine's byte order, so on_meter_read() can use the data as it comes.
        sample.format = PA_SAMPLE_FLOAT32NE;
        // With PA_STREAM_PEAK_DETECT each sample is the peak of its stretch of time, here 1/25 s
        // or 40 ms. PEAK_STALE therefore passes only after about twelve samples are missed.
        sample.rate = 25;
        sample.channels = 1;
        meter.stream = pa_stream_new(m_ctx, "Level meter", &sample, nullptr);
        if (meter.stream == nullptr) {
            return false;
        }
        pa_stream_set_read_callback(meter.stream, &PulseSoundServer::on_meter_read, &meter);
        pa_stream_set_state_callback(meter.stream, &PulseSoundServer::on_meter_state, &meter);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        // One sample per fragment, so that each value is sent as soon as it exists. The fields set
        // to -1 are left to the server.
        attr.fragsize = sizeof(float);
        // DONT_MOVE keeps the stream on its source; moved elsewhere, it would report another
        // device's level under this name. DONT_INHIBIT_AUTO_SUSPEND lets an idle device go to
        // sleep although it is being metered.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        if (pa_stream_connect_record(meter.stream, meter.source.c_str(), &attr, flags) < 0) {
            release_stream(meter);
            return false;
        }
        return true;
    }

    // Drains what has arrived and keeps the highest value as the endpoint's newest peak.
    static void on_meter_read(pa_stream* s, size_t, void* userdata)
    {
        auto* meter = static_cast<Meter*>(userdata);
        float peak = 0.0f;
        bool any = false;
        const void* data = nullptr;
        size_t length = 0;
        while (pa_stream_readable_size(s) > 0) {
            // A length of 0 means an empty buffer, for which pa_stream_drop() must not be called.
            if (pa_stream_peek(s, &data, &length) < 0 || length == 0) {
                break;
            }
            // Null data with a length is a hole in the recording. It holds no samples but still
            // has to be dropped to get past it.
            if (data != nullptr) {
                const auto* samples = static_cast<const float*>(data);
                for (size_t i = 0; i < length / sizeof(float); ++i) {
                    if (std::isfinite(samples[i])) {
                        peak = std::max(peak, std::fabs(samples[i]));
                        any = true;
                    }
                }
            }
            pa_stream_drop(s);
        }
        // Nothing usable came, so the old value keeps its time and goes stale by itself.
        if (!any) {
            return;
        }
        std::lock_guard lock(meter->self->m_peak_mutex);
        // Samples may exceed full scale: -1.3 counts as 1.3 and is stored as 1.0.
        meter->self->m_peak_values[PeakKey{meter->output, meter->name}] = PeakValue{std::min(peak, 1.0f), Clock::now()};
    }

    // Removes a meter whose stream has ended on its own, for example because its device went away.
    // A later sync opens it again if the endpoint is still listed.
    static void on_meter_state(pa_stream* s, void* userdata)
    {
        auto* meter = static_cast<Meter*>(userdata);
        auto state = pa_stream_get_state(s);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) {
            return;
        }
        auto* self = meter->self;
        self->forget_peak(*meter);
        release_stream(*meter);
        auto& meters = self->m_meters;
        // Destroys the Meter, so it comes last and `self` was copied out before. Nothing after
        // this may use `meter`.
        meters.erase(std::remove_if(meters.begin(), meters.end(), [&](const auto& m) { return m.get() == meter; }),
                     meters.end());
    }

    std::string m_address;
    // Runs on the loop thread with the loop lock held.
    std::function<void()> m_changed;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_mainloop_api* m_api = nullptr;

    // Loop lock.
    pa_context* m_ctx = nullptr;
    bool m_closing = false;
    // True until the first attempt has succeeded or failed; on_ready() uses it to leave out the
    // notice for a smooth start.
    bool m_first_attempt = true;
    std::chrono::milliseconds m_retry{FIRST_RETRY};
    pa_time_event* m_retry_event = nullptr;
    // Last known jack state by (is a sink, index), for the present connection only.
    std::map<std::pair<bool, uint32_t>, PortState> m_known;
    bool m_have_defaults = false;
    std::string m_default_output;
    std::string m_default_input;
    // Whether meters are wanted, which can be true with none open, as while disconnected.
    // m_metering_flag is the copy that peaks() reads without the loop lock.
    bool m_metering = false;
    pa_time_event* m_meter_timer = nullptr;
    pa_io_event* m_kick_event = nullptr;
    std::vector<std::unique_ptr<Meter>> m_meters;
    bool m_sync_busy = false;
    bool m_sync_again = false;
    int m_sync_outstanding = 0;
    std::vector<Meter> m_sync_wanted;

    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_metering_flag{false};
    std::atomic<Clock::rep> m_last_peaks_call{0};
    int m_kick_fd = -1;

    // Guards m_link, m_generation and the counts and errors of waiting calls. Where both locks are
    // needed, the loop lock is taken first; run() lets go of this one before it takes the loop
    // lock again.
    std::mutex m_wait_mutex;
    std::condition_variable m_wait_cv;
    Link m_link = Link::Connecting;
    std::uint64_t m_generation = 0;

    // Guards the two maps below, which peaks() shares with the loop thread. Also taken after the
    // loop lock, never before it.
    std::mutex m_peak_mutex;
    std::map<PeakKey, PeakValue> m_peak_values;
    // Keyed by Meter::order, so that walking through it gives the order of the result.
    std::multimap<int, PeakKey> m_peak_order;
};

}  // namespace

SoundEndpoint endpoint_from_sink(const pa_sink_info& info)
{
    SoundEndpoint e;
    e.name = text_or_empty(info.name);
    e.description = text_or_empty(info.description);
    e.output = true;
    e.monitor_source = text_or_empty(info.monitor_source_name);
    e.port = port_state(info.active_port);
    // The loudest channel as a share of normal volume: 98304 / 65536 is 1.5, an amplified output.
    e.volume = static_cast<double>(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM;
    e.muted = info.mute != 0;
    return e;
}

// The counterpart for inputs. `monitor_source` stays empty, as only outputs have one.
SoundEndpoint endpoint_from_source(const pa_source_info& info)
{
    SoundEndpoint e;
    e.name = text_or_empty(info.name);
    e.description = text_or_empty(info.description);
    e.output = false;
    e.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    e.port = port_state(info.active_port);
    e.volume = static_cast<double>(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM;
    e.muted = info.mute != 0;
    return e;
}

std::shared_ptr<SoundServer> SoundServer::connect(std::string address, std::function<void()> changed)
{
    // Returns once the loop thread runs, with the connection still being made; a call that comes
    // right after waits for it in wait_for_connection().
    return std::make_shared<PulseSoundServer>(std::move(address), std::move(changed));
}

}  // namespace vantore
