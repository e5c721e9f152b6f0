#include "platform/local_time.h"

#include <cmath>
#include <ctime>

namespace vantore {

unsigned local_minutes_at(double unix_seconds)
{
    std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
    // Read TZ afresh: localtime_r alone keeps the zone it first saw.
    tzset();
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return 0;
    }
    return static_cast<unsigned>(local.tm_hour * 60 + local.tm_min);
}

}  // namespace vantore
