// The secret store against a real gnome-keyring on a private session bus.

#include "platform/glib_ptr.h"
#include "platform/secrets.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace vantore {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Part of the attribute set used by the test's own searches and added items. A search returns only
// items that carry all the given attributes, so a differing schema name here would hide the
// entries the store wrote.
constexpr const char* SCHEMA_NAME = "org.quorvane.Vantore.Secret";
constexpr std::string_view NO_ACCESS = "Couldn't save to the system keyring: Couldn't access platform secure storage: ";

// Starts a program with exactly the given environment; stdin and stdout are
// the given descriptors (-1: /dev/null), stderr goes to `log`. The child gets
// SIGTERM should the test process die first, so no peer outlives a crash.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in_fd, int out_fd,
            const std::filesystem::path& log)
{
    // The lookup happens before the fork because it allocates memory, and because execve itself
    // does not search PATH. It uses the test process's PATH, not the one in `env`.
    gchar* found = g_find_program_in_path(argv[0].c_str());
    if (!found) {
        return -1;
    }
    std::string program = found;
    g_free(found);

    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // All strings are complete before a pointer to one is taken. Calling data() in the first loop
    // would leave dangling pointers, because a growing vector moves its strings.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) {
        env_text.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // Close-on-exec removes these descriptors from the child at execve; the copies made by dup2 do
    // not inherit the flag and stay open.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, the death signal would never come. A changed
        // parent id reveals that case.
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(in_fd >= 0 ? in_fd : null_fd, 0);
        dup2(out_fd >= 0 ? out_fd : null_fd, 1);
        dup2(log_fd >= 0 ? log_fd : null_fd, 2);
        execve(program.c_str(), args.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process. spawn() has still returned a valid id by then, so callers notice
        // the failure later, through a missing address or an ended child.
        _exit(127);
    }
    close(null_fd);
    if (log_fd >= 0) {
        close(log_fd);
    }
    // A failed fork also gives -1, so callers only need to test for a positive id.
    return pid;
}

