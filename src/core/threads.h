#pragma once

// Named threads: the name shows in `top -H`, `ps -L` and debuggers. The
// system keeps 15 bytes of a name; longer names are cut.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vantore {

// Names the calling thread.
void name_this_thread(std::string_view name);

// Names a thread that its creator still holds.
void name_thread(std::thread& thread, std::string_view name);

// Starts a named, detached thread; false when the system refused.
bool start_named_thread(std::string name, std::function<void()> body);

}  // namespace vantore
