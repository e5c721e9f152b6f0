// The launcher until its area is built: nothing runs, nothing starts.

#include "launcher/launcher.h"

namespace vantore {

nlohmann::json running_launcher_apps(const std::vector<nlohmann::json>&)
{
    return nlohmann::json::object();
}

Result<long> start_launcher_app(const nlohmann::json&)
{
    return fail("The launcher isn't built yet.");
}

}  // namespace vantore