// Ends a child process by its id: politely, then for sure; and reaps it.
void stop_process(pid_t pid)
{
    // These ids must not reach kill: -1 would signal every process the user may signal, and 0 the
    // test's own process group.
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    // 300 rounds of 10 ms give the child about 3 seconds to end by itself. With WNOHANG, waitpid
    // answers 0 while it still runs and its id once it has been reaped.
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Drops one reference, so a VariantPtr must own the one it is given, as with a call's reply or the
// result of g_variant_get_child_value.
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A connection of the test's own to the private bus, to look at the keyring
// without going through the code under test.
class BusClient {
public:
    explicit BusClient(const std::string& address)
    {
        GError* error = nullptr;
        // The message-bus flag makes GLib register with the bus, which is required before the bus
        // passes on any calls. On failure the pointer stays empty and call() returns null from
        // then on.
        m_connection.reset(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        if (error) {
            ADD_FAILURE() << "cannot connect to the test bus: " << error->message;
            g_error_free(error);
        }
    }
    ~BusClient()
    {
        if (m_connection) {
            g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
        }
    }

    // Makes one blocking call, limited to 5000 ms. It takes over floating `params` on every path.
    // An error, including a reply of another type than `reply_type`, marks the test as failed but
    // does not stop it, so callers must check for null before reading the reply.
    VariantPtr call(const char* dest, const char* path, const char* iface, const char* method, GVariant* params,
                    const char* reply_type)
    {
        if (!m_connection) {
            if (params) {
                // Nothing will consume the floating reference here; sinking makes it an ordinary
                // one, which the unref then releases.
                g_variant_unref(g_variant_ref_sink(params));
            }
            return nullptr;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_connection.get(), dest, path, iface, method, params,
                                                      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error) {
            ADD_FAILURE() << method << " failed: " << error->message;
            g_error_free(error);
        }
        return VariantPtr(reply);
    }

    // Returns a floating dictionary that the caller must pack into another variant, which then
    // owns it. Searching and adding share it, so an added item is found under the same name as the
    // store's own.
    GVariant* attributes(const std::string& name)
    {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&b, "{ss}", "service", std::string(SECRET_SERVICE_NAME).c_str());
        g_variant_builder_add(&b, "{ss}", "username", name.c_str());
        g_variant_builder_add(&b, "{ss}", "xdg:schema", SCHEMA_NAME);
        return g_variant_builder_end(&b);
    }

    // The object paths of the keyring's items for a secret name.
    std::vector<std::string> items(const std::string& name)
    {
        std::vector<std::string> paths;
        auto reply = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                          "SearchItems", g_variant_new("(@a{ss})", attributes(name)), "(aoao)");
        // An empty list can also mean a failed search, but call() has then already failed the
        // test.
        if (!reply) {
            return paths;
        }
        // SearchItems answers two arrays, unlocked items and locked ones. Reading both keeps an
        // item from seeming deleted merely because its keyring is locked.
        for (int i = 0; i < 2; ++i) {
            VariantPtr list(g_variant_get_child_value(reply.get(), i));
            GVariantIter iter;
            g_variant_iter_init(&iter, list.get());
            const gchar* path = nullptr;
            // "&o" lends a pointer into the list, so each path is copied while `list` is still
            // alive.
            while (g_variant_iter_next(&iter, "&o", &path)) {
                paths.emplace_back(path);
            }
        }
        return paths;
    }

    // Adds one more item for a name, next to any already there, as another
    // program could.
    void add_item(const std::string& name, const std::string& value)
    {
        // A secret can only be passed within a session. The "plain" algorithm sends it unencrypted
        // over the bus, so the bytes of `value` go in below as they are.
        auto session =
            call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                 g_variant_new("(s@v)", "plain", g_variant_new_variant(g_variant_new_string(""))), "(vo)");
        // A fatal assertion leaves only this method; the calling test carries on.
        ASSERT_TRUE(session);
        const gchar* session_path = nullptr;
        // The path is borrowed from the reply, so `session` must live until the path has been
        // packed into the secret.
        g_variant_get_child(session.get(), 1, "&o", &session_path);

        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string("duplicate"));
        g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes(name));
        // The fields are session, algorithm parameters, value and content type. The value is a
        // byte array with an explicit length, which lets a test store bytes that are not valid
        // UTF-8.
        GVariant* secret =
            g_variant_new("(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1), "text/plain");
        // The final FALSE asks the keyring not to replace an item with equal attributes; with TRUE
        // there would be no second entry. The item goes into the same collection that
        // lock_login_keyring() locks.
        call("org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
             "org.freedesktop.Secret.Collection", "CreateItem",
             g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&props), secret, FALSE), "(oo)");
    }

    void lock_login_keyring()
    {
        const gchar* paths[] = {"/org/freedesktop/secrets/collection/login"};
        call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
             g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
    }

    // The bus itself answers this, with false for a name nobody owns, so it can be polled before
    // the keyring is up without failing the test.
    bool has_owner(const char* name)
    {
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          g_variant_new("(s)", name), "(b)");
        // "(b)" writes a gboolean, which is as wide as an int; a C++ bool would be too small for
        // it.
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply.get(), "(b)", &owned);
        }
        return owned;
    }

    // The bus answers with an error if the name has no owner, so ask only after has_owner() has
    // said yes. A failure gives 0, which is never a child's id.
    pid_t owner_pid(const char* name)
    {
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
        guint32 pid = 0;
        if (reply) {
            g_variant_get(reply.get(), "(u)", &pid);
        }
        return static_cast<pid_t>(pid);
    }

private:
    GObjectPtr<GDBusConnection> m_connection;
};

