#pragma once
// Owning handles for what the Linux ports get from C libraries: XCB replies
// (freed with free), GLib strings, objects, variants and errors.
#include <glib-object.h>
#include <glib.h>

#include <cstdlib>
#include <memory>

namespace kiv::ports {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct GObjectDeleter {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

// An XCB reply; null when the request failed.
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;
template <class T>
XcbReply<T> reply(T* r) {
  return XcbReply<T>(r);
}

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace kiv::ports
