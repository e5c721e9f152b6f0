#pragma once

// A gate a stand-in thread can be held at (a slow start-up step, a long
// download) until the test opens it.

#include <condition_variable>
#include <mutex>

namespace vantore::testing {

class Gate {
public:
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

}  // namespace vantore::testing
