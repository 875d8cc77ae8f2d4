#pragma once
// Owning handles for what the Linux ports get from C libraries: XCB replies
// (freed with free), GLib strings, objects, variants, variant iterators, key
// files and errors. The curl handles, used above the ports too, are in
// base/curl_handles.hpp.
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
struct GVariantIterDeleter {
  void operator()(GVariantIter* i) const { g_variant_iter_free(i); }
};
struct GKeyFileDeleter {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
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
using GVariantIterPtr = std::unique_ptr<GVariantIter, GVariantIterDeleter>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileDeleter>;

// Lets a C call fill an owning handle through its T** out parameter:
// call(..., out(error)). The handle takes what the call stored when the full
// expression ends; it is left alone when the call stored nothing.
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
