// Loopback HTTPS fakes of the two cloud key services, doing the real cryptography:
//
//   KmsFake: AWS KMS over the JSON 1.1 protocol. Every request's Signature Version 4 is
//   recomputed from what arrived (any mismatch is answered 400 and counted); Encrypt and
//   Decrypt are AES-256-GCM with the encryption context as associated data; aliases point at
//   keys and rotate() points the alias at a fresh key.
//
//   KeyVaultFake: an Entra token endpoint (client secret, or any client assertion, which is
//   kept for the test to check) and Key Vault wrapkey/unwrapkey with real RSA-OAEP-256 on
//   versioned RSA keys; rotate() adds a new current version. Requests without the issued
//   bearer token are answered 401 and counted.
//
// Both can be told to fail a call with a status, count what they received, and run on their own
// thread (tls_fixture::LoopbackHttps). Declare a fake before anything that talks to it.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/aws_credentials.h"
#include "platform/aws_sigv4.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "tls_fixture.h"

namespace cloud_fakes {

using platform::Json;

// Sets the status and a JSON body. The default content type is the AWS JSON 1.1 one; the Key Vault
// handlers pass application/json.
inline void reply_json(httplib::Response& res, int status, const Json& body,
                       const char* type = "application/x-amz-json-1.1") {
  res.status = status;
  res.set_content(platform::dump_json(body), type);
}

// A bearer-free AWS principal the fake accepts.
struct AwsPrincipal {
  // signature_ok checks the credential scope, the signing key and the security token against these
  // fields. A non-empty session_token also requires x-amz-security-token to be both signed and
  // equal to it.
  std::string access_key_id = "AKIDFAKE";
  std::string secret = "fake-secret-access-key";
  std::string session_token = "fake-session-token";
};

// Serves every request to one POST route. The operation name comes from X-Amz-Target, and every
// piece of shared state is behind mu_.
class KmsFake {
 public:
  KmsFake(const tls_fixture::TestCa& ca, std::string region = "eu-west-1",
          std::string account = "111122223333")
      : region_(std::move(region)), account_(std::move(account)), server_(ca.issue()) {
    // The first key and the alias exist before start(), so the first request can already resolve
    // the alias.
    new_key();
    aliases_["alias/ondrel-master"] = current_arn_;
    server_.get().Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    });
    server_.start();
  }

  std::string url() const { return server_.url(); }
  const std::string& region() const { return region_; }
  const std::string& account() const { return account_; }
  AwsPrincipal principal;

  // The key the alias points at now.
  std::string current_arn() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_arn_;
  }
  // Points the alias at a fresh key; the old key still decrypts what it encrypted.
  std::string rotate() {
    std::lock_guard<std::mutex> lock(mu_);
    new_key();
    aliases_["alias/ondrel-master"] = current_arn_;
    return current_arn_;
  }
  // Answer every call of this operation ("Encrypt", "Decrypt", ...) with the status (0: none).
  void fail(const std::string& op, int status) {
    // handle tests the stored value for non-zero, so fail(op, 0) turns an injected failure off
    // again.
    std::lock_guard<std::mutex> lock(mu_);
    failures_[op] = status;
  }
  int calls(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu_);
    // operator[] inserts zero for an operation never seen. A count includes requests later refused
    // for a bad signature, because handle counts first.
    return calls_[op];
  }
  // Waits until the operation was called at least n times; false after the timeout.
  bool wait_calls(const std::string& op, int n, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // handle calls notify_all after every count, and the predicate is checked again under the lock
    // each time it wakes.
    return called_.wait_for(lock, timeout, [&] { return calls_[op] >= n; });
  }
  int total_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto& [k, v] : calls_) n += v;
    return n;
  }
  // The counter is atomic, so it is read without taking mu_.
  int bad_signatures() const { return bad_signatures_.load(); }

 private:
  void new_key() {
    // The id is random hex in a dashed, UUID-like shape. Earlier keys stay in keys_, so ciphertext
    // made before a rotate() still decrypts. Callers hold mu_, except the constructor, which runs
    // before the server starts.
    std::string id = platform::hex_encode(platform::random_bytes(4)) + "-1234-5678-9abc-" +
                     platform::hex_encode(platform::random_bytes(6));
    current_arn_ = "arn:aws:kms:" + region_ + ":" + account_ + ":key/" + id;
    keys_.emplace(current_arn_, platform::random_secret(32));
  }

  // The ARN for a key id, key ARN, alias name or alias ARN of this account and region.
  std::optional<std::string> resolve(const std::string& id) {
    // An ARN of another region or account gives nullopt. "alias/…" is looked up in aliases_,
    // "key/…" or a bare id is prefixed with this account's ARN, and the key must exist. For
    // example, "abc" becomes the prefix plus "key/abc".
    std::string prefix = "arn:aws:kms:" + region_ + ":" + account_ + ":";
    std::string local = id.rfind(prefix, 0) == 0 ? id.substr(prefix.size()) : id;
    if (id.rfind("arn:", 0) == 0 && id.rfind(prefix, 0) != 0) return std::nullopt;
    if (local.rfind("alias/", 0) == 0) {
      auto it = aliases_.find(local);
      if (it == aliases_.end()) return std::nullopt;
      return it->second;
    }
    std::string arn = local.rfind("key/", 0) == 0 ? prefix + local : prefix + "key/" + local;
    if (!keys_.count(arn)) return std::nullopt;
    return arn;
  }

  // Joins the context as key=value lines in the JSON's iteration order, so {"purpose":"m"} gives
  // "purpose=m\n". Encrypt and Decrypt give the same AAD only when the contexts match.
  static std::string context_aad(const Json& ctx) {
    std::string aad;
    for (auto it = ctx.begin(); it != ctx.end(); ++it) {
      aad += it.key() + "=" + it.value().get<std::string>() + "\n";
    }
    return aad;
  }

  bool signature_ok(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    const std::string lead = "AWS4-HMAC-SHA256 Credential=";
    // The header must look like "AWS4-HMAC-SHA256 Credential=…, SignedHeaders=…, Signature=…". The
    // 16 used below is the length of ", SignedHeaders=".
    if (auth.rfind(lead, 0) != 0) return false;
    size_t c_end = auth.find(", SignedHeaders=");
    size_t s_end = auth.find(", Signature=");
    if (c_end == std::string::npos || s_end == std::string::npos) return false;
    std::string credential = auth.substr(lead.size(), c_end - lead.size());
    std::string signed_headers = auth.substr(c_end + 16, s_end - c_end - 16);
    std::string date = req.get_header_value("X-Amz-Date");
    // X-Amz-Date must have the 16-character form YYYYMMDDTHHMMSSZ. Its first 8 characters are the
    // day in the credential scope, and the pieces are turned into ISO 8601 below.
    if (date.size() != 16) return false;
    if (credential != principal.access_key_id + "/" + date.substr(0, 8) + "/" + region_ +
                          "/kms/aws4_request") {
      return false;
    }
    // The date must be now (within five minutes), and the security-relevant headers signed.
    std::string iso = date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + "T" +
                      date.substr(9, 2) + ":" + date.substr(11, 2) + ":" + date.substr(13, 2) + "Z";
    auto when = platform::parse_iso8601_utc(iso);
    if (!when || std::chrono::abs(*when - std::chrono::system_clock::now()) > std::chrono::minutes(5)) {
      return false;
    }
    std::vector<std::string> must = {"host", "x-amz-date", "x-amz-target", "content-type"};
    // With a session token in use, the token header must be signed as well, so a request that only
    // carries it in an unsigned header is refused.
    if (!principal.session_token.empty()) must.push_back("x-amz-security-token");
    for (const auto& name : must) {
      if ((";" + signed_headers + ";").find(";" + name + ";") == std::string::npos) return false;
    }
    if (!principal.session_token.empty() &&
        req.get_header_value("X-Amz-Security-Token") != principal.session_token) {
      return false;
    }
    // The request is rebuilt from what arrived, with only the headers it says it signed, each
    // value in order. The signature is then recomputed with the known secret, and the whole
    // Authorization value must match, so any change to the body, path, query or a signed header
    // fails.
    platform::SigV4Request seen{req.method, req.path, {}, {}, req.body};
    for (const auto& [k, v] : req.params) seen.query.emplace_back(k, v);
    size_t start = 0;
    // The loop runs while start <= size, so the name after the last ';' is handled, with npos
    // standing for the end.
    while (start <= signed_headers.size()) {
      size_t semi = signed_headers.find(';', start);
      if (semi == std::string::npos) semi = signed_headers.size();
      std::string name = signed_headers.substr(start, semi - start);
      if (!req.has_header(name)) return false;
      for (size_t i = 0; i < req.get_header_value_count(name); ++i) {
        seen.headers.push_back({name, req.get_header_value(name, i)});
      }
      start = semi + 1;
    }
    auto expected = platform::sigv4_compute(seen, principal.access_key_id,
                                            platform::SecretBytes(principal.secret), region_,
                                            "kms", date, true);
    return expected.authorization == auth;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The lock is held for the whole request, so requests to the fake run one at a time. The
    // checks go in this order: count, signature, content type, injected failure, body. An injected
    // failure therefore answers only correctly signed requests, with a fixed message.
    std::lock_guard<std::mutex> lock(mu_);
    std::string target = req.get_header_value("X-Amz-Target");
    // 13 is the length of "TrentService.". Any other target gives an empty op, which after the
    // checks gets UnknownOperationException.
    std::string op = target.rfind("TrentService.", 0) == 0 ? target.substr(13) : "";
    calls_[op]++;
    called_.notify_all();
    if (!signature_ok(req)) {
      bad_signatures_++;
      return reply_json(res, 400, {{"__type", "InvalidSignatureException"}});
    }
    if (req.get_header_value("Content-Type") != "application/x-amz-json-1.1") {
      return reply_json(res, 400, {{"__type", "SerializationException"}});
    }
    if (int status = failures_[op]) {
      return reply_json(res, status, {{"__type", "KMSInternalException"}, {"message", "internal detail 12345"}});
    }
    auto body = platform::parse_json(req.body);
    if (!body || !body->is_object()) return reply_json(res, 400, {{"__type", "SerializationException"}});
    Json ctx = body->value("EncryptionContext", Json::object());
    if (op == "Encrypt") {
      auto arn = resolve(body->value("KeyId", ""));
      if (!arn) return reply_json(res, 400, {{"__type", "NotFoundException"}});
      auto plain = platform::b64decode(body->value("Plaintext", ""));
      // The blob is one byte holding the ARN's length, then the ARN, then the AES-GCM output.
      // Decrypt reads the ARN back from the blob, so the right key is found without a KeyId.
      std::string blob = std::string(1, static_cast<char>(arn->size())) + *arn +
                         platform::aes_gcm_encrypt(keys_.at(*arn), *plain, context_aad(ctx));
      return reply_json(res, 200,
                        {{"KeyId", *arn},
                         {"CiphertextBlob", platform::b64encode(blob)},
                         {"EncryptionAlgorithm", "SYMMETRIC_DEFAULT"}});
    }
    if (op == "Decrypt") {
      auto blob = platform::b64decode(body->value("CiphertextBlob", ""));
      if (!blob || blob->empty()) return reply_json(res, 400, {{"__type", "InvalidCiphertextException"}});
      size_t n = static_cast<unsigned char>((*blob)[0]);
      std::string arn = blob->substr(1, n);
      // A KeyId that is given must resolve to the ARN in the blob. After rotate(), the alias
      // resolves to the new key, so decrypting old ciphertext by alias gives
      // IncorrectKeyException, while leaving out KeyId works.
      if (body->contains("KeyId") && resolve((*body)["KeyId"].get<std::string>()) != arn) {
        return reply_json(res, 400, {{"__type", "IncorrectKeyException"}});
      }
      if (!keys_.count(arn)) return reply_json(res, 400, {{"__type", "InvalidCiphertextException"}});
      try {
        // A context that differs from the one used at Encrypt changes the AAD. The GCM tag then
        // fails, and the CryptoError becomes InvalidCiphertextException.
        std::string plain = platform::aes_gcm_decrypt(keys_.at(arn), blob->substr(1 + n), context_aad(ctx));
        return reply_json(res, 200, {{"KeyId", arn}, {"Plaintext", platform::b64encode(plain)}});
      } catch (const platform::CryptoError&) {
        return reply_json(res, 400, {{"__type", "InvalidCiphertextException"}});
      }
    }
    if (op == "DescribeKey") {
      auto arn = resolve(body->value("KeyId", ""));
      if (!arn) return reply_json(res, 400, {{"__type", "NotFoundException"}});
      return reply_json(res, 200,
                        {{"KeyMetadata", {{"Arn", *arn}, {"AWSAccountId", account_}}}});
    }
    reply_json(res, 400, {{"__type", "UnknownOperationException"}});
  }

  std::string region_, account_;
  std::mutex mu_;
  std::map<std::string, platform::SecretBytes> keys_;
  std::map<std::string, std::string> aliases_;
  std::string current_arn_;
  std::map<std::string, int> failures_;
  std::map<std::string, int> calls_;
  std::condition_variable called_;
  std::atomic<int> bad_signatures_{0};
  // server_ is the last member, so it is constructed after the state its handler uses and
  // destroyed before it.
  tls_fixture::LoopbackHttps server_;
};

