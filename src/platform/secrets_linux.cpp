// The credential store on Linux: the Secret Service (gnome-keyring or any
// other implementation on the session bus) reached through libsecret.
//
// Every call opens its own service proxy and runs libsecret's asynchronous
// API on a private main context with a deadline: the synchronous API can wait
// forever on an unlock prompt that nobody can answer (no display, a locked
// keyring). Nothing outlives the call, so there is no state to share between
// threads, and the process's shared session-bus connection is let go as soon
// as the call is over, so a later call reads the bus address afresh.

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "core/text.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/glib_ptr.h"
#include "platform/secrets.h"

namespace vantore {

// Log lines name the secret last: a name such as obs_password would otherwise
// make the log's redaction swallow the word that follows it.

namespace {

constexpr std::string_view SAVE_FAILED = "Couldn't save to the system keyring: {}";
constexpr std::string_view NO_ACCESS = "Couldn't access platform secure storage: {}";
constexpr std::string_view REFUSED = "Platform secure storage failure: {}";
constexpr std::string_view AMBIGUOUS = "Entry is matched by {} credentials: {}";
constexpr std::string_view LOG_TARGET = "vantore_lib::secrets";

// After the deadline the call is cancelled; cancelled D-Bus calls and prompts
// wind down within this grace, after which the call gives up on them.
constexpr gint64 GRACE_US = 1'000'000;

const SecretSchema* vantore_schema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.quorvane.Vantore.Secret";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

using AttributesPtr = GHashTablePtr;

struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

using ItemListPtr = GObjectListPtr;

AttributesPtr attributes_for(std::string_view name)
{
    AttributesPtr attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attrs.get(), g_strdup("service"),
                        g_strndup(SECRET_SERVICE_NAME.data(), SECRET_SERVICE_NAME.size()));
    g_hash_table_insert(attrs.get(), g_strdup("username"), g_strndup(name.data(), name.size()));
    return attrs;
}

// Why a call to the store failed, sorted the way the user needs to hear it:
// the store could not be reached (no bus, no keyring, locked with no way to
// unlock it, no answer in time) or it refused the operation.
struct Failure {
    bool unreachable = false;
    std::string reason;

    std::string sentence() const { return format(unreachable ? NO_ACCESS : REFUSED, reason); }
};

bool is_unreachable(const GError* error)
{
    if (error->domain == G_IO_ERROR) {
        return true;  // sockets, addresses, cancelled at our deadline
    }
    if (error->domain == SECRET_ERROR) {
        return error->code == SECRET_ERROR_IS_LOCKED;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_AUTH_FAILED:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
        }
    }
    return false;
}

