#pragma once
// Owning holders for GLib, GObject and WebKit values: one per kind of release, so that every
// early return gives back what it took and nothing is released twice.
//
//   auto view = webview::gobj::adopt(webkit_web_view_new());   // takes the new reference
//   auto request = webview::gobj::retain(raw_request);          // takes one more reference
//   webview::gobj::Chars text(g_uri_unescape_string(...));      // g_free
//   webview::gobj::Error error;  call(..., error.out());        // g_error_free
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace webview::gobj {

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
using UserScript = std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>>;
using Variant = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;
using Pixbuf = Ptr<GdkPixbuf>;
using Cursor = Ptr<GdkCursor>;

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

}  // namespace webview::gobj
