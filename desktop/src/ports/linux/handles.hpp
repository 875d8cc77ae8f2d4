#pragma once
// Owning handles for what the Linux ports get from C libraries: XCB replies,
// events and errors (freed with free), GLib strings, string arrays, byte
// buffers, objects, variants, variant iterators, key files and errors, and
// anything else a single C function frees. The curl handles, used above the
// ports too, are in base/curl_handles.hpp.
#include <glib-object.h>
#include <glib.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

// out() passed through "..." (g_variant_get and the like) reaches the C
// function as the helper itself, which then fills the helper, not the
// handle: every file that holds handles rejects a class object given to
// "...".
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic error "-Wconditionally-supported"
#endif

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
struct GVariantIterDeleter {
  void operator()(GVariantIter* i) const { g_variant_iter_free(i); }
};
struct GKeyFileDeleter {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
struct GStrvDeleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};
struct GBytesDeleter {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
// Frees with `Free`, for the kinds a library frees with a function of its
// own: Owned<XWMHints, XFree>, Owned<pa_operation, pa_operation_unref>.
template <auto Free>
struct CallDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// An XCB reply; null when the request failed.
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;
template <class T>
XcbReply<T> reply(T* r) {
  return XcbReply<T>(r);
}
// An event the connection handed over; the error of a checked request, null
// when it succeeded.
using XcbEvent = XcbReply<xcb_generic_event_t>;
using XcbError = XcbReply<xcb_generic_error_t>;

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GVariantIterPtr = std::unique_ptr<GVariantIter, GVariantIterDeleter>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileDeleter>;
using GStrvPtr = std::unique_ptr<gchar*, GStrvDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;
template <class T, auto Free>
using Owned = std::unique_ptr<T, CallDeleter<Free>>;

// Lets a C call fill an owning handle through its T** out parameter:
// call(..., out(error)). The handle takes what the call stored when the full
// expression ends (not yet within it: test it in the next statement); it is
// left alone when the call stored nothing. Not for variadic parameters.
template <class Ptr>
class OutParam {
 public:
  explicit OutParam(Ptr& owner) : owner_(owner) {}
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  ~OutParam() {
    if (raw_) owner_.reset(raw_);
  }
  operator typename Ptr::pointer *() { return &raw_; }

 private:
  Ptr& owner_;
  typename Ptr::pointer raw_ = nullptr;
};
template <class Ptr>
OutParam<Ptr> out(Ptr& owner) {
  return OutParam<Ptr>(owner);
}

}  // namespace kiv::ports
