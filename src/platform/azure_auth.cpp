/*
 * Obtains Azure access tokens for a scope by trying, in a fixed order, a client secret, a
 * certificate-signed JWT assertion and a federated token file against the tenant's OAuth 2.0 token
 * endpoint, and otherwise a managed identity endpoint. Settings come from the environment captured
 * at construction, and the first three sources each need AZURE_TENANT_ID and AZURE_CLIENT_ID.
 * get_token serves from a per-scope cache under a mutex and calls fetch only when the cached token
 * has five minutes or less left. Request bodies, replies and secrets read along the way are wiped
 * once used, and every 200 reply becomes a token through token_from_reply.
 */
#include "platform/azure_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

// Cap on the certificate and federated token files read, 1 MiB.
constexpr uint64_t MAX_FILE_BYTES = 1u << 20;
// Longest token lifetime accepted: ten 366-day years, 316,224,000 seconds.
constexpr int64_t MAX_LIFETIME_S = 10LL * 366 * 24 * 3600;
// A cached token is replaced once it has this much time or less left.
constexpr auto REFRESH_MARGIN = std::chrono::minutes(5);
constexpr std::string_view DEFAULT_AUTHORITY = "https://login.microsoftonline.com";

// The trimmed value of an environment variable, or none when it is unset.
std::optional<std::string> setting(const Environ& env, std::string_view name) {
  auto v = env_value(env, name);
  if (!v) return std::nullopt;
  return trim(*v);
}

// A non-negative decimal of at most 12 digits, given as a JSON integer or as text.
std::optional<int64_t> bounded_number(const Json& v) {
  // JSON integers are range-checked directly; a negative signed value is refused.
  if (is_int(v)) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > 999999999999ULL) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    auto i = v.get<int64_t>();
    if (i < 0 || i > 999999999999LL) return std::nullopt;
    return i;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // At most 12 digits keeps n well inside int64_t, so the loop cannot overflow; "3599" gives 3599,
  // while "", "-5" and "1e3" give none.
  if (s.empty() || s.size() > 12) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Deleters for unique_ptr, so OpenSSL objects are freed on each early throw in
// certificate_assertion.
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// One JWT segment: the JSON dumped with the options shown, then base64url-encoded.
std::string b64url_json(const Json& j) {
  return b64url_encode(dump_json(j, DumpOptions{-1, ",", ":", true, false}));
}

bool is_loopback_http(std::string_view url) {
  static const Pattern LOOPBACK(
      "http://(localhost|127\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}|\\[::1\\])(:[0-9]{1,5})?(/.*)?");
  return LOOPBACK.full_match(url);
}

// The token and lifetime of a 200 reply; the reply's buffers are wiped.
AccessToken token_from_reply(std::string& body, std::chrono::system_clock::time_point now) {
  auto doc = parse_json(body);
  // The raw body is wiped right after parsing; the parsed copy of the token is wiped separately
  // once it has been extracted.
  wipe(body);
  // now is reduced to whole epoch seconds so an absolute expires_on can be turned into a lifetime.
  auto epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::optional<std::string> token = doc ? get_string(*doc, "access_token") : std::nullopt;
  std::optional<int64_t> lifetime = doc ? parse_token_lifetime(*doc, epoch) : std::nullopt;
  if (doc && doc->contains("access_token") && (*doc)["access_token"].is_string()) {
    wipe((*doc)["access_token"].get_ref<std::string&>());
  }
  // A missing, empty or non-string token, or an unusable lifetime, fails with a fixed message that
  // carries no reply text.
  if (!token || token->empty() || !lifetime) {
    if (token) wipe(*token);
    throw AzureAuthError("invalid_reply", "The Azure token service gave an unreadable token.");
  }
  // Expiry is the local time of the reply plus the lifetime, not an instant read from the service.
  AccessToken result{SecretBytes(*token), now + std::chrono::seconds(*lifetime)};
  wipe(*token);
  return result;
}

}  // namespace

