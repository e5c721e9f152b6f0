/*
 * Sets thread names through pthread_setname_np, on the calling thread or through a handle, and
 * starts detached threads that carry a name.
 */
#include "core/threads.h"

#include <pthread.h>

#include <system_error>

namespace vantore {

namespace {

std::string system_name(std::string_view name)
{
    // Linux allows 16 bytes including the final zero; a longer name would be refused, not
    // shortened.
    return std::string(name.substr(0, 15));
}

}  // namespace

void name_this_thread(std::string_view name)
{
    pthread_setname_np(pthread_self(), system_name(name).c_str());
}

void name_thread(std::thread& thread, std::string_view name)
{
    pthread_setname_np(thread.native_handle(), system_name(name).c_str());
}

bool start_named_thread(std::string name, std::function<void()> body)
{
    try {
        std::thread thread(std::move(body));
        // Has to come before detach, after which the thread object no longer has a handle to the
        // thread.
        name_thread(thread, name);
        thread.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace vantore