// RSA-OAEP with SHA-256 for both the label hash and MGF1.
inline std::string rsa_oaep256(EVP_PKEY* key, const std::string& in, bool encrypt) {
  // ctx is freed on every path before a failure throws. The first call, with a null output,
  // returns an upper bound in n; the second call sets n to the real length, and out is cut to
  // that.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
  size_t n = 0;
  auto run = [&](unsigned char* out, size_t* len) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    return encrypt ? EVP_PKEY_encrypt(ctx, out, len, p, in.size())
                   : EVP_PKEY_decrypt(ctx, out, len, p, in.size());
  };
  ok = ok && run(nullptr, &n) == 1;
  std::string out(n, '\0');
  ok = ok && run(reinterpret_cast<unsigned char*>(out.data()), &n) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("rsa-oaep failed");
  out.resize(n);
  return out;
}

class KeyVaultFake {
 public:
  static constexpr const char* TENANT = "fake-tenant";

  // rotate() makes the first version before any route exists. The key route captures the name, an
  // optional version and the operation as matches 1, 2 and 3.
  explicit KeyVaultFake(const tls_fixture::TestCa& ca, std::string key_name = "ondrel-master")
      : name_(std::move(key_name)), server_(ca.issue()) {
    rotate();
    server_.get().Post(std::string("/") + TENANT + "/oauth2/v2.0/token",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         token_request(req, res);
                       });
    server_.get().Post(R"(/keys/([^/]+)(?:/([^/]+))?/(wrapkey|unwrapkey))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         key_request(req, res);
                       });
    server_.start();
  }
  ~KeyVaultFake() {
    // The server is stopped before the EVP keys its handlers use are freed.
    server_.stop();
    for (auto& [v, k] : versions_) EVP_PKEY_free(k);
  }

  std::string url() const { return server_.url(); }
  const std::string& name() const { return name_; }
  std::string client_secret = "fake-client-secret";

  // Adds a new current version of the key; returns it.
  std::string rotate() {
    std::lock_guard<std::mutex> lock(mu_);
    // The version is 16 random bytes in hex, with a new 2048-bit RSA key. Older versions stay in
    // versions_, so unwrapping at an explicit old version still works.
    current_ = platform::hex_encode(platform::random_bytes(16));
    versions_[current_] = EVP_RSA_gen(2048);
    return current_;
  }
  std::string current_version() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }
  void fail(const std::string& op, int status) {
    // Operations here are "wrapkey" and "unwrapkey"; token requests ignore injected failures.
    std::lock_guard<std::mutex> lock(mu_);
    failures_[op] = status;
  }
  int calls(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_[op];
  }
  int unauthorized() const { return unauthorized_.load(); }
  // The form of the last token request (for checks of the client's proof).
  std::map<std::string, std::string> last_token_form() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_form_;
  }

 private:
  // A token is issued for the client_credentials grant with the vault scope and either the
  // matching secret or any non-empty jwt-bearer assertion; the assertion's content is never
  // checked. Each success replaces token_, so a bearer issued earlier is then refused with 401,
  // while a rejected request leaves token_ as it was.
  void token_request(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_["token"]++;
    last_form_.clear();
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    for (const auto& [k, v] : form) last_form_[k] = v;
    bool secret_ok = last_form_["client_secret"] == client_secret;
    bool assertion = !last_form_["client_assertion"].empty() &&
                     last_form_["client_assertion_type"] ==
                         "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
    if (last_form_["grant_type"] != "client_credentials" ||
        last_form_["scope"] != "https://vault.azure.net/.default" || !(secret_ok || assertion)) {
      return reply_json(res, 401, {{"error", "invalid_client"}}, "application/json");
    }
    token_ = "tok-" + platform::hex_encode(platform::random_bytes(8));
    reply_json(res, 200, {{"token_type", "Bearer"}, {"expires_in", 3599}, {"access_token", token_}},
               "application/json");
  }

  void key_request(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    // The order is count, bearer check (counted in unauthorized_), injected failure, parameters. A
    // bad token is refused before an injected failure is used.
    std::string op = req.matches[3];
    calls_[op]++;
    if (token_.empty() || req.get_header_value("Authorization") != "Bearer " + token_) {
      unauthorized_++;
      return reply_json(res, 401, {{"error", {{"code", "Unauthorized"}}}}, "application/json");
    }
    if (int status = failures_[op]) {
      return reply_json(res, status, {{"error", {{"code", "Failure"}}}}, "application/json");
    }
    // Without a version in the path, the current one is used, so after rotate() a wrap with no
    // version uses the new key.
    std::string version = req.matches[2].matched ? std::string(req.matches[2]) : current_;
    auto body = platform::parse_json(req.body);
    if (req.matches[1] != name_ || !versions_.count(version) ||
        req.get_param_value("api-version") != "7.4" || !body ||
        body->value("alg", "") != "RSA-OAEP-256") {
      return reply_json(res, 400, {{"error", {{"code", "BadParameter"}}}}, "application/json");
    }
    auto value = platform::b64url_decode(body->value("value", ""));
    if (!value) return reply_json(res, 400, {{"error", {{"code", "BadParameter"}}}}, "application/json");
    try {
      std::string out = rsa_oaep256(versions_.at(version), *value, op == "wrapkey");
      reply_json(res, 200,
                 {{"kid", url() + "/keys/" + name_ + "/" + version},
                  {"value", platform::b64url_encode(out)}},
                 "application/json");
    } catch (const std::exception&) {
      reply_json(res, 400, {{"error", {{"code", "BadParameter"}}}}, "application/json");
    }
  }

  std::string name_;
  std::mutex mu_;
  std::map<std::string, EVP_PKEY*> versions_;
  std::string current_;
  std::string token_;
  std::map<std::string, int> failures_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> last_form_;
  std::atomic<int> unauthorized_{0};
  tls_fixture::LoopbackHttps server_;
};

// An https listener that only counts what reaches it (the "other host" of a tampered file).
class CountingListener {
 public:
  // Every GET and POST to any path is counted and answered 200 with fields shaped like both fakes'
  // replies, so a client that reaches this host gets past parsing and a test can see the hit.
  explicit CountingListener(const tls_fixture::TestCa& ca) : server_(ca.issue()) {
    auto count = [this](const httplib::Request&, httplib::Response& res) {
      hits_++;
      res.status = 200;
      res.set_content(R"({"value":"AAAA","kid":"x","access_token":"t","expires_in":60})",
                      "application/json");
    };
    server_.get().Post(R"(.*)", count);
    server_.get().Get(R"(.*)", count);
    server_.start();
  }
  std::string url() const { return server_.url(); }
  int hits() const { return hits_.load(); }

 private:
  std::atomic<int> hits_{0};
  tls_fixture::LoopbackHttps server_;
};

}  // namespace cloud_fakes
