#pragma once

// Well-known apps a streamer uses, found through the desktop launchers that
// their packages install.

#include <string>
#include <vector>

#include "launcher/records.h"

namespace vantore {

// The folders whose `applications` subfolders hold launchers, most important
// first: the user's own data folder, then the system's.
struct CatalogueFolders {
    std::vector<std::string> data_folders;
};

// $XDG_DATA_HOME (default ~/.local/share), then $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share); relative entries are ignored.
CatalogueFolders catalogue_folders_from_environment();

// One app per catalogue row whose launcher is found and usable, in catalogue
// order, each with a fresh id.
std::vector<App> installed_app_catalogue(const CatalogueFolders& folders);

}  // namespace vantore
