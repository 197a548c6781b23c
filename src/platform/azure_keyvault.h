// A small Azure Key Vault keys client: wrapkey and unwrapkey (REST API version 7.4) on one
// vault, with a bearer token for the vault's scope from an AzureTokenSource.
//
// A client is bound to one vault URL ("https://<host>[:port]", checked when made) and sends
// requests only there; a key identifier it is handed or given back must name that same vault,
// so a token never goes to another host. Key names and versions are checked before they become
// part of a URL. Nothing here logs; error messages carry no token, key, body or identifier.
// A KeyVaultClient is safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/azure_auth.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/http.h"

namespace platform {

inline constexpr std::string_view KEYVAULT_API_VERSION = "7.4";

// Reasons: "unavailable" (not reached, 5xx or throttled), "refused" (4xx), "invalid_reply",
// "invalid_config" (a malformed vault URL, key name or version), "foreign_key_id" (an
// identifier that does not name this vault's key), "auth" (no token).
class KeyVaultError : public Error {
 public:
  KeyVaultError(std::string reason, const std::string& message, int status = 0)
      : Error(std::move(reason), message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// "{vault}/keys/{name}/{version}" taken apart.
struct KeyVaultKeyId {
  std::string vault_url;  // "https://host[:port]", host in lower case
  std::string name;
  std::string version;  // empty for the unversioned form
  std::string text() const;
};

// The vault URL in its normal form ("https://host[:port]", lower-case host, no trailing
// slash); std::nullopt when it is not such a URL.
std::optional<std::string> normalize_vault_url(std::string_view url);
// A key identifier "https://host[:port]/keys/<name>[/<version>]"; std::nullopt otherwise.
std::optional<KeyVaultKeyId> parse_key_id(std::string_view text);
bool valid_key_name(std::string_view name);
bool valid_key_version(std::string_view version);
// The token scope of a vault: "https://vault.azure.net/.default" or a sovereign cloud's.
std::string keyvault_scope(std::string_view vault_url);

struct KeyVaultWrapResult {
  std::string key_id;  // the full identifier, with the version that wrapped
  std::string encrypted;
};

class KeyVaultClient {
 public:
  // Throws KeyVaultError("invalid_config") for a vault URL that is not "https://host[:port]".
  KeyVaultClient(std::string vault_url, std::shared_ptr<AzureTokenSource> tokens,
                 std::shared_ptr<HttpSession> session = nullptr);

  // Wraps with the given version, or the key's current one when `version` is empty. The
  // returned identifier is checked to name this vault and key.
  KeyVaultWrapResult wrap_key(const std::string& name, const std::string& version,
                              const SecretBytes& key, std::string_view algorithm);
  SecretBytes unwrap_key(const std::string& name, const std::string& version,
                         std::string_view encrypted, std::string_view algorithm);

  const std::string& vault_url() const { return vault_url_; }

 private:
  std::string call(const std::string& name, const std::string& version, std::string_view op,
                   std::string body);

  std::string vault_url_;
  std::shared_ptr<AzureTokenSource> tokens_;
  std::shared_ptr<HttpSession> session_;
};

}  // namespace platform
