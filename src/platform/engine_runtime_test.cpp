/*
 * Opens the runtime under four settings of DISPLAY and library name, and checks the opened result
 * or the exact error code and message. Each case sets DISPLAY for its own turn of the loop.
 */
#include "platform/engine_runtime.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vantore {
namespace {

// Counts both kinds of progress together; the system's library fetches nothing, so the count has
// to stay 0.
class NoProgressExpected final : public RuntimeProgress {
public:
    void downloaded(float) override { ++calls; }
    void installed(float) override { ++calls; }
    int calls = 0;
};

TEST(SystemEngineRuntime, OpensAnInstalledLibraryOnTheDisplayOrSaysWhatIsMissing)
{
    struct Case {
        const char* name;
        const char* display;
        const char* library;
        std::string_view code;  // empty: opens
    };
    for (const Case& c : {
             // The maths library will do here, as open() loads the file without calling anything
             // in it.
             Case{"installed", ":7", "libm.so.6", {}},
             Case{"no library", ":7", "libvantore-absent.so.0", RUNTIME_MISSING},
             Case{"no display", nullptr, "libm.so.6", RUNTIME_NO_DISPLAY},
             Case{"empty display", "", "libm.so.6", RUNTIME_NO_DISPLAY},
         }) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv display("DISPLAY", c.display);
        NoProgressExpected progress;
        auto opened = system_engine_runtime(c.library)->open(progress);
        // Checked before the cases part, so it holds for failures as well.
        EXPECT_EQ(progress.calls, 0);
        if (c.code.empty()) {
            ASSERT_TRUE(opened.has_value()) << opened.error().message;
            EXPECT_NE(opened->library, nullptr);
            EXPECT_EQ(opened->display, ":7");
            continue;
        }
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().code, c.code);
        if (c.code == RUNTIME_MISSING) {
            EXPECT_EQ(opened.error().message,
                      "libvantore-absent.so.0 isn't installed; install the Debian package libobs0");
        } else {
            EXPECT_EQ(opened.error().message, "The OBS engine needs an X display.");
        }
    }
}

}  // namespace
}  // namespace vantore
