#pragma once

#include "testing/ports.h"
#include "testing/wait.h"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace vantore::testing {

// A child program of a test: started with extra environment variables, its
// output in a log file, in a process group of its own, killed with the test
// process if that dies first. Spawned by the program's own ChildProcess.
class ChildProcess {
public:
    // None when the program could not be started.
    static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const std::map<std::string, std::string>& env,
                                             const std::filesystem::path& log_file);
    ChildProcess(ChildProcess&& other) noexcept = default;
    ChildProcess& operator=(ChildProcess&& other) noexcept = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() = default;  // kills and reaps

    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    bool running();
    // Sends the signal and waits up to `grace_ms` for the exit; kills after that.
    void stop(int signal, int grace_ms = 10000);

private:
    explicit ChildProcess(std::unique_ptr<vantore::ChildProcess> child) : m_child(std::move(child)) {}
    std::unique_ptr<vantore::ChildProcess> m_child;
};

}  // namespace vantore::testing
