#pragma once
// libcurl, opened when the first transfer needs it rather than when the application starts:
// the library and what it brings (GnuTLS, LDAP, SASL, SSH, RTMP) add about 9 ms to every start,
// and most sessions never make a transfer of their own.
#include <curl/curl.h>

#include <memory>

#include "platform/common/error.h"

namespace libcurl {

// The entry points in use, with libcurl's own signatures.
struct Api {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);

  // A transfer handle that is cleaned up with it; empty when libcurl could not make one.
  using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;
  Easy easy() const { return Easy(easy_init(), easy_cleanup); }

  // A share (cookies, names) that is cleaned up with it; empty when libcurl could not make one.
  using Share = std::unique_ptr<CURLSH, CURLSHcode (*)(CURLSH*)>;
  Share share() const { return Share(share_init(), share_cleanup); }

  // A list of texts (request headers, cookies) that is freed with it.
  using List = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;
  List list(curl_slist* items = nullptr) const { return List(items, slist_free_all); }
  // Adds `text` at the end; a list that libcurl cannot grow stays as it was.
  void append(List& list, const char* text) const {
    if (curl_slist* grown = slist_append(list.get(), text)) {
      (void)list.release();
      list.reset(grown);
    }
  }
};

// The library, opened and set up (curl_global_init) on the first call; later calls answer
// the same. Fails with "libcurl could not be loaded: ..." when the system has none.
vel::Result<const Api*> load();

}  // namespace libcurl
