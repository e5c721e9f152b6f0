#pragma once

// Runs work on the program's main thread (the one running GLib's default
// main context). Only the Linux files of the shell include this.

#include <functional>
#include <utility>

#include <glib.h>

namespace vantore {

// Runs `task` on the main thread: at once when called there, else from the
// main loop.
inline void post_to_main(std::function<void()> task)
{
    using Task = std::function<void()>;
    auto* boxed = new Task(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace vantore
