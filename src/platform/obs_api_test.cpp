/*
 * Checks the binding to the OBS engine against real libraries, so OBS must be installed on the
 * machine that runs it. The first two tests open a library by name through open_library and hand
 * the runtime to load_obs_api, once with libobs and once with a library that lacks its functions.
 * The other two check the folders of the installed OBS and the font fallback.
 */
#include "platform/obs_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vantore {
namespace {

class NoProgress final : public RuntimeProgress {
public:
    void downloaded(float) override {}
    void installed(float) override {}
};

// DISPLAY is ":7" only while the library opens. The guard ends with this function, so load_obs_api
// runs later under the test's own environment.
Result<EngineRuntime> open_library(const char* library)
{
    testing::ScopedEnv display("DISPLAY", ":7");
    NoProgress progress;
    return system_engine_runtime(library)->open(progress);
}

TEST(ObsApi, FindsEveryFunctionInTheInstalledLibrary)
{
    auto runtime = open_library("libobs.so.0");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    auto api = load_obs_api(*runtime);
    ASSERT_TRUE(api.has_value()) << api.error().message;
    // Looked up by name, each pointer is the library's own function.
    EXPECT_EQ(reinterpret_cast<void*>(api->obs_reset_video), dlsym(runtime->library.get(), "obs_reset_video"));
    EXPECT_NE(api->obs_transition_get_active_source, nullptr);
    // OBS_VERSION is fixed by the headers at build time, so this fails when the loaded library has
    // another version.
    EXPECT_STREQ(api->obs_get_version_string(), OBS_VERSION);
}

TEST(ObsApi, ALibraryWithoutTheFunctionsNamesTheFirstMissingOneAndThePackage)
{
    // The C math library opens without trouble, so the failure comes from the lookup in
    // load_obs_api.
    auto runtime = open_library("libm.so.6");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    auto api = load_obs_api(*runtime);
    ASSERT_FALSE(api.has_value());
    EXPECT_EQ(api.error().code, RUNTIME_MISSING);
    EXPECT_EQ(api.error().message,
              "Couldn't get the OBS engine: its library lacks obs_initialized; install the Debian package libobs0");
}

TEST(ObsApi, FoldersAreTheInstalledLibrarysOwn)
{
    auto folders = obs_folders();
    EXPECT_TRUE(std::filesystem::is_directory(folders.data)) << folders.data;
    EXPECT_TRUE(std::filesystem::exists(folders.modules / "linux-capture.so")) << folders.modules;
    EXPECT_TRUE(std::filesystem::is_directory(folders.module_data / "text-freetype2")) << folders.module_data;
}

TEST(InstalledFontFamily, KeepsAnInstalledFaceAndFallsBackToTheSystemSans)
{
    auto sans = installed_font_family("vantore no such face");
    EXPECT_FALSE(sans.empty());
    EXPECT_NE(sans, "vantore no such face");
    EXPECT_EQ(installed_font_family(""), sans);
    // The fallback is itself installed, so it stays as it is.
    EXPECT_EQ(installed_font_family(sans), sans);
}

}  // namespace
}  // namespace vantore
