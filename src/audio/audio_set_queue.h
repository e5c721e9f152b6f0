#pragma once

// Volume and mute changes of audio endpoints, one send at a time per
// endpoint. A slider drag sends a change per input event; while one change of
// an endpoint is out, the later ones of that endpoint merge into one waiting
// change (each field's newest value wins), sent when the one out is done, so
// a drag ends at the value the user let go at and costs two sends however
// long the server takes. A call is answered once its change was sent, or once
// the newer change that replaced it was sent, with that send's result.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audio/audio_devices.h"
#include "core/result.h"

namespace vantore {

// The audio area's name: its commands' lane, where the sends run too.
inline constexpr std::string_view AUDIO_AREA = "audio";

// One change of one endpoint; a field left out is left alone.
struct AudioChange {
    std::string id;
    std::optional<float> volume;
    std::optional<bool> muted;
};

class AudioSetQueue : public std::enable_shared_from_this<AudioSetQueue> {
public:
    using Answer = std::function<void(Result<void>)>;
    // Runs one send where the area's blocking work runs.
    using Post = std::function<void(std::function<void()>)>;

    static std::shared_ptr<AudioSetQueue> create(std::shared_ptr<AudioDeviceList> devices);

    // Sends the change through `post` when nothing of its endpoint is out,
    // else merges it into the endpoint's waiting change. `answer` is called
    // once, on the thread that made the send.
    void set(AudioChange change, Post post, Answer answer);

    // The same for a task, whose sends run on `lane`: resumes the task with
    // the result.
    boost::asio::awaitable<Result<void>> set_on(AudioChange change, boost::asio::thread_pool::executor_type lane);

    // How many calls wait merged behind the change out for this endpoint.
    std::size_t waiting(const std::string& id) const;

private:
    struct Batch {
        AudioChange change;
        std::vector<Answer> answers;
    };
    struct Endpoint {
        std::optional<Batch> waiting;
    };

    explicit AudioSetQueue(std::shared_ptr<AudioDeviceList> devices) : m_devices(std::move(devices)) {}
    void send(Batch batch, Post post);

    std::shared_ptr<AudioDeviceList> m_devices;
    mutable std::mutex m_mutex;
    // Only endpoints with a change out.
    std::map<std::string, Endpoint> m_out;
};

}  // namespace vantore
