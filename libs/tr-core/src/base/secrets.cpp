// The Anthropic API key in the environment or in the Secret Service (the OS keychain).
// The key is never written to a file, printed or logged here.
#include "tr_core/base/secrets.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/shared_library.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::secrets {

namespace {

constexpr const char* kService = "tallowreach";
// Read and deleted but never written: keychain_key copies a key found under this service to
// kService.
constexpr const char* kFormerService = "emberglade";
constexpr const char* kAccount = "anthropic_api_key";
constexpr const char* kLabel = "Tallowreach Anthropic API key";

// Generic-password items are matched by their service and account alone, so an
// item saved by another program under the same pair is found too.
const SecretSchema* schema() {
  // Built once on first use; the static keeps the returned pointer valid for every later libsecret
  // call.
  static const SecretSchema s = [] {
    SecretSchema schema{};
    schema.name = "org.freedesktop.Secret.Generic";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
  }();
  return &s;
}

// libsecret and the GLib functions used with it, loaded on first use.
struct Secret {
  // The header supplies the exact signatures through decltype, which does not evaluate its
  // operand, so naming a function here creates no link-time reference to the library.
  decltype(&secret_password_lookupv_binary_sync) lookup;
  decltype(&secret_password_storev_binary_sync) store;
  decltype(&secret_password_clearv_sync) clear;
  decltype(&secret_value_new) value_new;
  decltype(&secret_value_get) value_get;
  decltype(&secret_value_unref) value_unref;
  decltype(&g_hash_table_new) hash_table_new;
  decltype(&g_hash_table_insert) hash_table_insert;
  decltype(&g_hash_table_unref) hash_table_unref;
  decltype(&g_str_hash) str_hash;
  decltype(&g_str_equal) str_equal;
  decltype(&g_error_free) error_free;
};

// Library::open throws when a library is not installed. api_key catches that and reports no key.
const Secret& libsecret() {
  return shared_library::load_once<Secret>([](Secret& api) {
    const auto lib = shared_library::Library::open("libsecret", "libsecret-1.so.0");
    lib.bind(api.lookup, "secret_password_lookupv_binary_sync");
    lib.bind(api.store, "secret_password_storev_binary_sync");
    lib.bind(api.clear, "secret_password_clearv_sync");
    lib.bind(api.value_new, "secret_value_new");
    lib.bind(api.value_get, "secret_value_get");
    lib.bind(api.value_unref, "secret_value_unref");
    const auto glib = shared_library::Library::open("GLib", "libglib-2.0.so.0");
    glib.bind(api.hash_table_new, "g_hash_table_new");
    glib.bind(api.hash_table_insert, "g_hash_table_insert");
    glib.bind(api.hash_table_unref, "g_hash_table_unref");
    glib.bind(api.str_hash, "g_str_hash");
    glib.bind(api.str_equal, "g_str_equal");
    glib.bind(api.error_free, "g_error_free");
  });
}

// One keychain item, named by service and account.
struct Entry {
  std::string service;
  std::string account;
};

// Checks the names only and does not touch the keychain, so a bad entry fails before any library
// is loaded.
Entry open_entry(const char* service) {
  Entry e{service, kAccount};
  if (e.service.empty() || e.account.empty() || !text::valid_utf8(e.service) || !text::valid_utf8(e.account))
    throw Error("a keychain entry needs a non-empty service and account");
  return e;
}

// The item's attributes; the table borrows the entry's strings.
struct Attributes {
  // The table is made without free functions, so releasing it leaves the strings alone; the Entry
  // must outlive this object. Hashing and comparing by content lets libsecret find "service"
  // through a pointer of its own.
  Attributes(const Secret& api, const Entry& e) : api(api), table(api.hash_table_new(api.str_hash, api.str_equal)) {
    api.hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(e.service.c_str()));
    api.hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(e.account.c_str()));
  }
  ~Attributes() { api.hash_table_unref(table); }
  // A copy would release the same table twice.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  const Secret& api;
  GHashTable* table;
};

// Takes ownership of err, which may be null. The message is copied before the error that holds it
// is freed; a missing or empty message gives the fallback.
std::string take_message(GError* err, const char* fallback) {
  std::string msg = (err && err->message && *err->message) ? err->message : fallback;
  if (err) libsecret().error_free(err);
  return msg;
}

// The split between not_found and failed matters to keychain_key, which tries the former service
// only after not_found. The text is filled only when found.
struct ReadResult {
  enum class Status { found, not_found, failed } status;
  std::string text;
};

