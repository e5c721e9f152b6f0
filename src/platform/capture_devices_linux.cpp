/*
 * Lists microphones through PulseAudio, cameras through V4L2 and monitors through RandR, with
 * blocking listers that answer an empty list when there is nothing to talk to. A bounded listing
 * starts each lister on its own thread, then collects the answers one after another against one
 * shared deadline. Thread and collector share the result slot by shared_ptr, so a lister that
 * outlasts the wait still has somewhere to put its answer. The microphone lister also keeps a
 * deadline of its own, on the steady clock and not on the caller's timer source.
 */
#include "platform/capture_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/threads.h"
#include "platform/child_process.h"

// Last: Xlib defines macros (None, Status, Bool) that other headers trip on.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace vantore {

namespace {

using Clock = std::chrono::steady_clock;

// One pass of the sound server's main loop, waiting at most until `deadline`.
void iterate_until(pa_mainloop* loop, Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A deadline just passed must become 0, a poll without waiting: -1 would make the main loop
    // block with no limit.
    if (left.count() < 0) {
        left = std::chrono::microseconds(0);
    }
    // Prepare, poll and dispatch have to run in this order. After a failed prepare the other two
    // are skipped, and the caller's loop looks at its own conditions again.
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) {
        return;
    }
    pa_mainloop_poll(loop);
    pa_mainloop_dispatch(loop);
}

// Filled by on_source from inside iterate_until, on the same thread, so it needs no lock. Until
// done is set, found may hold just part of the list.
struct SourceWalk {
    std::vector<CaptureDevice> found;
    bool done = false;
};

// PulseAudio calls this once for each source and then once more with eol set: positive at the end
// of the list, negative on an error. Both end the walk, so after an error the sources found so far
// are kept.
void on_source(pa_context* /*context*/, const pa_source_info* info, int eol, void* data)
{
    auto* walk = static_cast<SourceWalk*>(data);
    if (eol != 0 || info == nullptr) {
        walk->done = true;
        return;
    }
    // A real input has PA_INVALID_INDEX here; another value is the index of the sink whose output
    // the source repeats.
    if (info->monitor_of_sink != PA_INVALID_INDEX || info->name == nullptr) {
        return;
    }
    // The info is valid only during this call, so both strings are copied. An empty description
    // counts as none.
    std::string name = info->description != nullptr && info->description[0] != '\0' ? info->description : info->name;
    walk->found.push_back({std::move(name), info->name});
}

// An unset value means no answer yet, which differs from an answer that is an empty list. The
// mutex guards it.
template <class T>
struct Pending {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
};

// Runs `lister` on a thread of its own; the result lands in the Pending.
template <class T>
std::shared_ptr<Pending<T>> run_apart(std::function<T()> lister)
{
    auto pending = std::make_shared<Pending<T>>();
    // The lister may still run after the caller has given up and returned, so whatever it captures
    // must stay valid that long.
    bool started = start_named_thread("capture-list", [pending, lister = std::move(lister)] {
        // Runs before the lock is taken; holding the mutex here would keep collect() from looking
        // at its deadline. An unset function gives an empty list, as calling it would throw.
        T value = lister ? lister() : T{};
        std::lock_guard lock(pending->mutex);
        pending->value = std::move(value);
        pending->ready.notify_all();
    });
    if (!started) {
        // No thread will ever answer, so an empty answer is stored now and collect() doesn't wait
        // out the deadline for nothing.
        std::lock_guard lock(pending->mutex);
        pending->value = T{};
    }
    return pending;
}

// The lister's answer, or nothing once `deadline` has passed on `timers`.
// The lister's own end wakes this at once; the deadline is looked at every
// 25 ms, as the timer source can't wake a condition variable.
template <class T>
T collect(Pending<T>& pending, TimerSource& timers, TimerSource::time_point deadline)
{
    std::unique_lock lock(pending.mutex);
    // The value is tested before the deadline, so an answer already in is taken even when time is
    // up. If hung microphones use up the whole wait, cameras that answered long ago are still
    // listed.
    while (!pending.value) {
        if (timers.now() >= deadline) {
            return T{};
        }
        // The lock is released while waiting, which lets the lister store its value. An early
        // wake-up only goes round the loop again.
        pending.ready.wait_for(lock, std::chrono::milliseconds(25));
    }
    return *pending.value;
}

}  // namespace

std::vector<CaptureDevice> list_mic_devices(const std::string& address)
{
    // One deadline covers connecting and listing together: 4 s spent connecting leave 1 s for the
    // list.
    auto deadline = Clock::now() + CAPTURE_LIST_LIMIT;
    // Declared before the context so that it is freed after it: the context uses this loop's API
    // until its last reference goes.
    std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(), &pa_mainloop_free);
    if (!loop) {
        return {};
    }
    std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "VANTORE device list"), &pa_context_unref);
    if (!context) {
        return {};
    }
    SourceWalk walk;
    // PA_CONTEXT_NOAUTOSPAWN keeps a mere listing from starting a sound server.
    if (pa_context_connect(context.get(), address.empty() ? nullptr : address.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) >= 0) {
        for (;;) {
            auto state = pa_context_get_state(context.get());
            // Connecting only begins here; the state moves on as the loop is iterated. A failed or
            // ended connection is no longer good and stops the wait early.
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || Clock::now() >= deadline) {
                break;
            }
            iterate_until(loop.get(), deadline);
        }
        if (pa_context_get_state(context.get()) == PA_CONTEXT_READY) {
            pa_operation* op = pa_context_get_source_info_list(context.get(), &on_source, &walk);
            // The connection's state is tested on each pass too, so that a server lost midway
            // doesn't hold this until the deadline.
            while (op != nullptr && !walk.done && Clock::now() < deadline &&
                   PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()))) {
                iterate_until(loop.get(), deadline);
            }
            if (op != nullptr) {
                // The callback holds a pointer to walk, which lives on this stack, so an operation
                // still running has to be cancelled before returning.
                pa_operation_cancel(op);
                pa_operation_unref(op);
            }
        }
        pa_context_disconnect(context.get());
    }
    // A list cut short is dropped whole, so a caller doesn't take part of the microphones for all
    // of them.
    if (!walk.done) {
        return {};
    }
    return walk.found;
}