// The result of one asynchronous step. Lives on the heap: when a step has to
// be abandoned its callback may still be queued on the call's context.
struct Pending {
    GAsyncResult* result = nullptr;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data)
{
    static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// One call to the Secret Service: a private main context made the thread's
// default for the call, a cancellable that fires at the deadline, and the
// connection and service proxy of this call alone.
class KeyringCall {
public:
    explicit KeyringCall(std::chrono::milliseconds budget)
        : m_context(g_main_context_new()), m_cancellable(g_cancellable_new()),
          m_deadline(g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(budget).count())
    {
        g_main_context_push_thread_default(m_context);
    }

    ~KeyringCall()
    {
        m_service.reset();
        // Let the proxy's unsubscriptions and the like finish on this context,
        // so that nothing keeps the bus connection once the call is over.
        while (g_main_context_iteration(m_context, FALSE)) {}
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
        g_object_unref(m_cancellable);
    }

    KeyringCall(const KeyringCall&) = delete;
    KeyringCall& operator=(const KeyringCall&) = delete;

    // Opens the Secret Service on the session bus, with a session for moving
    // secrets. The proxy is this call's own, never the cached shared one.
    bool open(Failure& failure)
    {
        GAsyncResult* result = step(failure, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, data);
        });
        if (!result) {
            return false;
        }
        GError* raw = nullptr;
        m_service.reset(secret_service_open_finish(result, &raw));
        g_object_unref(result);
        if (!m_service) {
            return take_failure(raw, failure);
        }
        return true;
    }

    SecretService* service() const { return m_service.get(); }

    // Starts one asynchronous operation and waits for it within the call's
    // deadline. Returns its result (owned by the caller) or none with the
    // failure filled in.
    template <typename Start>
    GAsyncResult* step(Failure& failure, Start&& start)
    {
        if (m_timed_out) {
            failure = timed_out();
            return nullptr;
        }
        auto* pending = new Pending;
        start(m_cancellable, on_ready, pending);
        if (!pump(pending, m_deadline)) {
            log_warn(LOG_TARGET, "the keyring did not wind down a cancelled call; leaving it behind");
            failure = timed_out();
            return nullptr;  // `pending` stays behind for the queued callback
        }
        GAsyncResult* result = pending->result;
        delete pending;
        return result;
    }

    // Turns a GError into the failure of this call.
    bool take_failure(GError* raw, Failure& failure) const
    {
        GErrorPtr error(raw);
        if (m_timed_out) {
            failure = timed_out();
        } else if (!error) {
            failure = Failure{false, "unknown error"};
        } else {
            failure = Failure{is_unreachable(error.get()), error->message};
        }
        return false;
    }

private:
    Failure timed_out() const { return Failure{true, "the keyring did not answer in time (it may be locked)"}; }

    // Runs the context until the pending step completes. At `deadline` the
    // call is cancelled; a step that does not wind down within the grace is
    // left behind. Answers whether the step completed.
    bool pump(Pending* pending, gint64 deadline)
    {
        gint64 give_up = 0;
        while (!pending->result) {
            gint64 now = g_get_monotonic_time();
            if (give_up == 0 && now >= deadline) {
                m_timed_out = true;
                g_cancellable_cancel(m_cancellable);
                give_up = now + GRACE_US;
                continue;
            }
            if (give_up != 0 && now >= give_up) {
                return false;
            }
            gint64 wake = give_up != 0 ? give_up : deadline;
            GSource* timer = g_timeout_source_new(static_cast<guint>((wake - now + 999) / 1000));
            g_source_set_callback(
                timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, m_context);
            g_main_context_iteration(m_context, TRUE);
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        return true;
    }

    GMainContext* m_context;
    GCancellable* m_cancellable;
    gint64 m_deadline;
    bool m_timed_out = false;
    GObjectPtr<SecretService> m_service;
};

// Finds the items of one secret. With `load_secrets` their values come along.
bool search(KeyringCall& call, std::string_view name, bool load_secrets, ItemListPtr& items, Failure& failure)
{
    AttributesPtr attrs = attributes_for(name);
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GAsyncResult* result = call.step(failure, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_service_search(call.service(), vantore_schema(), attrs.get(), flags, c, cb, data);
    });
    if (!result) {
        return false;
    }
    GError* raw = nullptr;
    items.reset(secret_service_search_finish(call.service(), result, &raw));
    g_object_unref(result);
    if (raw) {
        return call.take_failure(raw, failure);
    }
    return true;
}

std::string item_paths(GList* items)
{
    std::string list;
    for (GList* it = items; it; it = it->next) {
        if (!list.empty()) {
            list += ", ";
        }
        list += g_dbus_proxy_get_object_path(G_DBUS_PROXY(it->data));
    }
    return list;
}

