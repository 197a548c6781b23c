/*
 * Calls Azure Key Vault's wrapkey and unwrapkey operations on one vault. The vault URL, key name
 * and version are first checked against fixed patterns, so they can be placed in a request URL as
 * they are. Each operation goes through call, which gets a bearer token for the vault's scope from
 * the shared AzureTokenSource, POSTs a JSON body and turns the HTTP status into a KeyVaultError
 * reason. Request headers, bodies and replies that hold tokens or key bytes are wiped once they
 * are no longer needed. wrap_key also parses the returned key identifier and accepts it only when
 * it names this client's vault and key.
 */
#include "platform/azure_keyvault.h"

#include <openssl/crypto.h>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/text.h"

namespace platform {
namespace {

// Reply size limit, 1 MiB, for the session the constructor builds when none is given.
constexpr size_t MAX_REPLY_BYTES = 1u << 20;

// Case-insensitive suffix test that lowers only the host's tail, so `suffix` must already be lower
// case.
bool ends_with_ci(std::string_view host, std::string_view suffix) {
  return host.size() >= suffix.size() &&
         ascii_lower(host.substr(host.size() - suffix.size())) == suffix;
}

}  // namespace

// Rebuilds what parse_key_id took apart; an empty version gives the unversioned form
// "{vault}/keys/{name}".
std::string KeyVaultKeyId::text() const {
  std::string t = vault_url + "/keys/" + name;
  if (!version.empty()) t += "/" + version;
  return t;
}

// Accepts only https, a host that starts and ends with a letter or digit (at most 253 characters),
// an optional port of up to five digits and one optional trailing slash, so no path or query gets
// through. The pattern fixes a lower-case scheme, so lowering the whole URL changes only the host.
std::optional<std::string> normalize_vault_url(std::string_view url) {
  static const Pattern VAULT("https://[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?(:[0-9]{1,5})?/?");
  if (!VAULT.full_match(url)) return std::nullopt;
  std::string out = ascii_lower(url);
  if (out.back() == '/') out.pop_back();
  return out;
}

bool valid_key_name(std::string_view name) {
  static const Pattern NAME("[A-Za-z0-9-]{1,127}");
  return NAME.full_match(name);
}

bool valid_key_version(std::string_view version) {
  static const Pattern VERSION("[A-Za-z0-9]{1,64}");
  return VERSION.full_match(version);
}

std::optional<KeyVaultKeyId> parse_key_id(std::string_view text) {
  // The length cap comes before any searching or pattern matching, so the work done on a long
  // input stays bounded.
  if (text.size() > 600) return std::nullopt;
  // The first "/keys/" splits the vault from the key, and the vault part must itself normalise, so
  // any path before "/keys/" makes the whole identifier invalid.
  size_t keys = text.find("/keys/");
  if (keys == std::string_view::npos) return std::nullopt;
  auto vault = normalize_vault_url(text.substr(0, keys));
  if (!vault) return std::nullopt;
  std::string_view rest = text.substr(keys + 6);
  size_t slash = rest.find('/');
  KeyVaultKeyId id{*vault, std::string(rest.substr(0, slash)), ""};
  if (slash != std::string_view::npos) id.version = std::string(rest.substr(slash + 1));
  if (!valid_key_name(id.name)) return std::nullopt;
  // A trailing slash with nothing after it leaves an empty version, which fails valid_key_version,
  // so "…/keys/k1/" is refused rather than read as unversioned; a version containing more slashes
  // fails the same way.
  if (slash != std::string_view::npos && !valid_key_version(id.version)) return std::nullopt;
  return id;
}

std::string keyvault_scope(std::string_view vault_url) {
  std::string_view host = vault_url.substr(vault_url.find("://") == std::string_view::npos
                                               ? 0
                                               : vault_url.find("://") + 3);
  host = host.substr(0, host.find_first_of(":/"));
  if (ends_with_ci(host, ".vault.azure.cn")) return "https://vault.azure.cn/.default";
  if (ends_with_ci(host, ".vault.usgovcloudapi.net")) {
    return "https://vault.usgovcloudapi.net/.default";
  }
  return "https://vault.azure.net/.default";
}

KeyVaultClient::KeyVaultClient(std::string vault_url, std::shared_ptr<AzureTokenSource> tokens,
                               std::shared_ptr<HttpSession> session)
    : tokens_(std::move(tokens)), session_(std::move(session)) {
  // The normalised URL is stored, so the later comparison with a parsed key identifier (also
  // lower-cased, with no trailing slash) is plain string equality.
  auto normal = normalize_vault_url(vault_url);
  if (!normal) {
    throw KeyVaultError("invalid_config", "The Key Vault URL must be an https address of a vault.");
  }
  vault_url_ = *normal;
  // Default session: the reply size cap, plus connect and stall timeouts in seconds.
  if (!session_) {
    HttpOptions options;
    options.max_reply_bytes = MAX_REPLY_BYTES;
    options.connect_timeout_s = 10;
    options.stall_timeout_s = 30;
    session_ = std::make_shared<HttpSession>(options);
  }
}

std::string KeyVaultClient::call(const std::string& name, const std::string& version,
                                 std::string_view op, std::string body) {
  // These are checked before any token is fetched, so a bad name or version neither costs a token
  // request nor reaches the URL.
  if (!valid_key_name(name) || (!version.empty() && !valid_key_version(version))) {
    throw KeyVaultError("invalid_config", "The Key Vault key name or version is not valid.");
  }
  // An auth failure is rethrown as KeyVaultError "auth" with the token source's message, so
  // callers deal with a single error type.
  AccessToken token = [&] {
    try {
      return tokens_->get_token(keyvault_scope(vault_url_));
    } catch (const AzureAuthError& e) {
      throw KeyVaultError("auth", e.message());
    }
  }();
  std::string url = vault_url_ + "/keys/" + name + (version.empty() ? "" : "/" + version) + "/" +
                    std::string(op) + "?api-version=" + std::string(KEYVAULT_API_VERSION);
  // The Authorization header must stay first, because the wipes below address it as headers[0].
  HttpRequest request{"POST", url,
                      {{"Authorization", "Bearer " + std::string(token.token.view())},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"}},
                      std::move(body)};
  HttpReply reply;
  // The failure path and the success path both wipe the bearer header and the request body, which
  // may hold key bytes, before throwing or going on.
  try {
    reply = session_->send(request);
  } catch (const HttpError&) {
    wipe(request.headers[0].value);
    wipe(request.body);
    throw KeyVaultError("unavailable", "Azure Key Vault could not be reached.");
  }
  wipe(request.headers[0].value);
  wipe(request.body);
  // Only status 200 counts as success; its body is handed back unwiped for the caller to parse.
  if (reply.status == 200) return std::move(reply.body);
  // Any other reply body is wiped unread. A 429 or any 5xx becomes "unavailable", and every other
  // status, including other 2xx and 3xx codes, becomes "refused".
  wipe(reply.body);
  if (reply.status >= 500 || reply.status == 429) {
    throw KeyVaultError("unavailable", "Azure Key Vault failed to answer.", reply.status);
  }
  throw KeyVaultError("refused", "Azure Key Vault refused the request.", reply.status);
}

KeyVaultWrapResult KeyVaultClient::wrap_key(const std::string& name, const std::string& version,
                                            const SecretBytes& key, std::string_view algorithm) {
  // The key is sent as unpadded url-safe base64. Only the serialised text is sent, so the copy
  // held in the JSON value is wiped right after dumping.
  Json body = {{"alg", std::string(algorithm)}, {"value", b64url_encode(key.view())}};
  std::string text = dump_json(body, DumpOptions{-1, ",", ":", true, false});
  wipe(body["value"].get_ref<std::string&>());
  // call takes the text by value and wipes it with the request body once the request is done.
  std::string reply = call(name, version, "wrapkey", std::move(text));
  auto doc = parse_json(reply);
  if (!doc || !doc->is_object()) {
    throw KeyVaultError("invalid_reply", "Azure Key Vault gave an unreadable answer.");
  }
  auto kid = get_string(*doc, "kid");
  auto value = get_string(*doc, "value");
  std::optional<std::string> raw = value ? b64url_decode(*value) : std::nullopt;
  // An empty decoded value is treated as incomplete, the same as a missing or undecodable one.
  if (!kid || !raw || raw->empty()) {
    throw KeyVaultError("invalid_reply", "Azure Key Vault gave an incomplete answer.");
  }
  // The identifier that will later be used to unwrap must name this vault and this key, with
  // the version that wrapped.
  auto id = parse_key_id(*kid);
  // Names compare case-insensitively and versions exactly. A reply without a version is refused,
  // because unwrapping needs the version that did the wrapping.
  if (!id || id->vault_url != vault_url_ || ascii_lower(id->name) != ascii_lower(name) ||
      id->version.empty() || (!version.empty() && id->version != version)) {
    throw KeyVaultError("foreign_key_id", "Azure Key Vault answered with a key of another vault.");
  }
  return {id->text(), *raw};
}

SecretBytes KeyVaultClient::unwrap_key(const std::string& name, const std::string& version,
                                       std::string_view encrypted, std::string_view algorithm) {
  Json body = {{"alg", std::string(algorithm)}, {"value", b64url_encode(encrypted)}};
  std::string reply = call(name, version, "unwrapkey",
                           dump_json(body, DumpOptions{-1, ",", ":", true, false}));
  // The plaintext is wiped step by step: the raw reply right after parsing, then the "value"
  // string inside the document, then the copied base64 text, and the decoded bytes once they are
  // copied into SecretBytes. At the end only the returned key holds it.
  auto doc = parse_json(reply);
  wipe(reply);
  std::optional<std::string> value = doc ? get_string(*doc, "value") : std::nullopt;
  if (doc && doc->is_object() && doc->contains("value") && (*doc)["value"].is_string()) {
    wipe((*doc)["value"].get_ref<std::string&>());
  }
  std::optional<std::string> raw = value ? b64url_decode(*value) : std::nullopt;
  if (value) wipe(*value);
  // A missing or undecodable value ends here as "invalid_reply".
  if (!raw) throw KeyVaultError("invalid_reply", "Azure Key Vault gave an unreadable answer.");
  SecretBytes key(*raw);
  wipe(*raw);
  return key;
}

}  // namespace platform