std::vector<CaptureDevice> list_camera_devices(const std::filesystem::path& dev_dir)
{
    // The number is kept beside the path so that sorting puts video2 before video10, which sorting
    // by name would not.
    std::vector<std::pair<unsigned long, std::filesystem::path>> nodes;
    std::error_code ec;
    // The error_code forms keep a missing folder from throwing; an error midway ends the walk with
    // the nodes found so far.
    for (std::filesystem::directory_iterator it(dev_dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto file = it->path().filename().string();
        // Accepts "video" followed by one to seven digits. The upper limit of 12 characters keeps
        // the number at 9999999 or less, so std::stoul below can't overflow.
        if (file.size() <= 5 || file.compare(0, 5, "video") != 0 ||
            !std::all_of(file.begin() + 5, file.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            file.size() > 12) {
            continue;
        }
        nodes.emplace_back(std::stoul(file.substr(5)), it->path());
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<CaptureDevice> found;
    for (const auto& [number, path] : nodes) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            continue;
        }
        v4l2_capability caps{};
        if (::ioctl(fd.get(), VIDIOC_QUERYCAP, &caps) != 0) {
            continue;
        }
        // One camera can have several nodes. The capabilities field then covers the whole device
        // and device_caps only this node; going by the first alone would list a metadata node as
        // one more camera.
        std::uint32_t what = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
        if ((what & V4L2_CAP_VIDEO_CAPTURE) == 0) {
            continue;
        }
        const auto* card = reinterpret_cast<const char*>(caps.card);
        // The card name is a fixed-size array, so the length is bounded by it even if no
        // terminator is found.
        std::string name(card, ::strnlen(card, sizeof(caps.card)));
        found.push_back({name.empty() ? path.filename().string() : name, path.string()});
    }
    return found;
}

std::vector<Display> list_displays(const std::string& display_name)
{
    ::Display* x = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (x == nullptr) {
        return {};
    }
    std::vector<Display> found;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Asking for monitors of a server without RandR 1.5 would be an X error.
    if (XRRQueryExtension(x, &event_base, &error_base) && XRRQueryVersion(x, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        // True asks for active monitors only, so the numbering below has no gaps for inactive
        // ones.
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
        for (int i = 0; monitors != nullptr && i < count; ++i) {
            Display d;
            d.index = static_cast<std::uint32_t>(i);
            d.name = "Screen " + std::to_string(i + 1);
            d.width = monitors[i].width;
            d.height = monitors[i].height;
            d.x = monitors[i].x;
            d.y = monitors[i].y;
            found.push_back(std::move(d));
        }
        if (monitors != nullptr) {
            XRRFreeMonitors(monitors);
        }
    }
    XCloseDisplay(x);
    return found;
}

std::vector<std::string> device_names(const std::vector<CaptureDevice>& devices)
{
    std::vector<std::string> names;
    for (const auto& d : devices) {
        if (std::find(names.begin(), names.end(), d.name) == names.end()) {
            names.push_back(d.name);
        }
    }
    return names;
}

// Fits the names device_names() offers: when two devices share a name it is offered once and opens
// the first, and the second can't be reached by name.
std::string device_named(const std::vector<CaptureDevice>& devices, const std::string& name)
{
    for (const auto& d : devices) {
        if (d.name == name) {
            return d.device;
        }
    }
    return {};
}

CaptureDevices list_capture_devices(const CaptureListers& listers, TimerSource& timers,
                                    TimerSource::time_point deadline)
{
    // All three threads start before the first collect(), so the waits overlap: three hung listers
    // cost one limit of 5 s, not 15 s.
    auto mics = run_apart<std::vector<CaptureDevice>>(listers.mics);
    auto cameras = run_apart<std::vector<CaptureDevice>>(listers.cameras);
    auto displays = run_apart<std::vector<Display>>(listers.displays);
    CaptureDevices out;
    out.mics = device_names(collect(*mics, timers, deadline));
    out.cameras = device_names(collect(*cameras, timers, deadline));
    out.displays = collect(*displays, timers, deadline);
    return out;
}

CaptureDevices list_capture_devices(const CaptureListers& listers, TimerSource& timers)
{
    // The deadline has to come from the same timer source that collect() compares it with; the
    // steady clock may be unrelated to it.
    return list_capture_devices(listers, timers, timers.now() + CAPTURE_LIST_LIMIT);
}

std::vector<Display> list_displays_bounded(const std::function<std::vector<Display>()>& lister, TimerSource& timers,
                                           TimerSource::time_point deadline)
{
    auto displays = run_apart<std::vector<Display>>(lister);
    return collect(*displays, timers, deadline);
}

std::vector<Display> list_displays_bounded(const std::function<std::vector<Display>()>& lister, TimerSource& timers)
{
    return list_displays_bounded(lister, timers, timers.now() + CAPTURE_LIST_LIMIT);
}

}  // namespace vantore
