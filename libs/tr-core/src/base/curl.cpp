#include "tr_core/base/curl.hpp"

#include "tr_core/base/error.hpp"
#include "tr_core/base/shared_library.hpp"

namespace tr_core::curl {

const Api& api() {
  return shared_library::load_once<Api>([](Api& api) {
    const auto lib = shared_library::Library::open("libcurl", "libcurl.so.4");
    lib.bind(api.global_init, "curl_global_init");
    lib.bind(api.easy_strerror, "curl_easy_strerror");
    lib.bind(api.easy_init, "curl_easy_init");
    lib.bind(api.easy_cleanup, "curl_easy_cleanup");
    lib.bind(api.easy_setopt, "curl_easy_setopt");
    lib.bind(api.easy_perform, "curl_easy_perform");
    lib.bind(api.easy_getinfo, "curl_easy_getinfo");
    lib.bind(api.slist_append, "curl_slist_append");
    lib.bind(api.slist_free_all, "curl_slist_free_all");
    lib.bind(api.url, "curl_url");
    lib.bind(api.url_dup, "curl_url_dup");
    lib.bind(api.url_cleanup, "curl_url_cleanup");
    lib.bind(api.url_get, "curl_url_get");
    lib.bind(api.url_set, "curl_url_set");
    lib.bind(api.url_strerror, "curl_url_strerror");
    lib.bind(api.free, "curl_free");
    if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      fail("cannot initialise the HTTP client: {}", api.easy_strerror(rc));
  });
}

}  // namespace tr_core::curl
