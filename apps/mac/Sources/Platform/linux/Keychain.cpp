#include "Platform/Keychain.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace vesk::platform::keychain {
namespace {

// Items of this program carry its own schema name, so that lookups never match items that
// other programs stored under the same attribute names.
const SecretSchema& schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.vesk.GenericPassword";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return s;
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using Value = std::unique_ptr<SecretValue, SecretValueUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// The table borrows the texts: it must not outlive `service` and `account`.
Attributes attributes(const std::string& service, const std::string& account) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return table;
}

}  // namespace

std::optional<std::string> get(const std::string& service, const std::string& account) {
  GError* raw = nullptr;
  Value value(secret_password_lookupv_binary_sync(&schema(), attributes(service, account).get(), nullptr, &raw));
  Error error(raw);
  if (error || !value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::string(bytes, length);
}

void set(const std::string& service, const std::string& account, std::string_view bytes) {
  // libsecret replaces an item with the same attributes in place, so there is no moment
  // without a value and a failed write leaves the old one.
  Value value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream"));
  const std::string label = service + " " + account;
  GError* raw = nullptr;
  const bool stored = secret_password_storev_binary_sync(&schema(), attributes(service, account).get(),
                                                         SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                         nullptr, &raw);
  Error error(raw);
  if (stored && !error) return;
  throw KeychainError("The keychain did not store \"" + account + "\" of " + service + ": " +
                          (error ? error->message : "unknown failure"),
                      error ? error->code : -1);
}

void remove(const std::string& service, const std::string& account) {
  GError* raw = nullptr;
  secret_password_clearv_sync(&schema(), attributes(service, account).get(), nullptr, &raw);
  Error error(raw);
}

}  // namespace vesk::platform::keychain