// A private session bus and an unlocked gnome-keyring on it, with home and
// runtime folders of their own and no display (a prompt must fail, not wait
// for a person). Stopped by process id at the end of each test.
class KeyringTest : public ::testing::Test {
protected:
    // The order matters: the bus must print its address before anything can connect, the client
    // must exist before wait_for_keyring() polls through it, and the keyring must answer before
    // the tests use the store.
    void SetUp() override
    {
        m_home = m_root / "home";
        std::filesystem::create_directories(m_home);
        std::filesystem::create_directories(m_root / "run");
        chmod((m_root / "run").c_str(), 0700);

        const char* path = std::getenv("PATH");
        // This is the children's whole environment, so neither a display nor the session bus of
        // the person running the tests reaches them.
        m_env = {
            {"HOME", m_home.string()},
            {"XDG_RUNTIME_DIR", (m_root / "run").string()},
            {"XDG_DATA_HOME", (m_home / ".local/share").string()},
            {"XDG_CONFIG_HOME", (m_home / ".config").string()},
            {"PATH", path ? path : "/usr/bin:/bin"},
        };

        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        // The address goes to descriptor 1, which spawn() ties to the pipe. --nofork keeps the
        // daemon under the id returned here, so that stop_process() can reap it.
        m_bus_pid = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                           "--address=unix:path=" + (m_root / "bus").string()},
                          m_env, -1, out[1], m_root / "bus.log");
        // While this process held a write end, a daemon that died early would not cause end of
        // file, and read_line() would wait out its full 10 seconds.
        close(out[1]);
        ASSERT_GT(m_bus_pid, 0) << "cannot start dbus-daemon";
        m_address = read_line(out[0]);
        close(out[0]);
        ASSERT_FALSE(m_address.empty()) << "dbus-daemon gave no address";
        // Added before the keyring daemon starts, since that is how the daemon finds this bus.
        m_env["DBUS_SESSION_BUS_ADDRESS"] = m_address;

        // In the foreground the daemon stays our child, so that it can be
        // stopped and reaped by its id whatever happens to the test.
        m_client = std::make_unique<BusClient>(m_address);
        int in[2];
        // Without close-on-exec the daemon would inherit the write end of its own stdin and never
        // see end of file there.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        m_keyring_pid = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, m_env,
                              in[0], -1, m_root / "keyring.log");
        close(in[0]);
        ASSERT_GT(m_keyring_pid, 0) << "cannot start gnome-keyring-daemon";
        const char password[] = "keyring-test-password";
        // The daemon reads the password up to end of file, so the terminating NUL is left out
        // (sizeof gives 22, 21 bytes are sent) and the pipe is closed right afterwards.
        ASSERT_EQ(write(in[1], password, sizeof password - 1), static_cast<ssize_t>(sizeof password - 1));
        close(in[1]);
        ASSERT_TRUE(wait_for_keyring()) << "gnome-keyring-daemon did not come up on the bus";
        // Another provider of the same name would mean testing against a keyring that was not set
        // up here.
        ASSERT_EQ(m_client->owner_pid("org.freedesktop.secrets"), m_keyring_pid);

        // The store runs inside the test process, so `m_env` does not affect it; these two
        // settings do.
        m_bus_env = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", m_address.c_str());
        m_display_env = std::make_unique<ScopedEnv>("DISPLAY", nullptr);
    }

    // Also runs after a fatal failure in SetUp(), when members may still be unset; reset() on an
    // empty pointer and stop_process(-1) do nothing. The client closes while its bus still runs,
    // and the keyring stops before the bus it depends on.
    void TearDown() override
    {
        m_client.reset();
        m_bus_env.reset();
        m_display_env.reset();
        stop_process(m_keyring_pid);
        stop_process(m_bus_pid);
    }

    bool wait_for_keyring()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (m_client->has_owner("org.freedesktop.secrets")) {
                return true;
            }
            // A daemon that has already ended is noticed at once instead of after 10 seconds. It
            // is reaped by this call, so the id is cleared to keep TearDown() from signalling an
            // unrelated process that was given the same number.
            if (waitpid(m_keyring_pid, nullptr, WNOHANG) == m_keyring_pid) {
                m_keyring_pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Returns text only once its newline has arrived. A line cut short by end of file or by the 10
    // second limit comes back empty, so half an address is never taken for a whole one.
    static std::string read_line(int fd)
    {
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in steps of 100 ms lets the loop check its deadline even when nothing
            // arrives. An interrupted poll simply tries again.
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char c = 0;
            // At end of file poll reports the pipe as ready and read returns 0, which ends the
            // loop early.
            if (read(fd, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return {};
    }

    // Whether a text appears in any file under the test's folders.
    bool written_in_clear(const std::string& text) const
    {
        // The root also holds the daemons' logs, so a value printed to stderr would be found too.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root)) {
            // Skips entries such as the bus socket, which cannot be read as files.
            if (!entry.is_regular_file()) {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempDir m_dir;
    // Initialized from `m_dir`, which must therefore stay declared before it.
    std::filesystem::path m_root = m_dir.path();
    std::filesystem::path m_home;
    std::map<std::string, std::string> m_env;
    std::string m_address;
    pid_t m_bus_pid = -1;
    pid_t m_keyring_pid = -1;
    std::unique_ptr<BusClient> m_client;
    std::unique_ptr<ScopedEnv> m_bus_env;
    std::unique_ptr<ScopedEnv> m_display_env;
    // Created before SetUp() puts the bus address into the environment, so the fixture relies on
    // the store looking up the bus when it is called, not when it is made.
    std::unique_ptr<SecretStore> m_store = make_system_secret_store();
};

// Entries are also counted through `m_client`, because get_secret() answers none for every failure
// and so cannot prove that an entry is gone.
TEST_F(KeyringTest, SetGetOverwriteAndDelete)
{
    ASSERT_TRUE(m_store->set_secret("obs_password", "first-value-1").has_value());
    EXPECT_EQ(m_store->get_secret("obs_password"), "first-value-1");

    ASSERT_TRUE(m_store->set_secret("obs_password", "second-value-2").has_value());
    EXPECT_EQ(m_store->get_secret("obs_password"), "second-value-2");
    // Overwriting replaces the entry rather than adding a second one.
    EXPECT_EQ(m_client->items("obs_password").size(), 1u);
    // Secrets of other names are entries of their own.
    EXPECT_EQ(m_store->get_secret("si_twitch"), std::nullopt);

    m_store->delete_secret("obs_password");
    EXPECT_EQ(m_store->get_secret("obs_password"), std::nullopt);
    EXPECT_TRUE(m_client->items("obs_password").empty());
    // Deleting what is not there is fine.
    m_store->delete_secret("obs_password");
    m_store->delete_secret("never_stored");
    EXPECT_EQ(m_store->get_secret("never_stored"), std::nullopt);
}

TEST_F(KeyringTest, ValuesComeBackUnchanged)
{
    // One character outside the basic plane: four bytes in UTF-8, but two code units in UTF-16.
    const std::string film = "\xF0\x9F\x8E\xA5";
    struct Case {
        const char* name;
        std::string value;
    };
    // The length 12 (6 + 1 + 5) keeps the string from ending at its NUL. The last case sits
    // exactly on the limit: 1278 + 2 = 1280 units, or 2560 bytes in UTF-16, though only 1282 bytes
    // in UTF-8.
    const std::vector<Case> cases = {
        {"non-ASCII letters", "p\xC3\xA4ssw\xC3\xB6rd \xE2\x80\x93 \xE5\xAF\x86\xE7\xA0\x81 " + film},
        {"token record as JSON", R"({"access":"a.b.c","refresh":"r","expires_at":1700000000.5,"login":"me"})"},
        {"spaces and quotes", " leading and trailing 'quotes' \"too\" "},
        {"embedded NUL", std::string("before\0after", 12)},
        {"exactly 1280 UTF-16 units", std::string(1278, 'k') + film},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same name, so from the second on each write also replaces the value
        // before it.
        auto saved = m_store->set_secret("multistream_key_ms_0123456789ab", c.value);
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
        EXPECT_EQ(m_store->get_secret("multistream_key_ms_0123456789ab"), c.value);
    }
}

TEST_F(KeyringTest, EmptyValueDeletes)
{
    ASSERT_TRUE(m_store->set_secret("si_youtube", "token").has_value());
    ASSERT_TRUE(m_store->set_secret("si_youtube", "").has_value());
    EXPECT_EQ(m_store->get_secret("si_youtube"), std::nullopt);
    // Rules out an entry that was kept with an empty value instead of being removed.
    EXPECT_TRUE(m_client->items("si_youtube").empty());

    // For a name never stored it succeeds and leaves nothing behind.
    ASSERT_TRUE(m_store->set_secret("si_kick", "").has_value());
    EXPECT_TRUE(m_client->items("si_kick").empty());
}

TEST_F(KeyringTest, OversizeValueIsRefusedAndTheOldOneStays)
{
    ASSERT_TRUE(m_store->set_secret("obs_password", "old-value").has_value());

    // One unit above the largest accepted value: 1281 units are 2562 bytes.
    auto saved = m_store->set_secret("obs_password", std::string(1281, 'x'));

    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message,
              "Couldn't save to the system keyring: Attribute 'password encoded as UTF-16' is longer than platform "
              "limit of 2560 chars");
    EXPECT_EQ(m_store->get_secret("obs_password"), "old-value");
}

TEST_F(KeyringTest, SecretLivesInTheKeyringNotInTheClear)
{
    const std::string value = "plain-text-canary-5f3a9c";
    ASSERT_TRUE(m_store->set_secret("obs_password", value).has_value());

    // Without this, the search for clear text could succeed merely because nothing had been
    // stored.
    EXPECT_EQ(m_client->items("obs_password").size(), 1u);
    EXPECT_FALSE(written_in_clear(value));
}

TEST_F(KeyringTest, TwoEntriesForOneNameAreNotGuessedBetween)
{
    ASSERT_TRUE(m_store->set_secret("obs_password", "mine").has_value());
    m_client->add_item("obs_password", "someone else's");
    // The paths are kept because the error message must name both entries.
    auto items = m_client->items("obs_password");
    ASSERT_EQ(items.size(), 2u);

    // Reading either value would be a guess, so the answer is none even though both entries are
    // readable.
    EXPECT_EQ(m_store->get_secret("obs_password"), std::nullopt);
    auto saved = m_store->set_secret("obs_password", "new");
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message.starts_with("Couldn't save to the system keyring: Entry is matched by 2 "
                                                  "credentials: "))
        << saved.error().message;
    for (const auto& item : items) {
        EXPECT_NE(saved.error().message.find(item), std::string::npos) << item;
    }

    // Deleting clears every entry of the name.
    m_store->delete_secret("obs_password");
    EXPECT_TRUE(m_client->items("obs_password").empty());
}

TEST_F(KeyringTest, StoredBytesThatAreNotTextReadAsNone)
{
    // 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue one. The item is added through
    // the client because check_secret_value() refuses such bytes.
    m_client->add_item("si_twitch", "token-\xC3(");
    // Shows that the none below comes from the bytes and not from a missing item.
    ASSERT_EQ(m_client->items("si_twitch").size(), 1u);

    EXPECT_EQ(m_store->get_secret("si_twitch"), std::nullopt);
}

TEST_F(KeyringTest, LockedKeyringWithNoWayToPromptReadsNoneAndRefusesWrites)
{
    ASSERT_TRUE(m_store->set_secret("obs_password", "kept").has_value());
    // Locked only after the first write, so that there is a stored value the read could have
    // returned.
    m_client->lock_login_keyring();

    EXPECT_EQ(m_store->get_secret("obs_password"), std::nullopt);
    auto saved = m_store->set_secret("obs_password", "new-value-while-locked");
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message.starts_with(NO_ACCESS)) << saved.error().message;
    // The message is meant for the user, so it must not repeat the secret.
    EXPECT_EQ(saved.error().message.find("new-value-while-locked"), std::string::npos);
    EXPECT_FALSE(written_in_clear("new-value-while-locked"));
}

// No Secret Service at all: nothing to connect to, or a bus that never answers.
class UnreachableStoreTest : public ::testing::Test {
protected:
    TempDir m_dir;
};

TEST_F(UnreachableStoreTest, DeadBusReadsNoneAndRefusesWrites)
{
    // Nothing has created a socket at this path, so connecting fails without any waiting.
    std::string bus = "unix:path=" + (m_dir / "no-bus").string();
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.c_str());
    auto store = make_system_secret_store();

    EXPECT_EQ(store->get_secret("obs_password"), std::nullopt);
    auto saved = store->set_secret("obs_password", "dead-bus-canary");
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message.starts_with(NO_ACCESS)) << saved.error().message;
    EXPECT_EQ(saved.error().message.find("dead-bus-canary"), std::string::npos);
    store->delete_secret("obs_password");  // and deleting stays quiet
    // An empty value still deletes, and deleting cannot fail visibly.
    EXPECT_TRUE(store->set_secret("obs_password", "").has_value());
}

