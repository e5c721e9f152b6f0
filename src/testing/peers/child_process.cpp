/*
 * Adapts the platform's ChildProcess for tests: an argv list becomes spawn options, and stopping
 * becomes a signal, a bounded wait and then a forced end.
 */
#include "testing/peers/child_process.h"

#include <chrono>

namespace vantore::testing {

std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& log_file)
{
    if (argv.empty()) {
        return std::nullopt;
    }
    SpawnOptions options;
    options.program = argv[0];
    // {"obs", "--multi"} gives the program "obs" and the args {"--multi"}. The empty check above
    // keeps begin() + 1 valid.
    options.args.assign(argv.begin() + 1, argv.end());
    options.env = env;
    options.output_file = log_file;
    options.own_process_group = true;
    auto child = vantore::ChildProcess::spawn(options);
    if (!child) {
        return std::nullopt;
    }
    return ChildProcess(std::move(*child));
}

bool ChildProcess::running()
{
    // A moved-from object holds a null pointer and counts as not running, so stop() returns early
    // on it.
    return m_child != nullptr && !m_child->try_wait().has_value();
}

void ChildProcess::stop(int signal, int grace_ms)
{
    if (!running()) {
        return;
    }
    m_child->send_signal(signal);
    m_child->wait_for(std::chrono::milliseconds(grace_ms));
    m_child->terminate();
}

}  // namespace vantore::testing