// Same unreserved set as RFC 3986, so a space becomes "%20", not "+"; used for form fields and
// query values.
std::string form_encode(std::string_view text) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::optional<int64_t> parse_token_lifetime(const Json& reply, int64_t now_epoch) {
  if (!reply.is_object()) return std::nullopt;
  // expires_in takes precedence: when it is present but unusable the result is none even if
  // expires_on is valid.
  if (reply.contains("expires_in")) {
    auto n = bounded_number(reply["expires_in"]);
    if (!n || *n > MAX_LIFETIME_S) return std::nullopt;
    return n;
  }
  if (reply.contains("expires_on")) {
    auto n = bounded_number(reply["expires_on"]);
    // expires_on is an absolute epoch second: with now_epoch 1000 and expires_on 4600 the lifetime
    // is 3600, and a value already past gives none.
    if (!n || *n < now_epoch || *n - now_epoch > MAX_LIFETIME_S) return std::nullopt;
    return *n - now_epoch;
  }
  return std::nullopt;
}

AzureCredentialChain::AzureCredentialChain(Environ env, std::shared_ptr<HttpSession> session,
                                           std::shared_ptr<HttpSession> metadata_session,
                                           AzureEndpoints endpoints, SystemClock clock)
    : env_(std::move(env)),
      session_(std::move(session)),
      metadata_session_(std::move(metadata_session)),
      endpoints_(std::move(endpoints)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

AccessToken AzureCredentialChain::get_token(const std::string& scope) {
  // The lock is held across fetch, so concurrent callers for any scope wait while one network
  // fetch runs.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cache_.find(scope);
  // A token expiring in four minutes is not served but fetched again.
  if (it != cache_.end() && it->second.expires_on - REFRESH_MARGIN > clock_()) {
    return it->second.copy();
  }
  AccessToken token = fetch(scope);
  // A failed fetch throws before this line and leaves any older entry in place; the cache and the
  // caller each hold their own copy.
  cache_.insert_or_assign(scope, token.copy());
  return token;
}

std::string AzureCredentialChain::token_url() const {
  std::string authority = setting(env_, "AZURE_AUTHORITY_HOST").value_or(std::string(DEFAULT_AUTHORITY));
  while (!authority.empty() && authority.back() == '/') authority.pop_back();
  static const Pattern AUTHORITY("https://[A-Za-z0-9.-]{1,253}(:[0-9]{1,5})?");
  if (!AUTHORITY.full_match(authority)) {
    throw AzureAuthError("invalid_config", "The Azure sign-in host must be an https address.");
  }
  std::string tenant = setting(env_, "AZURE_TENANT_ID").value_or("");
  // The tenant must start with a letter or digit and be at most 100 characters, so it cannot add
  // path segments to the URL.
  static const Pattern TENANT("[A-Za-z0-9][A-Za-z0-9.-]{0,99}");
  if (!TENANT.full_match(tenant)) {
    throw AzureAuthError("invalid_config", "The Azure tenant id is not valid.");
  }
  return authority + "/" + tenant + "/oauth2/v2.0/token";
}

std::string AzureCredentialChain::certificate_assertion(const std::string& audience) {
  auto path = setting(env_, "AZURE_CLIENT_CERTIFICATE_PATH").value_or("");
  std::optional<std::string> pem;
  try {
    pem = read_file(expand_user(path, env_), MAX_FILE_BYTES);
  } catch (const FileError&) {
  }
  if (!pem) throw AzureAuthError("invalid_config", "The Azure client certificate could not be read.");
  // The PEM is parsed from two fresh buffers because reading from a BIO advances past what was
  // read; the file must hold both the private key and the certificate.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  bio.reset(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  std::unique_ptr<X509, X509Free> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                           : nullptr);
  // The PEM text, which holds the private key, is wiped once both objects are parsed.
  wipe(*pem);
  if (!key || !cert || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw AzureAuthError("invalid_config",
                         "The Azure client certificate file must hold a certificate and its RSA "
                         "private key.");
  }
  unsigned char der_hash[EVP_MAX_MD_SIZE];
  unsigned int hash_len = 0;
  // x5t is the base64url form of the SHA-1 digest of the certificate's DER encoding.
  if (X509_digest(cert.get(), EVP_sha1(), der_hash, &hash_len) != 1) {
    throw AzureAuthError("invalid_config", "The Azure client certificate could not be read.");
  }
  std::string thumbprint(reinterpret_cast<char*>(der_hash), hash_len);

  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", b64url_encode(thumbprint)}};
  std::string client_id = setting(env_, "AZURE_CLIENT_ID").value_or("");
  // Issuer and subject are the client id, the audience is the token URL passed in by fetch, jti is
  // 16 random bytes in hex, and the assertion is valid for 600 seconds from now.
  Json claims = {{"aud", audience}, {"iss", client_id}, {"sub", client_id},
                 {"jti", hex_encode(random_bytes(16))}, {"nbf", now}, {"iat", now},
                 {"exp", now + 600}};
  std::string signing_input = b64url_json(header) + "." + b64url_json(claims);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t sig_len = 0;
  // The first EVP_DigestSign call, with no buffer, only reports the signature size; the second
  // signs, and sig is trimmed to the length actually written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    throw AzureAuthError("invalid_config", "The Azure client assertion could not be signed.");
  }
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    throw AzureAuthError("invalid_config", "The Azure client assertion could not be signed.");
  }
  sig.resize(sig_len);
  return signing_input + "." + b64url_encode(sig);
}

