#pragma once

// What the command tests share: a test call object that records every answer,
// an application handle, an in-memory credential store and a fixture holding
// a real Core over a real database in a temporary folder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/state/core.h"
#include "commands/dispatcher.h"
#include "core/runtime.h"
#include "platform/autostart.h"
#include "platform/secrets.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace vantore::testing {

struct Answer {
    bool ok = false;
    std::string text;
    std::thread::id thread;
    // A refusal's code and field, empty when it has none.
    std::string code;
    std::string field;
};

// Records the answers of one call; the test waits for the first.
class TestCall {
public:
    TestCall() : m_state(std::make_shared<State>()) {}

    CommandCall make(std::string name, Payload payload, std::shared_ptr<AppHandle> app) const
    {
        auto state = m_state;
        ReplyChannel reply([state](bool ok, std::string text, std::string code, std::string field) {
            std::lock_guard lock(state->mutex);
            state->answers.push_back(
                {ok, std::move(text), std::this_thread::get_id(), std::move(code), std::move(field)});
            state->changed.notify_all();
        });
        return CommandCall{std::move(name), std::move(payload), std::move(reply), std::move(app)};
    }

    // The first answer; none when nothing came within 10 s (a hang).
    std::optional<Answer> wait(std::chrono::seconds limit = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_state->mutex);
        bool came = m_state->changed.wait_for(lock, limit, [&] { return !m_state->answers.empty(); });
        if (!came) {
            return std::nullopt;
        }
        return m_state->answers.front();
    }

    std::size_t count() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->answers.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Answer> answers;
    };
    std::shared_ptr<State> m_state;
};

// An in-memory credential store; with a delay it answers as slowly as a
// keyring that waits on its daemon.
class MemorySecrets final : public SecretStore {
public:
    std::optional<std::string> get_secret(std::string_view name) override
    {
        std::this_thread::sleep_for(delay.load());
        std::lock_guard lock(m_mutex);
        ++reads;
        auto it = m_values.find(std::string(name));
        return it == m_values.end() ? std::nullopt : std::optional(it->second);
    }
    Result<void> set_secret(std::string_view name, std::string_view value) override
    {
        std::this_thread::sleep_for(delay.load());
        std::lock_guard lock(m_mutex);
        m_values[std::string(name)] = std::string(value);
        return ok();
    }
    void delete_secret(std::string_view name) override
    {
        std::lock_guard lock(m_mutex);
        m_values.erase(std::string(name));
    }

    int reads = 0;
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_values;
};

// The arguments of "multistream_save" for one destination "a" that can go
// live (enabled, a server, a stored key) to a port nobody listens on, with
// multistreaming on or off.
inline json ready_destination_save(bool multistream_on, std::uint16_t port)
{
    json destination = {{"id", "a"},
                        {"platform", "custom"},
                        {"name", "A"},
                        {"server", "rtmp://127.0.0.1:" + std::to_string(port) + "/live"},
                        {"enabled", true}};
    json config = {{"enabled", multistream_on}, {"destinations", json::array({destination})}};
    return json{{"config", config}, {"keys", {{"a", "platform-key"}}}};
}

class TestApp final : public AppHandle {
public:
    std::string package_version() const override { return "0.2.1"; }
    Result<Autostart*> autostart() const override
    {
        if (m_autostart == nullptr) {
            return fail("Start at log-in isn't available.");
        }
        return m_autostart.get();
    }
    std::shared_ptr<Core> core() const override { return m_core; }
    std::optional<bool> tray_shown() const override { return m_tray_shown; }

    std::shared_ptr<Core> m_core;
    std::unique_ptr<Autostart> m_autostart;
    std::optional<bool> m_tray_shown;
};

// A real Core over a real database, with the data, link and home folders in
// a temporary folder, and a runtime for the asynchronous commands.
class CommandFixture : public ::testing::Test {
protected:
    // `sound_server`: the PULSE_SERVER of Core's audio; none by default.
    explicit CommandFixture(std::string sound_server = {})
        : m_data_env("QUORVANE_VANTORE_DATA", (m_dir / "data").c_str()),
          m_link_env("QUORVANE_LINK_DIR", (m_dir / "link").c_str()), m_home_env("HOME", (m_dir / "home").c_str()),
          m_config_env("XDG_CONFIG_HOME", nullptr),
          m_sound_env("PULSE_SERVER",
                      (sound_server.empty() ? "unix:" + (m_dir / "no-sound-server").string() : sound_server).c_str())
    {
        std::filesystem::create_directories(m_dir / "data");
        auto store = Store::open_in(m_dir / "data");
        if (!store) {
            ADD_FAILURE() << store.error().message;
            std::abort();
        }
        m_store = *store;
        auto secrets = std::make_unique<MemorySecrets>();
        m_secrets = secrets.get();
        m_core = Core::create(m_store, std::move(secrets), [this](const auto& to) -> Result<void> {
            std::string target(to);
            m_opened.push_back(target);
            if (m_opener_fails) {
                return fail("Couldn't open " + target + ": no application handles it");
            }
            return ok();
        });
        m_app = std::make_shared<TestApp>();
        m_app->m_core = m_core;
        auto autostart = create_autostart("/opt/Quorvane VANTORE/vantore");
        if (autostart) {
            m_app->m_autostart = std::move(*autostart);
        }
        m_runtime = Runtime::start(Runtime::Options{2, 2});
        m_core->attach_runtime(m_runtime.get());
        m_dispatcher = std::make_unique<CommandDispatcher>(*m_runtime);
    }

    ~CommandFixture() override { m_runtime->stop(); }

    // Sends one call through the shell's way in and waits for its answer.
    Answer call(std::string name, Payload payload = json::object(),
                std::chrono::seconds limit = std::chrono::seconds(10))
    {
        TestCall tc;
        m_dispatcher->invoke(tc.make(std::move(name), std::move(payload), m_app));
        auto answer = tc.wait(limit);
        if (!answer) {
            ADD_FAILURE() << "no answer within " << limit.count() << " s";
            return {};
        }
        EXPECT_EQ(tc.count(), 1u);
        return *answer;
    }

    TempDir m_dir;
    ScopedEnv m_data_env;
    ScopedEnv m_link_env;
    ScopedEnv m_home_env;
    ScopedEnv m_config_env;
    // No sound server: the audio commands answer the same on every machine.
    ScopedEnv m_sound_env;
    std::shared_ptr<Store> m_store;
    MemorySecrets* m_secrets = nullptr;
    std::vector<std::string> m_opened;
    bool m_opener_fails = false;
    std::shared_ptr<Core> m_core;
    std::shared_ptr<TestApp> m_app;
    std::unique_ptr<Runtime> m_runtime;
    std::unique_ptr<CommandDispatcher> m_dispatcher;
};

// A value every argument of `type` accepts.
inline nlohmann::json plain_value(ArgType type)
{
    switch (type) {
    case ArgType::Text:
    case ArgType::OptText:
        return "x";
    case ArgType::YesNo:
    case ArgType::OptYesNo:
        return false;
    case ArgType::OptF32:
        return 0.5;
    case ArgType::U16:
    case ArgType::OptU32:
    case ArgType::OptI64:
    case ArgType::Size:
        return 1;
    default:
        return nlohmann::json::object();
    }
}

// Whether an argument of `type` reads any JSON value.
inline bool takes_json(ArgType type)
{
    return type == ArgType::Json || type == ArgType::OptJson || type == ArgType::Record;
}

}  // namespace vantore::testing
