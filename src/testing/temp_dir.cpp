/*
 * Guards for tests: the constructors change the file system or the environment, and the
 * destructors undo it.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vantore::testing {

TempDir::TempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "vantore-test-XXXXXX").string();
    // mkdtemp writes the final name into templ's own buffer, so m_path can only be set afterwards.
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    m_path = templ;
}

TempDir::~TempDir()
{
    // With an error_code, a file system error doesn't throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : m_name(std::move(name))
{
    // Copied before setenv, which may invalidate the pointer; the flag tells an empty old value
    // from none.
    if (const char* old = std::getenv(m_name.c_str())) {
        m_had_old = true;
        m_old = old;
    }
    if (value) {
        setenv(m_name.c_str(), value, 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv()
{
    if (m_had_old) {
        setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

}  // namespace vantore::testing
