#pragma once

// Owning pointers for GLib and GObject values: each frees its value the way
// GLib asks when it goes. Only the Linux files of the platform include this.

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace vantore {

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
// Any GObject: GFile, GAppInfo, GDBusConnection, SecretService, ...
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GKeyFileDeleter {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileDeleter>;

struct GHashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

// A list that owns a reference to each of its GObjects.
struct GObjectListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using GObjectListPtr = std::unique_ptr<GList, GObjectListFree>;

}  // namespace vantore
