/*
 * Keeps one send per endpoint in progress and folds later changes into a single waiting batch. An
 * endpoint's entry in m_out marks it busy: set() creates it and posts send(), which makes the
 * blocking device call, takes over the waiting batch or removes the entry, answers the callers,
 * then posts itself again if a batch was waiting. The mutex guards m_out alone and is released
 * before device calls, answers and posts.
 */
#include "audio/audio_set_queue.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantore {

namespace asio = boost::asio;

std::shared_ptr<AudioSetQueue> AudioSetQueue::create(std::shared_ptr<AudioDeviceList> devices)
{
    return std::shared_ptr<AudioSetQueue>(new AudioSetQueue(std::move(devices)));
}

void AudioSetQueue::set(AudioChange change, Post post, Answer answer)
{
    {
        std::lock_guard lock(m_mutex);
        // The key is copied here, before `change` is moved below. A new entry claims the endpoint
        // under the lock, so of two simultaneous calls just one posts a send.
        auto [it, first] = m_out.try_emplace(change.id);
        if (!first) {
            auto& waiting = it->second.waiting;
            if (!waiting) {
                waiting = Batch{std::move(change), {}};
            } else {
                if (change.volume) {
                    waiting->change.volume = change.volume;
                }
                if (change.muted) {
                    waiting->change.muted = change.muted;
                }
            }
            waiting->answers.push_back(std::move(answer));
            return;
        }
    }
    Batch batch{std::move(change), {}};
    batch.answers.push_back(std::move(answer));
    auto self = shared_from_this();
    // A copy travels with the work, so send() can post a follow-up the same way.
    auto next = post;
    post([self, batch = std::move(batch), next = std::move(next)]() mutable {
        self->send(std::move(batch), std::move(next));
    });
}

void AudioSetQueue::send(Batch batch, Post post)
{
    const auto& c = batch.change;
    Result<void> result = m_devices->set_device(c.id, c.volume, c.muted);
    std::optional<Batch> next;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_out.find(c.id);
        if (it != m_out.end()) {
            next = std::move(it->second.waiting);
            if (!next) {
                m_out.erase(it);
            } else {
                // Moving from an optional leaves it engaged; without the reset, the next set()
                // would merge into an emptied batch.
                it->second.waiting.reset();
            }
        }
    }
    // The lock is released and the entry already updated, so an answer may call set() again.
    for (auto& answer : batch.answers) {
        answer(result);
    }
    // Posting instead of looping lets work already queued for other endpoints run in between.
    if (next) {
        auto self = shared_from_this();
        auto again = post;
        post([self, batch = std::move(*next), again = std::move(again)]() mutable {
            self->send(std::move(batch), std::move(again));
        });
    }
}

asio::awaitable<Result<void>> AudioSetQueue::set_on(AudioChange change, asio::thread_pool::executor_type lane)
{
    auto self = shared_from_this();
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<void>)>(
        [self, lane](auto handler, AudioChange c) {
            using Handler = decltype(handler);
            // The answer may be copied into a merged batch; the handler is
            // moved once, when it runs.
            auto held = std::make_shared<Handler>(std::move(handler));
            Answer answer = [held](Result<void> result) {
                auto home = asio::get_associated_executor(*held);
                // The task resumes on its own executor, not on the lane's thread that made the
                // send.
                asio::dispatch(home, [held, r = std::move(result)]() mutable { std::move (*held)(std::move(r)); });
            };
            Post post = [lane](std::function<void()> work) { asio::post(lane, std::move(work)); };
            self->set(std::move(c), std::move(post), std::move(answer));
        },
        asio::use_awaitable, std::move(change));
}

std::size_t AudioSetQueue::waiting(const std::string& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_out.find(id);
    // Zero also covers an endpoint whose change is out with nothing merged behind it.
    if (it == m_out.end() || !it->second.waiting) {
        return 0;
    }
    return it->second.waiting->answers.size();
}

}  // namespace vantore
