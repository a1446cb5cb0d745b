#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

namespace tessavon::platform {
namespace {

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

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(SecretService* service, std::string name, std::string account)
      : service_(service), name_(std::move(name)), account_(std::move(account)) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }

  Result<std::optional<std::string>> read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", name_.c_str(),
                                                "account", account_.c_str(), nullptr);
    if (error) return internal(take_error(error, "the credential store could not be read"));
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(secret);
    secret_password_free(secret);
    return out;
  }

  Status write(const std::string& secret) override {
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Tessavon sign-in", secret.c_str(), nullptr, &error,
        "service", name_.c_str(), "account", account_.c_str(), nullptr);
    if (!ok || error) return internal(take_error(error, "the credential store refused the secret"));
    return {};
  }

  Status remove() override {
    GError* error = nullptr;
    // FALSE without an error means nothing matched: that is success here.
    secret_password_clear_sync(schema(), nullptr, &error, "service", name_.c_str(), "account",
                               account_.c_str(), nullptr);
    if (error)
      return internal(take_error(error, "the credential store could not delete the secret"));
    return {};
  }

 private:
  SecretService* service_;
  std::string name_;
  std::string account_;
};

}  // namespace

Result<std::unique_ptr<CredentialEntry>> open_credential_entry(const std::string& service,
                                                               const std::string& account) {
  GError* error = nullptr;
  SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!secret_service) return internal(take_error(error, "no Secret Service is running"));
  if (error) g_error_free(error);
  return std::unique_ptr<CredentialEntry>(
      std::make_unique<SecretServiceEntry>(secret_service, service, account));
}

}  // namespace tessavon::platform
