/*
 * Fills the OBS function table from an already opened library and answers the system questions
 * around it: folders, X display and font family. load_obs_api stops at the first name it can't
 * find and returns an error, so callers never receive a half-filled table. The font lookup first
 * asks fontconfig whether the wanted family exists and falls back to its sans-serif choice.
 */
#include "platform/obs_api.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>

#include <memory>

namespace vantore {

namespace {

// Returns false and names the function when the library lacks it.
template <typename F>
bool look_up(void* library, const char* name, F& into, std::string& missing)
{
    void* found = dlsym(library, name);
    if (found == nullptr) {
        missing = name;
        return false;
    }
    // dlsym gives an untyped address; F, deduced from the member, supplies the signature, and
    // nothing checks it against the library.
    into = reinterpret_cast<F>(found);
    return true;
}

struct FontSetDeleter {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct ObjectSetDeleter {
    void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};

bool family_installed(const std::string& face)
{
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
    if (!pattern) {
        return false;
    }
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
    std::unique_ptr<FcObjectSet, ObjectSetDeleter> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
    // Listing returns only fonts that have this family. FcFontMatch would be no test, since it
    // settles for the nearest font when the family is absent.
    std::unique_ptr<FcFontSet, FontSetDeleter> fonts(FcFontList(nullptr, pattern.get(), objects.get()));
    return fonts && fonts->nfont > 0;
}

std::string sans_family()
{
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    if (!pattern) {
        return "Sans";
    }
    // Matching expects both substitutions first: the configuration's aliases turn "sans-serif"
    // into real families, then defaults fill the properties left open.
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, PatternDeleter> match(FcFontMatch(nullptr, pattern.get(), &result));
    FcChar8* family = nullptr;
    if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr) {
        return "Sans";
    }
    // The string belongs to `match`, so it is copied into the result before that pattern is
    // destroyed.
    return reinterpret_cast<const char*>(family);
}

}  // namespace

Result<ObsApi> load_obs_api(const EngineRuntime& runtime)
{
    ObsApi api;
    std::string missing;
    void* library = runtime.library.get();
    if (library == nullptr) {
        return fail(Error::coded(std::string(RUNTIME_MISSING),
                                 std::string("Couldn't get the OBS engine: its library isn't loaded; install the "
                                             "Debian package ") +
                                     OBS_LIBRARY_PACKAGE));
    }
// Has to be a macro: `#name` gives the string for dlsym and `api.name` the member, and the
// `return` leaves load_obs_api itself.
#define VANTORE_OBS_LOOK_UP(name)                                                                                      \
    if (!look_up(library, #name, api.name, missing)) {                                                                 \
        return fail(Error::coded(std::string(RUNTIME_MISSING), "Couldn't get the OBS engine: its library lacks " +     \
                                                                   missing + "; install the Debian package " +         \
                                                                   OBS_LIBRARY_PACKAGE));                              \
    }
    VANTORE_OBS_FUNCTIONS(VANTORE_OBS_LOOK_UP)
#undef VANTORE_OBS_LOOK_UP
    return api;
}

ObsFolders obs_folders()
{
    std::filesystem::path prefix = VANTORE_OBS_PREFIX;
    std::filesystem::path libdir = VANTORE_OBS_LIBDIR;
    return ObsFolders{prefix / "share/obs/libobs", libdir / "obs-plugins", prefix / "share/obs/obs-plugins"};
}

void* open_x_display(const std::string& display)
{
    // Xlib is thread-safe from its first display on (libX11 1.8), as the
    // library's capture modules need: they talk to X from threads of their own.
    return XOpenDisplay(display.c_str());
}

std::string installed_font_family(const std::string& face)
{
    // An empty face goes straight to the fallback without a font lookup.
    if (!face.empty() && family_installed(face)) {
        return face;
    }
    return sans_family();
}

}  // namespace vantore
