#include "quic/quic_api.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "tr_net/error.hpp"

namespace tr_net::quic {

namespace {

std::atomic<bool> g_loaded{false};

void* open_library(const char* soname) {
  // Never closed: GnuTLS keeps process-wide state.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    throw Error(ErrorKind::load, std::string("cannot load ") + soname + " (" + (why ? why : "unknown reason") + ")");
  }
  return handle;
}

template <typename F>
void bind(void* handle, const char* soname, F*& out, const char* name) {
  ::dlerror();
  void* address = ::dlsym(handle, name);
  if (!address) throw Error(ErrorKind::load, std::string("cannot load ") + soname + " (no function " + name + ")");
  out = reinterpret_cast<F*>(address);
}

void load(Api& api) {
  constexpr const char* gnutls = "libgnutls.so.30";
  constexpr const char* ngtcp2 = "libngtcp2.so.16";
  constexpr const char* crypto = "libngtcp2_crypto_gnutls.so.8";
  void* g = open_library(gnutls);
  void* n = open_library(ngtcp2);
  void* c = open_library(crypto);
#define TR_NET_BIND_G(name) bind(g, gnutls, api.name, #name);
#define TR_NET_BIND_N(name) bind(n, ngtcp2, api.name, #name);
#define TR_NET_BIND_C(name) bind(c, crypto, api.name, #name);
  TR_NET_GNUTLS_FUNCTIONS(TR_NET_BIND_G)
  TR_NET_NGTCP2_FUNCTIONS(TR_NET_BIND_N)
  TR_NET_CRYPTO_FUNCTIONS(TR_NET_BIND_C)
#undef TR_NET_BIND_G
#undef TR_NET_BIND_N
#undef TR_NET_BIND_C
}

}  // namespace

const Api& api() {
  static Api table{};
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    try {
      load(table);
      g_loaded = true;
    } catch (const Error& e) {
      failure = e;
    }
  });
  if (failure) throw *failure;
  return table;
}

bool loaded() { return g_loaded; }

}  // namespace tr_net::quic
