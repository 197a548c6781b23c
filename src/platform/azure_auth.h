// Microsoft Entra (Azure AD) access tokens for Azure services, found in this order:
//   1. a service principal from the environment: AZURE_TENANT_ID and AZURE_CLIENT_ID with
//      AZURE_CLIENT_SECRET, or with AZURE_CLIENT_CERTIFICATE_PATH (a PEM file holding the
//      certificate and its RSA private key; the client proves itself with an RS256-signed
//      assertion carrying the certificate's SHA-1 thumbprint);
//   2. workload identity: AZURE_FEDERATED_TOKEN_FILE (read again for every token) with
//      AZURE_TENANT_ID and AZURE_CLIENT_ID, sent as a client assertion;
//   3. managed identity: the App Service endpoint (IDENTITY_ENDPOINT with IDENTITY_HEADER), else
//      the instance metadata service (with AZURE_CLIENT_ID naming a user-assigned identity).
// The sign-in host is AZURE_AUTHORITY_HOST (https only), default login.microsoftonline.com. The
// tenant's form is checked before it becomes part of a URL. Endpoints and sessions are
// injectable for tests.
//
// Tokens, secrets and assertions never reach a log line or an error message; a reply's
// lifetime is parsed as a bounded number. Tokens are cached per scope until five minutes before
// they expire. AzureCredentialChain is safe from any thread (a mutex serialises refreshes).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws_credentials.h"  // SystemClock
#include "platform/crypto.h"
#include "platform/environ.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace platform {

// Reasons: "not_configured" (no source has a credential), "unavailable" (the token service
// could not be reached or failed), "refused" (it refused the credential), "invalid_reply",
// "invalid_config" (a malformed tenant, address or certificate).
class AzureAuthError : public Error {
 public:
  using Error::Error;
};

struct AccessToken {
  SecretBytes token;
  std::chrono::system_clock::time_point expires_on;
  AccessToken copy() const { return {token.copy(), expires_on}; }
};

class AzureTokenSource {
 public:
  virtual ~AzureTokenSource() = default;
  // A bearer token for the scope (for example "https://vault.azure.net/.default").
  virtual AccessToken get_token(const std::string& scope) = 0;
};

struct AzureEndpoints {
  std::string imds = "http://169.254.169.254";
};

// A token reply's lifetime in seconds: "expires_in" as an integer or a decimal text (managed
// identity sends text), else "expires_on" as epoch seconds less `now_epoch`. Only values from 0
// to ten years count; std::nullopt for anything else (no overflow on hostile numbers).
std::optional<int64_t> parse_token_lifetime(const Json& reply, int64_t now_epoch);

class AzureCredentialChain : public AzureTokenSource {
 public:
  // `session` (https only) defaults to the system's trust store; `metadata_session` to a
  // session that allows http with short timeouts.
  explicit AzureCredentialChain(Environ env, std::shared_ptr<HttpSession> session = nullptr,
                                std::shared_ptr<HttpSession> metadata_session = nullptr,
                                AzureEndpoints endpoints = {}, SystemClock clock = nullptr);
  AccessToken get_token(const std::string& scope) override;

 private:
  AccessToken fetch(const std::string& scope);
  AccessToken from_token_endpoint(std::string form);
  AccessToken from_managed_identity(const std::string& scope);
  std::string token_url() const;
  std::string certificate_assertion(const std::string& audience);

  Environ env_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<HttpSession> metadata_session_;
  AzureEndpoints endpoints_;
  SystemClock clock_;
  std::mutex mu_;
  std::map<std::string, AccessToken> cache_;
};

// application/x-www-form-urlencoded encoding of one value.
std::string form_encode(std::string_view text);

}  // namespace platform
