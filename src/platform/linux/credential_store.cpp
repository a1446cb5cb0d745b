#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include "base/loaded_library.hpp"

namespace tessavon::platform {
namespace {

// libsecret, loaded when the credential store is first opened: the start
// opens it on the blocking pool, so its loading no longer delays the tray.
constexpr const char* kSecretLibrary = "libsecret-1.so.0";

#define TESSAVON_SECRET_FUNCTIONS(F) \
  F(secret_attributes_build)         \
  F(secret_password_clear_sync)      \
  F(secret_password_store_sync)      \
  F(secret_service_get_sync)         \
  F(secret_service_lookup_sync)      \
  F(secret_value_get_text)           \
  F(secret_value_unref)

struct SecretLibrary {
  TESSAVON_SECRET_FUNCTIONS(TESSAVON_LIBRARY_POINTER)
};

const Result<SecretLibrary>& secret_library() {
  static const Result<SecretLibrary> library = load_library_table<SecretLibrary>(
      kSecretLibrary, [](LibraryFunctions& functions, SecretLibrary& table) {
        TESSAVON_SECRET_FUNCTIONS(TESSAVON_LIBRARY_FIND)
      });
  return library;
}

const SecretSchema* schema() {
  static const SecretSchema s = {"com.tessavon.desktop.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"NULL", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Whether the Secret Service runs on the proxy's bus, or can be started:
// false only when the bus says no program provides it.
bool keyring_on_bus(GDBusProxy* service) {
  gchar* owner = g_dbus_proxy_get_name_owner(service);
  if (owner != nullptr) {
    g_free(owner);
    return true;
  }
  GError* error = nullptr;
  GVariant* started = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(service), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "StartServiceByName",
      g_variant_new("(su)", g_dbus_proxy_get_name(service), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  if (started != nullptr) g_variant_unref(started);
  const bool none = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
  if (error != nullptr) g_error_free(error);
  return !none;
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(const SecretLibrary& ls, SecretService* service, std::string name,
                     std::string account)
      : ls_(ls), service_(service), name_(std::move(name)), account_(std::move(account)) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }

  // Asked of the service this entry holds: the password functions would
  // look the service up again, a second round of calls to the keyring.
  Result<std::optional<std::string>> read() override {
    GError* error = nullptr;
    GHashTable* attributes = ls_.secret_attributes_build(schema(), "service", name_.c_str(),
                                                         "account", account_.c_str(), nullptr);
    SecretValue* value =
        ls_.secret_service_lookup_sync(service_, schema(), attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
      if (value) ls_.secret_value_unref(value);
      return internal(take_error(error, "the credential store could not be read"));
    }
    if (!value) return std::optional<std::string>();
    // A secret that is not text (none of ours) reads as none.
    const gchar* text = ls_.secret_value_get_text(value);
    std::optional<std::string> out;
    if (text) out.emplace(text);
    ls_.secret_value_unref(value);
    return out;
  }

  Status write(const std::string& secret) override {
    GError* error = nullptr;
    gboolean ok = ls_.secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Tessavon sign-in", secret.c_str(), nullptr, &error,
        "service", name_.c_str(), "account", account_.c_str(), nullptr);
    if (!ok || error) return internal(take_error(error, "the credential store refused the secret"));
    return {};
  }

  Status remove() override {
    GError* error = nullptr;
    // FALSE without an error means nothing matched: that is success here.
    ls_.secret_password_clear_sync(schema(), nullptr, &error, "service", name_.c_str(), "account",
                                   account_.c_str(), nullptr);
    if (error)
      return internal(take_error(error, "the credential store could not delete the secret"));
    return {};
  }

 private:
  const SecretLibrary& ls_;
  SecretService* service_;
  std::string name_;
  std::string account_;
};

}  // namespace

Result<std::unique_ptr<CredentialEntry>> open_credential_entry(const std::string& service,
                                                               const std::string& account) {
  const auto& library = secret_library();
  if (!library) return internal(library.error());
  const SecretLibrary& ls = *library;
  GError* error = nullptr;
  SecretService* secret_service = ls.secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!secret_service) return internal(take_error(error, "no Secret Service is running"));
  if (error) g_error_free(error);
  // A session bus on which no program is, or can be started as, the Secret
  // Service: a desktop without a keyring, not a failure. (The service is
  // started here as its first call would start it.)
  if (!keyring_on_bus(G_DBUS_PROXY(secret_service))) {
    g_object_unref(secret_service);
    return std::unique_ptr<CredentialEntry>();
  }
  return std::unique_ptr<CredentialEntry>(
      std::make_unique<SecretServiceEntry>(ls, secret_service, service, account));
}

}  // namespace tessavon::platform