TEST_F(UnreachableStoreTest, SilentBusIsGivenUpOnAtTheDeadline)
{
    // A socket that takes the connection and then says nothing.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (m_dir / "silent").string();
    // The strict comparison leaves room for the NUL that strcpy adds; a temporary folder with too
    // long a path fails here instead of overrunning the array.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog by itself, so clients connect although
    // accept is never called, and then wait for a reply that does not come.
    ASSERT_EQ(listen(listener, 16), 0);

    std::string bus = "unix:path=" + path;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.c_str());
    // Used in place of the 5000 ms default, which would make both waits below far longer.
    const auto timeout = std::chrono::milliseconds(300);
    auto store = make_system_secret_store(timeout);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store->get_secret("obs_password"), std::nullopt);
    // Taken before the write, so that it measures the read alone.
    auto waited = std::chrono::steady_clock::now() - start;
    auto saved = store->set_secret("obs_password", "value");

    // The read really waited for the store up to its deadline before giving up.
    EXPECT_GE(waited, timeout);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message.starts_with(NO_ACCESS)) << saved.error().message;
    // Only the lower bound is asserted; the actual time is printed for the reader.
    std::printf("a read against a silent bus gave up after %.0f ms with a %lld ms bound\n",
                std::chrono::duration<double, std::milli>(waited).count(), static_cast<long long>(timeout.count()));
    // The listener stays open until both calls are over; closing it sooner would turn the silence
    // into a refused connection.
    close(listener);
}

}  // namespace
}  // namespace vantore
