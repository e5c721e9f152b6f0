/*
 * Puts the tray icon on the session bus: one exported object answers the item's properties and
 * methods, libdbusmenu serves the menu, and the watcher is asked to list the item. `create` sets
 * this up in one go; the rest happens in GLib callbacks, which need a running main loop and hold
 * the `Impl` as a raw pointer. Registration waits for two events that may come in either order:
 * our bus name is owned and a watcher is present. Clicks return through `on_method` and
 * `on_item_activated` to the callbacks in `Options`.
 */
#include "platform/shell/tray.h"

#include <unistd.h>

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "logging/log.h"
#include "platform/glib_ptr.h"

namespace vantore {

namespace {

// The watcher is given only our bus name, so the object has to sit at the path hosts assume for
// it.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
// Used both for the menu server and as the `Menu` property; the two must agree or hosts look for
// the menu in the wrong place.
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before they reach `on_method`. Keep it in
// step with `property`: a property listed here without a branch there is answered with an error.
constexpr const char* ITEM_XML = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Signal data for one menu entry. Each is held by its own pointer, so its address stays the same
// while the vector of bindings grows.
struct MenuBinding {
    SniTray::Impl* impl;
    std::string id;
};

}  // namespace

// Its address is given to GLib as callback data, so it must stay in one place on the heap until
// the destructor has withdrawn those callbacks.
struct SniTray::Impl {
    Options options;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    // For this id and the two after it, zero means not set up yet; the destructor relies on that.
    guint registration = 0;
    guint owner = 0;
    guint watcher = 0;
    std::string bus_name;
    // The watcher resolves our name when we register, so both must be there.
    bool name_owned = false;
    bool watcher_present = false;
    DbusmenuServer* menu_server = nullptr;
    DbusmenuMenuitem* menu_root = nullptr;
    std::vector<std::unique_ptr<MenuBinding>> bindings;

    // Returns a new floating variant at each call, which the enclosing variant or GDBus takes
    // over. An icon without pixels gives an empty list, not an entry of size zero.
    GVariant* pixmaps() const
    {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        if (!options.icon.argb.empty()) {
            // The bytes are copied here, so the variant doesn't depend on `options` afterwards.
            GVariant* bytes =
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, options.icon.argb.data(), options.icon.argb.size(), 1);
            g_variant_builder_add(&builder, "(ii@ay)", options.icon.width, options.icon.height, bytes);
        }
        return g_variant_builder_end(&builder);
    }

    // Gives null for an unknown name, which `on_get_property` turns into a D-Bus error.
    GVariant* property(const char* name) const
    {
        std::string_view n = name;
        if (n == "Category") {
            return g_variant_new_string("ApplicationStatus");
        }
        if (n == "Id") {
            return g_variant_new_string(options.id.c_str());
        }
        if (n == "Title") {
            return g_variant_new_string(options.title.c_str());
        }
        if (n == "Status") {
            return g_variant_new_string("Active");
        }
        if (n == "WindowId") {
            return g_variant_new_int32(0);
        }
        if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName") {
            return g_variant_new_string("");
        }
        if (n == "IconPixmap") {
            return pixmaps();
        }
        if (n == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), options.title.c_str(), "");
        }
        if (n == "ItemIsMenu") {
            // Hosts then send a left click as Activate and open the menu on
            // a right click only.
            return g_variant_new_boolean(FALSE);
        }
        if (n == "Menu") {
            return g_variant_new_object_path(MENU_PATH);
        }
        return nullptr;
    }

    // Returns at once; the reply, or a failure after at most 5 seconds, goes to `on_registered`.
    // No `Impl` is passed along, so a reply that arrives after the tray is gone touches nothing
    // freed.
    void register_with_watcher()
    {
        g_dbus_connection_call(connection, WATCHER_NAME, "/StatusNotifierWatcher", WATCHER_NAME,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &Impl::on_registered, nullptr);
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        GErrorPtr owned_error(error);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        // A refusal is only logged. The next attempt comes when a watcher appears again.
        if (error != nullptr) {
            log_warn("vantore_lib::tray", std::string("the tray host refused the icon: ") + error->message);
        }
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        // Answered before the callback runs, so the host doesn't wait for `activate`. The call
        // also gives up `invocation`, which must not be used afterwards. The other declared
        // methods get the same empty reply and do nothing more.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (std::string_view(method) == "Activate" && self->options.activate) {
            self->options.activate();
        }
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError** error, gpointer data)
    {
        GVariant* value = static_cast<Impl*>(data)->property(name);
        // GDBus expects either a value or a set error, so null must not go back alone.
        if (value == nullptr) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        }
        return value;
    }

    // Called by both events; whichever comes second registers. After a watcher restart
    // `name_owned` is still true, so its appearance alone is enough.
    void register_when_possible()
    {
        if (name_owned && watcher_present) {
            register_with_watcher();
        }
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        self->watcher_present = true;
        self->register_when_possible();
        // Tells that a watcher exists, not that it took the icon: the registration just sent
        // hasn't been answered yet.
        if (self->options.host_changed) {
            self->options.host_changed(true);
        }
    }

    // GLib also calls this at the start when nobody owns the watcher's name, which is how
    // `host_changed` gets a first answer of false.
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        self->watcher_present = false;
        if (self->options.host_changed) {
            self->options.host_changed(false);
        }
    }

    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        self->name_owned = true;
        self->register_when_possible();
    }

    static void on_item_activated(DbusmenuMenuitem*, guint, gpointer data)
    {
        auto* binding = static_cast<MenuBinding*>(data);
        if (binding->impl->options.menu) {
            binding->impl->options.menu(binding->id);
        }
    }

    // Each handle is tested because `create` can return early with only some of them made. What
    // calls back into this object goes first, and the connection goes last because unregistering
    // still needs it.
    ~Impl()
    {
        if (watcher != 0) {
            g_bus_unwatch_name(watcher);
        }
        if (owner != 0) {
            g_bus_unown_name(owner);
        }
        if (registration != 0) {
            g_dbus_connection_unregister_object(connection, registration);
        }
        if (menu_server != nullptr) {
            g_object_unref(menu_server);
        }
        // The bindings are members and are destroyed after this body, so our menu references go
        // before the data their signals point to.
        if (menu_root != nullptr) {
            g_object_unref(menu_root);
        }
        if (node != nullptr) {
            g_dbus_node_info_unref(node);
        }
        if (connection != nullptr) {
            g_object_unref(connection);
        }
    }
};

