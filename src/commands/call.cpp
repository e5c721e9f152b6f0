/*
 * Carries the single answer of a command call to its sink. Resolving and both ways of rejecting
 * end in answer(), which sets the shared flag in one atomic exchange before calling the sink, so
 * of two threads answering at once only one finds it unset.
 */
#include "commands/call.h"

#include "core/text.h"

namespace vantore {

ReplyChannel::ReplyChannel(Sink sink) : m_state(std::make_shared<State>())
{
    // An empty Sink is left unwrapped; inside the lambda it would look callable and throw when
    // called.
    if (sink) {
        m_state->sink = [sink = std::move(sink)](bool ok, std::string text, std::string, std::string) {
            sink(ok, std::move(text));
        };
    }
}

ReplyChannel::ReplyChannel(FullSink sink) : m_state(std::make_shared<State>())
{
    m_state->sink = std::move(sink);
}

void ReplyChannel::resolve(std::string json_text)
{
    answer(true, std::move(json_text));
}

void ReplyChannel::reject(std::string message)
{
    answer(false, std::move(message));
}

void ReplyChannel::reject(Error error)
{
    answer(false, std::move(error.message), std::move(error.code), std::move(error.field));
}

bool ReplyChannel::answered() const
{
    // A channel that was moved away reports false.
    return m_state != nullptr && m_state->answered.load();
}

void ReplyChannel::answer(bool ok, std::string text, std::string code, std::string field)
{
    VANTORE_ASSERT(m_state != nullptr, "a reply channel was used after it was moved away");
    bool already = m_state->answered.exchange(true);
    VANTORE_ASSERT(!already, "a command call was answered twice");
    if (m_state->sink) {
        m_state->sink(ok, std::move(text), std::move(code), std::move(field));
    }
}

std::string command_not_found(std::string_view name)
{
    return format("Command {} not found", name);
}

}  // namespace vantore
