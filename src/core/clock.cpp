#include "core/clock.h"

namespace vantore {

double unix_seconds(std::chrono::system_clock::time_point tp)
{
    using namespace std::chrono;
    auto since = duration_cast<nanoseconds>(tp.time_since_epoch());
    if (since.count() < 0) {
        return 0.0;
    }
    auto whole = duration_cast<seconds>(since);
    auto rest = since - whole;
    return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

double unix_now()
{
    return unix_seconds(std::chrono::system_clock::now());
}

std::shared_ptr<Clock> SystemClock::shared()
{
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace vantore