AccessToken AzureCredentialChain::from_token_endpoint(std::string form) {
  // Created lazily with default options when none was given.
  if (!session_) session_ = std::make_shared<HttpSession>();
  HttpRequest request{"POST", token_url(),
                      {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Accept", "application/json"}},
                      std::move(form)};
  HttpReply reply;
  try {
    reply = session_->send(request);
  } catch (const HttpError&) {
    // The form may hold a client secret or an assertion, so it is wiped on both the failure and
    // the success path.
    wipe(request.body);
    throw AzureAuthError("unavailable", "The Azure sign-in service could not be reached.");
  }
  wipe(request.body);
  // Server errors map to "unavailable" and every other non-200 status to "refused"; the reply body
  // is wiped and never quoted.
  if (reply.status >= 500) {
    wipe(reply.body);
    throw AzureAuthError("unavailable", "The Azure sign-in service failed to answer.");
  }
  if (reply.status != 200) {
    wipe(reply.body);
    throw AzureAuthError("refused", "The Azure sign-in service refused this server's credential.");
  }
  return token_from_reply(reply.body, clock_());
}

AccessToken AzureCredentialChain::from_managed_identity(const std::string& scope) {
  if (!metadata_session_) {
    HttpOptions options;
    // The metadata endpoint is reached over plain http, so this session allows it, with a 2 s
    // connect timeout and a 64 KiB reply cap.
    options.https_only = false;
    options.connect_timeout_s = 2;
    options.stall_timeout_s = 10;
    options.max_reply_bytes = 64u << 10;
    metadata_session_ = std::make_shared<HttpSession>(options);
  }
  std::string resource = scope;
  if (resource.ends_with("/.default")) resource.resize(resource.size() - 9);
  auto client_id = setting(env_, "AZURE_CLIENT_ID");
  HttpRequest request;
  auto endpoint = setting(env_, "IDENTITY_ENDPOINT");
  auto header = setting(env_, "IDENTITY_HEADER");
  // The App Service form needs both IDENTITY_ENDPOINT and IDENTITY_HEADER; with only one of them
  // set, the instance metadata endpoint is used instead.
  bool app_service = endpoint && header;
  if (app_service) {
    if (endpoint->substr(0, 8) != "https://" && !is_loopback_http(*endpoint)) {
      throw AzureAuthError("invalid_config",
                           "The managed identity address must use https, or http to this machine.");
    }
    request = {"GET",
               *endpoint + (endpoint->find('?') == std::string::npos ? "?" : "&") +
                   "api-version=2019-08-01&resource=" + form_encode(resource),
               {{"X-IDENTITY-HEADER", *header}},
               ""};
  } else {
    std::string base = endpoints_.imds;
    while (!base.empty() && base.back() == '/') base.pop_back();
    request = {"GET",
               base + "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" +
                   form_encode(resource),
               {{"Metadata", "true"}},
               ""};
  }
  // When AZURE_CLIENT_ID is set, it selects the identity by client id.
  if (client_id) request.url += "&client_id=" + form_encode(*client_id);
  HttpReply reply;
  try {
    reply = metadata_session_->send(request);
  } catch (const HttpError&) {
    // With no explicit endpoint, an unreachable metadata service means no credential source
    // exists, so the error is "not_configured" instead of "unavailable".
    if (!app_service) {
      throw AzureAuthError("not_configured",
                           "No Azure credential was found (service principal, workload identity "
                           "or managed identity).");
    }
    throw AzureAuthError("unavailable", "The managed identity service could not be reached.");
  } catch (const std::invalid_argument&) {
    throw AzureAuthError("invalid_config", "The managed identity settings are not usable.");
  }
  for (auto& h : request.headers) wipe(h.value);
  // 429 is counted with server errors as "unavailable".
  if (reply.status >= 500 || reply.status == 429) {
    wipe(reply.body);
    throw AzureAuthError("unavailable", "The managed identity service failed to answer.");
  }
  if (reply.status != 200) {
    wipe(reply.body);
    throw AzureAuthError("refused", "The managed identity service refused to give a token.");
  }
  return token_from_reply(reply.body, clock_());
}

AccessToken AzureCredentialChain::fetch(const std::string& scope) {
  auto tenant = setting(env_, "AZURE_TENANT_ID");
  auto client_id = setting(env_, "AZURE_CLIENT_ID");
  // Read untrimmed so this copy can be wiped after its trimmed form goes into the form body.
  auto secret = env_value(env_, "AZURE_CLIENT_SECRET");
  auto cert = setting(env_, "AZURE_CLIENT_CERTIFICATE_PATH");
  auto federated = setting(env_, "AZURE_FEDERATED_TOKEN_FILE");
  std::string base = "client_id=" + form_encode(client_id.value_or("")) +
                     "&scope=" + form_encode(scope) + "&grant_type=client_credentials";
  // Sources are tried in this order and the first whose settings are all present is used; a
  // failing source throws instead of falling through to the next.
  if (tenant && client_id && secret) {
    std::string form = base + "&client_secret=" + form_encode(trim(*secret));
    wipe(*secret);
    return from_token_endpoint(std::move(form));
  }
  constexpr std::string_view JWT_BEARER = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
  if (tenant && client_id && cert) {
    // The assertion's audience is the same token URL it is posted to.
    std::string assertion = certificate_assertion(token_url());
    std::string form = base + "&client_assertion_type=" + form_encode(JWT_BEARER) +
                       "&client_assertion=" + form_encode(assertion);
    return from_token_endpoint(std::move(form));
  }
  if (tenant && client_id && federated) {
    std::optional<std::string> text;
    try {
      // The file is read again on each fetch, so a replaced token is picked up.
      text = read_file(expand_user(*federated, env_), MAX_FILE_BYTES);
    } catch (const FileError&) {
    }
    // A blank file is treated like an unreadable one.
    if (!text || is_blank(*text)) {
      throw AzureAuthError("unavailable", "The workload identity token file could not be read.");
    }
    std::string form = base + "&client_assertion_type=" + form_encode(JWT_BEARER) +
                       "&client_assertion=" + form_encode(trim(*text));
    wipe(*text);
    return from_token_endpoint(std::move(form));
  }
  // With no complete service-principal or workload settings, managed identity is the last source
  // tried.
  return from_managed_identity(scope);
}

}  // namespace platform
