/*
 * Opens the rendering library already installed on the system and pairs it with the X display
 * named by DISPLAY. The display is checked first, so with both missing the caller hears about the
 * display.
 */
#include "platform/engine_runtime.h"

#include <dlfcn.h>

#include <cstdlib>
#include <utility>

namespace vantore {

namespace {

constexpr const char* PACKAGE = "libobs0";

class SystemEngineRuntime final : public EngineRuntimeProvider {
public:
    explicit SystemEngineRuntime(std::string library) : m_library(std::move(library)) {}

    Result<EngineRuntime> open(RuntimeProgress&) override
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            return fail(Error::coded(std::string(RUNTIME_NO_DISPLAY), "The OBS engine needs an X display."));
        }
        // RTLD_NOW resolves the library's functions here, so one that is missing fails this call
        // instead of a later one.
        void* handle = dlopen(m_library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // dlerror describes the latest failure and then clears it, so it is read once, right
            // away, and kept as the error's detail.
            const char* why = dlerror();
            return fail(Error::coded(std::string(RUNTIME_MISSING),
                                     m_library + " isn't installed; install the Debian package " + PACKAGE,
                                     why != nullptr ? why : ""));
        }
        EngineRuntime runtime;
        // The library is never unloaded while the program runs: it can't be
        // started twice in one process, and its threads outlive its users.
        runtime.library = std::shared_ptr<void>(handle, [](void*) {});
        runtime.display = display;
        return runtime;
    }

private:
    std::string m_library;
};

}  // namespace

std::unique_ptr<EngineRuntimeProvider> system_engine_runtime(std::string library)
{
    return std::make_unique<SystemEngineRuntime>(std::move(library));
}

}  // namespace vantore