class LinuxSecretStore final : public SecretStore {
public:
    explicit LinuxSecretStore(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

    std::optional<std::string> get_secret(std::string_view name) override
    {
        if (!check_secret_name(name)) {
            return std::nullopt;
        }
        KeyringCall call(m_timeout);
        Failure failure;
        ItemListPtr items;
        if (!call.open(failure) || !search(call, name, true, items, failure)) {
            log_warn(LOG_TARGET, format("the keyring failed ({}) reading {}", failure.sentence(), name));
            return std::nullopt;
        }
        // Two entries for one name (left by another tool) give no answer
        // rather than a guess between them.
        guint count = g_list_length(items.get());
        if (count > 1) {
            log_warn(LOG_TARGET, format("the keyring refused ({}) reading {}",
                                        format(AMBIGUOUS, count, item_paths(items.get())), name));
        }
        if (count != 1) {
            return std::nullopt;
        }
        SecretValuePtr value(secret_item_get_secret(SECRET_ITEM(items->data)));
        if (!value) {
            return std::nullopt;  // still locked
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string_view text(bytes, length);
        if (!utf16_length(text)) {
            return std::nullopt;
        }
        return std::string(text);
    }

    Result<void> set_secret(std::string_view name, std::string_view value) override
    {
        TRY(check_secret_name(name));
        if (value.empty()) {
            delete_secret(name);
            return ok();
        }
        if (auto checked = check_secret_value(value); !checked) {
            return fail(format(SAVE_FAILED, checked.error().message));
        }

        KeyringCall call(m_timeout);
        Failure failure;
        ItemListPtr items;
        if (!call.open(failure) || !search(call, name, false, items, failure)) {
            return fail(format(SAVE_FAILED, failure.sentence()));
        }
        guint count = g_list_length(items.get());
        if (count > 1) {
            return fail(format(SAVE_FAILED, format(AMBIGUOUS, count, item_paths(items.get()))));
        }

        // libsecret keeps the value in locked memory and wipes it when freed.
        SecretValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
        GAsyncResult* result = nullptr;
        if (count == 1) {
            // Replace the value where it is, whichever collection holds it.
            auto* item = SECRET_ITEM(items->data);
            result = call.step(failure, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                secret_item_set_secret(item, secret.get(), c, cb, data);
            });
            if (result) {
                GError* raw = nullptr;
                bool done = secret_item_set_secret_finish(item, result, &raw);
                g_object_unref(result);
                if (!done) {
                    call.take_failure(raw, failure);
                    return fail(format(SAVE_FAILED, failure.sentence()));
                }
                return ok();
            }
        } else {
            AttributesPtr attrs = attributes_for(name);
            std::string label = std::string(name) + "." + std::string(SECRET_SERVICE_NAME);
            result = call.step(failure, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                secret_service_store(call.service(), vantore_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                     label.c_str(), secret.get(), c, cb, data);
            });
            if (result) {
                GError* raw = nullptr;
                bool done = secret_service_store_finish(call.service(), result, &raw);
                g_object_unref(result);
                if (!done) {
                    call.take_failure(raw, failure);
                    return fail(format(SAVE_FAILED, failure.sentence()));
                }
                return ok();
            }
        }
        return fail(format(SAVE_FAILED, failure.sentence()));
    }

    void delete_secret(std::string_view name) override
    {
        if (!check_secret_name(name)) {
            return;
        }
        KeyringCall call(m_timeout);
        Failure failure;
        if (!call.open(failure)) {
            log_warn(LOG_TARGET, format("the keyring failed ({}) deleting {}", failure.sentence(), name));
            return;
        }
        AttributesPtr attrs = attributes_for(name);
        GAsyncResult* result = call.step(failure, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_service_clear(call.service(), vantore_schema(), attrs.get(), c, cb, data);
        });
        if (result) {
            // A secret that is not there is what the caller wanted anyway.
            GError* raw = nullptr;
            secret_service_clear_finish(call.service(), result, &raw);
            g_object_unref(result);
            if (raw) {
                call.take_failure(raw, failure);
            } else {
                return;
            }
        }
        log_warn(LOG_TARGET, format("the keyring failed ({}) deleting {}", failure.sentence(), name));
    }

private:
    std::chrono::milliseconds m_timeout;
};

}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store(std::chrono::milliseconds timeout)
{
    return std::make_unique<LinuxSecretStore>(timeout);
}

}  // namespace vantore