// Keychain errors come back as a status, but loading the libraries can still throw.
ReadResult read_entry(const Entry& e) {
  const Secret& api = libsecret();
  Attributes attributes(api, e);
  GError* err = nullptr;
  SecretValue* value = api.lookup(schema(), attributes.table, nullptr, &err);
  // The error is checked first, because a null value without an error means that no item matched.
  if (err != nullptr) {
    api.error_free(err);
    if (value) api.value_unref(value);
    return {ReadResult::Status::failed, {}};
  }
  if (value == nullptr) return {ReadResult::Status::not_found, {}};
  gsize len = 0;
  const gchar* data = api.value_get(value, &len);
  // The bytes belong to value, so they are copied before it is released. The explicit length keeps
  // any NUL bytes inside the secret.
  std::string text = data ? std::string(data, len) : std::string();
  api.value_unref(value);
  // Reported as failed and not as not_found, so keychain_key does not overwrite the unreadable
  // item with the former key.
  if (!text::valid_utf8(text)) return {ReadResult::Status::failed, {}};
  return {ReadResult::Status::found, std::move(text)};
}

// Creates the item in the default collection or replaces its secret.
void write_entry(const Entry& e, std::string_view secret) {
  const Secret& api = libsecret();
  Attributes attributes(api, e);
  // The length is passed because a string_view need not end in NUL. An empty view may hold a null
  // pointer, so "" takes its place.
  SecretValue* value =
      api.value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  gboolean ok = api.store(schema(), attributes.table, SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr, &err);
  // Released before the check below, so that the throwing path does not leak it.
  api.value_unref(value);
  if (!ok || err != nullptr) throw Error(take_message(err, "the Secret Service did not save the item"));
}

// True when an item was removed, false when there was none.
bool delete_entry(const Entry& e) {
  const Secret& api = libsecret();
  Attributes attributes(api, e);
  GError* err = nullptr;
  gboolean removed = api.clear(schema(), attributes.table, nullptr, &err);
  // A FALSE result alone is no failure; only err tells a fault from an absent item.
  if (err != nullptr) throw Error(take_message(err, "the Secret Service did not remove the item"));
  return removed != FALSE;
}

// Looks under the current service first, then under the former one, whose key is copied to the
// current service on the way. The true in the result marks a key from the keychain; api_key sets
// false for one from the environment.
std::optional<ApiKey> keychain_key() {
  Entry current = open_entry(kService);
  ReadResult r = read_entry(current);
  switch (r.status) {
    case ReadResult::Status::found:
      return ApiKey{std::move(r.text), true};
    // An item that may exist but cannot be read ends the search, so an older key from the former
    // service does not silently take its place.
    case ReadResult::Status::failed:
      return std::nullopt;
    case ReadResult::Status::not_found:
      break;
  }
  Entry former = open_entry(kFormerService);
  ReadResult old = read_entry(former);
  if (old.status != ReadResult::Status::found) return std::nullopt;
  // A failed copy must not withhold a key that was read. The former item is left in place, so
  // later lookups can still find it.
  try {
    write_entry(current, old.text);
  } catch (const std::exception&) {
    // The next lookup copies it again.
  }
  // Moved from only now, since write_entry above reads the same string.
  return ApiKey{std::move(old.text), true};
}

}  // namespace

// The environment wins over the keychain. A value of " abc " gives "abc"; one that is unset, all
// white space or not valid UTF-8 falls through to the keychain.
std::optional<ApiKey> api_key(const Environment& environment) {
  if (auto env = tr_core::Environment::nonempty(environment.anthropic_api_key); env && text::valid_utf8(*env)) {
    std::string_view trimmed = text::trim_unicode(*env);
    if (!trimmed.empty()) return ApiKey{std::string(trimmed), false};
  }
  try {
    return keychain_key();
  } catch (const std::exception&) {
    // A machine without libsecret looks the same to the caller as one with no key saved.
    return std::nullopt;
  }
}

void store_api_key(std::string_view key) {
  Entry current = with_context("opening OS keychain", [] { return open_entry(kService); });
  with_context("saving key to OS keychain", [&] {
    // Checked before writing because read_entry would refuse such a secret later.
    if (!text::valid_utf8(key)) throw Error("the key is not valid UTF-8");
    // Trimmed as api_key trims the environment's value, so a pasted line break does not become
    // part of the key.
    write_entry(current, text::trim_unicode(key));
  });
}

// Both items must go: if the former one stayed, the next keychain_key call would find it and copy
// it back under the current service. The result is true when at least one existed.
bool delete_api_key() {
  auto [current, former] = with_context(
      "opening OS keychain", [] { return std::pair<Entry, Entry>(open_entry(kService), open_entry(kFormerService)); });
  return with_context("removing key from OS keychain", [&] {
    bool removed = delete_entry(current);
    // Called in a statement of its own, since writing removed || delete_entry(former) would skip
    // the former item whenever the current one had existed.
    if (delete_entry(former)) removed = true;
    return removed;
  });
}

}  // namespace tr_core::secrets
