#include "platform/updater.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"

namespace vantore {

namespace {

Result<void> install_failed(std::string_view what)
{
    return fail(format("Couldn't install the update: {}", what));
}

}  // namespace

Result<void> Updater::install(const std::vector<std::uint8_t>& package) const
{
    // Write beside the program, then rename over it: the program file is
    // either the old one or the whole new one, never half of each, and the
    // running process keeps its own copy open.
    const auto& target = m_config.install_path;
    auto temp = target;
    temp += ".update-XXXXXX";
    std::string templ = temp.string();
    int fd = mkstemp(templ.data());
    if (fd < 0) {
        return install_failed(std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < package.size()) {
        ssize_t n = ::write(fd, package.data() + written, package.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(templ.c_str());
            return install_failed(std::strerror(err));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(templ.c_str());
        return install_failed(std::strerror(err));
    }
    ::close(fd);
    if (::rename(templ.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(templ.c_str());
        return install_failed(std::strerror(err));
    }
    return ok();
}

void restart_program(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // The program file could not be started: nothing sensible is left to do.
    std::fprintf(stderr, "vantore: restart failed: %s\n", std::strerror(errno));
    std::_Exit(1);
}

}  // namespace vantore
