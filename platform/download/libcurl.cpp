#include "platform/download/libcurl.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace libcurl {
namespace {

struct Loaded {
  Api api{};
  std::string error;  // empty once loaded
};

template <class F>
bool find(void* library, const char* name, F& into, std::string& error) {
  into = reinterpret_cast<F>(::dlsym(library, name));
  if (!into) error = std::string("libcurl could not be loaded: no ") + name;
  return into != nullptr;
}

Loaded open_library() {
  Loaded l;
  // Never closed: transfers may run until the process ends.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    l.error = std::string("libcurl could not be loaded: ") + (why ? why : "unknown error");
    return l;
  }
  CURLcode (*global_init)(long) = nullptr;
  Api& a = l.api;
  std::string& e = l.error;
  if (!find(library, "curl_global_init", global_init, e) || !find(library, "curl_easy_init", a.easy_init, e) ||
      !find(library, "curl_easy_setopt", a.easy_setopt, e) || !find(library, "curl_easy_perform", a.easy_perform, e) ||
      !find(library, "curl_easy_getinfo", a.easy_getinfo, e) ||
      !find(library, "curl_easy_cleanup", a.easy_cleanup, e) ||
      !find(library, "curl_easy_strerror", a.easy_strerror, e) ||
      !find(library, "curl_slist_append", a.slist_append, e) ||
      !find(library, "curl_slist_free_all", a.slist_free_all, e) ||
      !find(library, "curl_share_init", a.share_init, e) || !find(library, "curl_share_setopt", a.share_setopt, e) ||
      !find(library, "curl_share_cleanup", a.share_cleanup, e))
    return l;
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    e = "libcurl could not be set up: " + std::string(a.easy_strerror(code));
  return l;
}

}  // namespace

vel::Result<const Api*> load() {
  static std::once_flag once;
  static Loaded* loaded = nullptr;  // never destroyed, like the library
  std::call_once(once, [] { loaded = new Loaded(open_library()); });
  if (!loaded->error.empty()) return vel::fail(loaded->error);
  return &loaded->api;
}

}  // namespace libcurl