// `pixels` must hold `height` rows, `stride` bytes apart, with at least three bytes for each
// pixel. Any channel count other than 4 is read as colour without alpha.
TrayIcon tray_icon_from_rgba(int width, int height, int stride, int channels, const std::uint8_t* pixels)
{
    TrayIcon icon{width, height, {}};
    // Widening `width` first makes the whole product a `size_t`, so it doesn't overflow an `int`.
    // A 2 by 2 icon reserves 16 bytes.
    icon.argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = row + x * channels;
            // Pushed byte by byte as A, R, G, B, which is network order whatever the machine's own
            // byte order.
            icon.argb.push_back(channels == 4 ? p[3] : 0xff);
            icon.argb.push_back(p[0]);
            icon.argb.push_back(p[1]);
            icon.argb.push_back(p[2]);
        }
    }
    return icon;
}

SniTray::SniTray(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Defined here because `Impl` is incomplete in the header and `unique_ptr` needs the full type to
// delete it.
SniTray::~SniTray() = default;

// Fails when there is no session bus or the object can't be exported. Success doesn't mean the
// icon shows: the name and the watcher are reported later.
Result<std::unique_ptr<SniTray>> SniTray::create(Options options)
{
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);

    GError* error = nullptr;
    // GLib shares one session connection within the process, so the destructor gives up a
    // reference and doesn't close the bus.
    impl->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (impl->connection == nullptr) {
        GErrorPtr owned_error(error);
        return fail(std::string("no session bus for the tray icon: ") + error->message);
    }
    impl->node = g_dbus_node_info_new_for_xml(ITEM_XML, &error);
    VANTORE_ASSERT(impl->node != nullptr, "the tray's interface description is fixed and valid");

    static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get_property, nullptr, {}};
    impl->registration = g_dbus_connection_register_object(impl->connection, ITEM_PATH, impl->node->interfaces[0],
                                                           &vtable, impl.get(), nullptr, &error);
    // Zero means failure, for instance when this process already exports the interface at this
    // path, as a second tray would.
    if (impl->registration == 0) {
        GErrorPtr owned_error(error);
        return fail(std::string("can't put up the tray icon: ") + error->message);
    }

    impl->menu_server = dbusmenu_server_new(MENU_PATH);
    impl->menu_root = dbusmenu_menuitem_new();
    for (const auto& item : impl->options.items) {
        GObjectPtr<DbusmenuMenuitem> owned_entry(dbusmenu_menuitem_new());
        DbusmenuMenuitem* entry = owned_entry.get();
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
        // Moving the pointer into `bindings` below leaves the binding at the same address, so the
        // signal data stays valid.
        auto binding = std::make_unique<MenuBinding>(MenuBinding{impl.get(), item.id});
        g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::on_item_activated),
                         binding.get());
        impl->bindings.push_back(std::move(binding));
        dbusmenu_menuitem_child_append(impl->menu_root, entry);
    }
    dbusmenu_server_set_root(impl->menu_server, impl->menu_root);

    // The process id keeps names of different programs apart: process 4711 asks for
    // `org.kde.StatusNotifierItem-4711-1`.
    impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // Owning and watching start last, once the object and the menu are in place, so a host that
    // hears of the item can read it at once.
    impl->owner = g_bus_own_name_on_connection(impl->connection, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               &Impl::on_name_acquired, nullptr, impl.get(), nullptr);
    impl->watcher =
        g_bus_watch_name_on_connection(impl->connection, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, impl.get(), nullptr);
    return std::unique_ptr<SniTray>(new SniTray(std::move(impl)));
}

}  // namespace vantore
