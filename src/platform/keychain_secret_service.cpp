// The freedesktop secret service through libsecret: one item per (service, account), found by
// the attributes "service" and "account" alone, so entries written by other tools with the
// same attributes are read as well. Used on every system other than macOS and Windows.
#if !defined(__APPLE__) && !defined(_WIN32)

#include <libsecret/secret.h>

#include <cstring>

#include "platform/keychain.h"

namespace platform {
namespace {

const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

// Turns a libsecret failure into our error. The library's own text is dropped: it can quote
// object paths and is of no use to the user.
[[noreturn]] void fail(GError* error) {
  bool locked = error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
  g_clear_error(&error);
  if (locked) throw KeychainError("The keychain is locked.");
  throw KeychainError("The secret service could not be used.");
}

void check_text(const std::string& text) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    throw KeychainError("The keychain can hold only text.");
  }
}

class SecretServiceKeychain : public Keychain {
 public:
  std::optional<std::string> read(const std::string& service,
                                  const std::string& account) override {
    check_text(service);
    check_text(account);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(item_schema(), nullptr, &error, "service",
                                               service.c_str(), "account", account.c_str(),
                                               nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_password_free(value);
      fail(error);
    }
    if (value == nullptr) return std::nullopt;  // no error and no value: no such entry
    std::string out(value);
    secret_password_free(value);  // wipes the library's copy
    return out;
  }

  void write(const std::string& service, const std::string& account,
             const std::string& value) override {
    check_text(service);
    check_text(account);
    check_text(value);
    std::string label = service + " " + account;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT,
                                             label.c_str(), value.c_str(), nullptr, &error,
                                             "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    if (error != nullptr || !ok) fail(error);
  }

  bool remove(const std::string& service, const std::string& account) override {
    check_text(service);
    check_text(account);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(item_schema(), nullptr, &error, "service",
                                                  service.c_str(), "account", account.c_str(),
                                                  nullptr);
    if (error != nullptr) fail(error);
    return removed != FALSE;
  }

  // Usable when the session bus answers and a secret service opens a session on it.
  KeychainPriority priority() override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr || error != nullptr) {
      g_clear_error(&error);
      if (service != nullptr) g_object_unref(service);
      return 0.0;
    }
    g_object_unref(service);
    return 5.0;
  }

  std::string name() const override { return "secret_service"; }
};

}  // namespace

std::shared_ptr<Keychain> platform_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace platform

#endif
