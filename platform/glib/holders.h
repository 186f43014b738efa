#pragma once
// Owning holders for GLib and GObject values, one per kind of release, so that every early
// return gives back what it took and nothing is released twice. GLib only: any layer that
// talks to GLib or GIO can use them (the web-view layer adds its WebKit and GDK kinds).
//
//   auto bus = gobj::adopt(g_bus_get_sync(...));       // takes the new reference
//   auto request = gobj::retain(raw_request);          // takes one more reference
//   gobj::Chars text(g_uri_unescape_string(...));      // g_free
//   gobj::Error error;  call(..., error.out());        // g_error_free
#include <glib-object.h>

#include <memory>

namespace gobj {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};

// A GObject of type T (or one derived from it): one reference.
template <class T>
using Ptr = std::unique_ptr<T, Releaser<g_object_unref>>;

template <class T>
Ptr<T> adopt(T* object) {
  return Ptr<T>(object);
}
template <class T>
Ptr<T> retain(T* object) {
  return Ptr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

using Chars = std::unique_ptr<gchar, Releaser<g_free>>;
using Bytes = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;
using Variant = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;

// A GError slot: pass out() to the call that may fail, read it afterwards.
class Error {
 public:
  Error() = default;
  explicit Error(GError* error) : error_(error) {}
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { reset(); }
  GError** out() {
    reset();
    return &error_;
  }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  const char* message() const { return error_ && error_->message ? error_->message : "unknown error"; }

 private:
  void reset() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }
  GError* error_ = nullptr;
};

}  // namespace gobj
