#pragma once

namespace vantore {

// Minutes since local midnight (hour × 60 + minute, 0..1439) of a Unix time,
// by the system's time zone (TZ when set).
unsigned local_minutes_at(double unix_seconds);

}  // namespace vantore
