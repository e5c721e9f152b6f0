#pragma once

// How the sound server's own records read as endpoints. Only the Linux files
// of the platform and their tests include this.

#include <pulse/introspect.h>

#include "platform/sound_server.h"

namespace vantore {

SoundEndpoint endpoint_from_sink(const pa_sink_info& info);
SoundEndpoint endpoint_from_source(const pa_source_info& info);

}  // namespace vantore
