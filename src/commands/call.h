#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

class Autostart;
class Core;

using json = nlohmann::json;

// What the desktop shell offers a command besides its call: the package
// information, the start-at-log-in service and the registered shared state.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The program's version as its package states it, e.g. "0.2.1".
    virtual std::string package_version() const = 0;
    // The shell's start-at-log-in service, or the sentence why there is none.
    virtual Result<Autostart*> autostart() const = 0;
    // The shared Core; empty until the shell's set-up step has registered it.
    virtual std::shared_ptr<Core> core() const = 0;
    // Checks for a newer version, downloads and installs it and restarts the
    // program; answers only when nothing was installed. Blocks while it
    // downloads.
    virtual Result<json> install_update() const { return fail("Updates aren't set up in this build."); }
    // Whether the desktop shows tray icons; none while the shell doesn't know.
    virtual std::optional<bool> tray_shown() const { return std::nullopt; }
};

// Answers the page's promise: once, with JSON text on success or with the
// error sentence on failure, from whichever thread holds it. A second answer
// is a fault in the program and ends it.
class ReplyChannel {
public:
    // `ok` true: `text` is the reply's JSON text; false: the error sentence.
    using Sink = std::function<void(bool ok, std::string text)>;
    // The same, and on failure the error's code and field too (empty when it
    // has none).
    using FullSink = std::function<void(bool ok, std::string text, std::string code, std::string field)>;

    explicit ReplyChannel(Sink sink);
    explicit ReplyChannel(FullSink sink);
    ReplyChannel(ReplyChannel&&) noexcept = default;
    ReplyChannel& operator=(ReplyChannel&&) noexcept = default;
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;

    void resolve(std::string json_text);
    void reject(std::string message);
    // The error's sentence, with its code and field.
    void reject(Error error);
    bool answered() const;

private:
    struct State {
        FullSink sink;
        std::atomic<bool> answered{false};
    };
    void answer(bool ok, std::string text, std::string code = {}, std::string field = {});

    std::shared_ptr<State> m_state;
};

// Arguments as the page sends them: one JSON object, or raw bytes that no
// command accepts.
using RawBytes = std::vector<std::uint8_t>;
using Payload = std::variant<json, RawBytes>;

// One call of the page, moved (never shared) from the shell into the command
// that takes it.
struct CommandCall {
    std::string name;
    Payload payload;
    ReplyChannel reply;
    std::shared_ptr<AppHandle> app;
};

// The shell's answer to a name that is not a command.
std::string command_not_found(std::string_view name);

}  // namespace vantore
