// Azure tokens (client secret, certificate, workload identity, managed identity) and Key Vault
// wrapkey/unwrapkey against loopback fakes doing real RSA-OAEP-256 on versioned keys.
#include "platform/azure_keyvault.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>
#include <thread>

#include "cloud_fakes.h"
#include "platform/azure_auth.h"
#include "platform/text.h"
#include "test_util.h"
#include "tls_fixture.h"

namespace platform {
namespace {

using cloud_fakes::CountingListener;
using cloud_fakes::KeyVaultFake;
using tls_fixture::TestCa;

// Builds a shared session whose trust store holds the test CA's PEM, so the loopback fakes'
// certificates verify. Each test hands this one session to both the token chain and the vault
// client.
std::shared_ptr<HttpSession> trusting(const TestCa& ca) {
  HttpOptions o;
  o.ca_pem = ca.pem();
  return std::make_shared<HttpSession>(o);
}

// Client-secret credential settings. The authority host is the fake's own URL, so token requests
// reach the fake. The secret is the one the fake expects, so a test can break it by replacing that
// one entry.
Environ secret_env(const KeyVaultFake& kv) {
  return {{"AZURE_TENANT_ID", KeyVaultFake::TENANT},
          {"AZURE_CLIENT_ID", "client-1"},
          {"AZURE_CLIENT_SECRET", kv.client_secret},
          {"AZURE_AUTHORITY_HOST", kv.url()}};
}

// Wrapping with an empty version uses the key's current version, and the returned key_id names
// that version. After rotate(), each ciphertext opens only under the version that wrapped it.
TEST(KeyVault, WrapsWithTheCurrentVersionAndUnwrapsWithTheVersionThatWrapped) {
  TestCa ca;
  KeyVaultFake kv(ca);
  auto session = trusting(ca);
  auto tokens = std::make_shared<AzureCredentialChain>(secret_env(kv), session);
  // The vault URL is given here with a trailing slash and in the next test without one. The key_id
  // check below expects kv.url() followed directly by "/keys/", so the slash must not reach the
  // identifier.
  KeyVaultClient client(kv.url() + "/", tokens, session);
  SecretBytes key = random_secret(32);

  KeyVaultWrapResult first = client.wrap_key(kv.name(), "", key, "RSA-OAEP-256");
  EXPECT_EQ(first.key_id, kv.url() + "/keys/" + kv.name() + "/" + kv.current_version());
  // OAEP output is always as long as the modulus, whatever the length of the 32-byte input.
  EXPECT_EQ(first.encrypted.size(), 256u);  // one RSA-2048 block

  std::string old_version = kv.current_version();
  // rotate() makes a new version current. The following wrap, again with an empty version, must
  // report the new version, so the client cannot have kept the version from the first wrap.
  std::string new_version = kv.rotate();
  KeyVaultWrapResult second = client.wrap_key(kv.name(), "", key, "RSA-OAEP-256");
  EXPECT_EQ(second.key_id, kv.url() + "/keys/" + kv.name() + "/" + new_version);

  // The version passed to unwrap_key comes from the wrap that produced the ciphertext; the key
  // name alone does not choose the key.
  EXPECT_TRUE(client.unwrap_key(kv.name(), old_version, first.encrypted, "RSA-OAEP-256").equals(key));
  EXPECT_TRUE(client.unwrap_key(kv.name(), new_version, second.encrypted, "RSA-OAEP-256").equals(key));
  // The old version does not open what the new one wrapped.
  EXPECT_THROW(client.unwrap_key(kv.name(), old_version, second.encrypted, "RSA-OAEP-256"),
               KeyVaultError);
  // Five vault calls share one token request. unauthorized() at zero shows that the fake rejected
  // none of them.
  EXPECT_EQ(kv.calls("token"), 1);  // the token is cached
  EXPECT_EQ(kv.unauthorized(), 0);
  auto form = kv.last_token_form();
  EXPECT_EQ(form["client_id"], "client-1");
  // The scope is the vault resource followed by "/.default", as keyvault_scope derives it from the
  // vault host.
  EXPECT_EQ(form["scope"], "https://vault.azure.net/.default");
}

TEST(KeyVault, FailuresAreReasonCodedAndAForeignIdentifierIsRefused) {
  TestCa ca;
  KeyVaultFake kv(ca);
  auto session = trusting(ca);
  auto tokens = std::make_shared<AzureCredentialChain>(secret_env(kv), session);
  KeyVaultClient client(kv.url(), tokens, session);
  // Runs fn and returns the reason of a KeyVaultError. Any other exception type escapes and fails
  // the test. If nothing is thrown it returns "no error", so EXPECT_EQ prints the miss.
  auto reason = [&](auto fn) {
    try {
      fn();
    } catch (const KeyVaultError& e) {
      return e.reason();
    }
    return std::string("no error");
  };
  // kv.fail makes the named operation answer with the given status. A 500 maps to "unavailable"
  // and the 403 below maps to "refused".
  kv.fail("unwrapkey", 500);
  EXPECT_EQ(reason([&] { client.unwrap_key(kv.name(), kv.current_version(), "x", "RSA-OAEP-256"); }),
            "unavailable");
  kv.fail("wrapkey", 403);
  EXPECT_EQ(reason([&] { client.wrap_key(kv.name(), "", random_secret(32), "RSA-OAEP-256"); }),
            "refused");
  // A slash in the key name gives invalid_config rather than the injected 403's "refused", so the
  // client rejects the name itself.
  EXPECT_EQ(reason([&] { client.wrap_key("bad/name", "", random_secret(32), "RSA-OAEP-256"); }),
            "invalid_config");

  // A vault that answers with another vault's identifier is not believed.
  CountingListener other(ca);
  // The client compares the vault URL inside the returned key_id with its own. This listener's
  // reply names another vault, so the wrap fails with foreign_key_id. The same token chain is
  // reused.
  KeyVaultClient liar(other.url(), tokens, session);
  EXPECT_EQ(reason([&] { liar.wrap_key("k", "", random_secret(32), "RSA-OAEP-256"); }),
            "foreign_key_id");

  // The fake's token endpoint rejects the wrong secret. The lambda catches only KeyVaultError, so
  // this failure must arrive as KeyVaultError with reason "auth".
  Environ wrong = secret_env(kv);
  wrong["AZURE_CLIENT_SECRET"] = "wrong";
  KeyVaultClient refused(kv.url(), std::make_shared<AzureCredentialChain>(wrong, session), session);
  EXPECT_EQ(reason([&] { refused.wrap_key(kv.name(), "", random_secret(32), "RSA-OAEP-256"); }),
            "auth");
}

// normalize_vault_url lowercases the host and drops a trailing slash. It gives an empty result for
// plain http, a path, user info, a missing host or a query.
TEST(KeyVault, IdentifiersAndVaultUrlsAreParsedStrictly) {
  EXPECT_EQ(normalize_vault_url("https://My-Vault.vault.azure.net/"),
            "https://my-vault.vault.azure.net");
  for (const char* bad : {"http://v.vault.azure.net", "https://v.vault.azure.net/path",
                          "https://user@v.vault.azure.net", "https://", "https://v.net?x=1"}) {
    EXPECT_FALSE(normalize_vault_url(bad)) << bad;
  }
  // A key identifier is vault URL, "/keys/", name and version. text() rebuilds exactly the parsed
  // string.
  auto id = parse_key_id("https://v.vault.azure.net/keys/master/0123abcd");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vault_url, "https://v.vault.azure.net");
  EXPECT_EQ(id->name, "master");
  EXPECT_EQ(id->version, "0123abcd");
  EXPECT_EQ(id->text(), "https://v.vault.azure.net/keys/master/0123abcd");
  // Each of these is refused: a collection other than keys, a blank in the name, an extra path
  // segment, and user info in front of the vault host.
  for (const char* bad : {"https://v.vault.azure.net/secrets/master/1",
                          "https://v.vault.azure.net/keys/ma ster/1",
                          "https://v.vault.azure.net/keys/master/1/extra",
                          "https://evil.example@v.vault.azure.net/keys/master/1"}) {
    EXPECT_FALSE(parse_key_id(bad)) << bad;
  }
  EXPECT_EQ(keyvault_scope("https://v.vault.azure.cn"), "https://vault.azure.cn/.default");
  EXPECT_EQ(keyvault_scope("https://v.vault.azure.net"), "https://vault.azure.net/.default");
}

// Precondition: part must be valid base64url, because the decoded optional is dereferenced
// unchecked.
std::string b64url_text(const std::string& part) { return *b64url_decode(part); }

TEST(AzureAuth, CertificateCredentialSendsAnRs256AssertionThatVerifiesWithTheCertificate) {
  TestCa ca;
  KeyVaultFake kv(ca);
  TempDir tmp;
  // An RSA key and a self-signed certificate in one PEM file.
  tls_fixture::PkeyPtr key(EVP_RSA_gen(2048));
  tls_fixture::X509Ptr cert = tls_fixture::new_cert("ondrel client", key.get());
  // Setting the issuer to the subject before signing with the certificate's own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The private key and the certificate go into the one file that AZURE_CLIENT_CERTIFICATE_PATH
  // names.
  std::ofstream(tmp.path() / "client.pem") << std::string(data, static_cast<size_t>(n));
  BIO_free(bio);

  Environ env{{"AZURE_TENANT_ID", KeyVaultFake::TENANT},
              {"AZURE_CLIENT_ID", "client-2"},
              {"AZURE_CLIENT_CERTIFICATE_PATH", (tmp.path() / "client.pem").string()},
              {"AZURE_AUTHORITY_HOST", kv.url()}};
  AzureCredentialChain chain(env, trusting(ca));
  // The token request goes to the fake, which records the posted form read below.
  EXPECT_FALSE(chain.get_token("https://vault.azure.net/.default").token.empty());

  auto form = kv.last_token_form();
  std::string jwt = form["client_assertion"];
  // A JWT is three base64url parts joined by dots. The first and last dot differ only when there
  // are at least two dots.
  size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
  ASSERT_NE(d1, d2);
  Json header = *parse_json(b64url_text(jwt.substr(0, d1)));
  Json claims = *parse_json(b64url_text(jwt.substr(d1 + 1, d2 - d1 - 1)));
  std::string sig = b64url_text(jwt.substr(d2 + 1));
  EXPECT_EQ(header["alg"], "RS256");
  // x5t must be the base64url form of the certificate's 20-byte SHA-1 digest.
  unsigned char sha1[20];
  unsigned int len = 0;
  X509_digest(cert.get(), EVP_sha1(), sha1, &len);
  EXPECT_EQ(header["x5t"], b64url_encode(std::string(reinterpret_cast<char*>(sha1), len)));
  // The audience is the token endpoint: authority host, tenant, then "/oauth2/v2.0/token".
  EXPECT_EQ(claims["aud"], kv.url() + "/" + KeyVaultFake::TENANT + "/oauth2/v2.0/token");
  EXPECT_EQ(claims["iss"], "client-2");
  EXPECT_EQ(claims["sub"], "client-2");
  EXPECT_GT(claims["exp"].get<int64_t>(), claims["nbf"].get<int64_t>());

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signed input is "header.claims", everything before the last dot. RS256 means verifying it
  // with SHA-256 against the certificate's public key.
  std::string input = jwt.substr(0, d2);
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(md);
}

TEST(AzureAuth, WorkloadIdentitySendsTheFederatedTokenReadAfresh) {
  TestCa ca;
  KeyVaultFake kv(ca);
  TempDir tmp;
  std::ofstream(tmp.path() / "federated") << "federated-token-1\n";
  Environ env{{"AZURE_TENANT_ID", KeyVaultFake::TENANT},
              {"AZURE_CLIENT_ID", "client-3"},
              {"AZURE_FEDERATED_TOKEN_FILE", (tmp.path() / "federated").string()},
              {"AZURE_AUTHORITY_HOST", kv.url()}};
  AzureCredentialChain chain(env, trusting(ca));
  chain.get_token("https://vault.azure.net/.default");
  // The file holds a trailing newline that the expected assertion lacks, so the chain strips it
  // before sending.
  EXPECT_EQ(kv.last_token_form()["client_assertion"], "federated-token-1");
  EXPECT_EQ(kv.last_token_form()["client_id"], "client-3");
}

TEST(AzureAuth, ManagedIdentityAsksTheMetadataServiceAndParsesLifetimesWithoutOverflow) {
  httplib::Server imds;
  // reply_lifetime is captured by reference, so each hostile value set in the loop changes what
  // the handler sends.
  std::string metadata_header, resource, reply_lifetime = R"("3599")";
  imds.Get("/metadata/identity/oauth2/token", [&](const httplib::Request& req, httplib::Response& res) {
    metadata_header = req.get_header_value("Metadata");
    resource = req.get_param_value("resource");
    res.set_content(R"({"access_token": "mi-token", "expires_in": )" + reply_lifetime + "}",
                    "application/json");
  });
  // The server binds a free loopback port and listens on its own thread. The loop waits until it
  // is running so the first request is not refused.
  int port = imds.bind_to_any_port("127.0.0.1");
  std::thread t([&] { imds.listen_after_bind(); });
  while (!imds.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  HttpOptions o;
  // The metadata endpoint here is plain http, so https_only is turned off for this session only.
  o.https_only = false;
  auto metadata = std::make_shared<HttpSession>(o);
  auto now = std::chrono::system_clock::now();
  // The injected clock fixes "now", so the expiry can be compared exactly: a lifetime of "3599", a
  // JSON string, must give now plus 3599 seconds.
  AzureCredentialChain chain({}, nullptr, metadata, {"http://127.0.0.1:" + std::to_string(port)},
                             [&] { return now; });
  AccessToken token = chain.get_token("https://vault.azure.net/.default");
  EXPECT_EQ(token.token.view(), "mi-token");
  EXPECT_EQ(token.expires_on, now + std::chrono::seconds(3599));
  EXPECT_EQ(metadata_header, "true");
  // The resource sent to the metadata service is the scope without "/.default".
  EXPECT_EQ(resource, "https://vault.azure.net");

  // Each value must be refused as invalid_reply rather than wrapped or clamped: an oversized digit
  // string, a negative number, exponent form, a trailing letter, a bare number at the top of the
  // unsigned 64-bit range, and a boolean.
  for (const char* hostile : {R"("99999999999999999999999")", "-5", "1e3", R"("12a")",
                              "18446744073709551615", "true"}) {
    reply_lifetime = hostile;
    // A fresh chain for each value, so no token cached from an earlier reply can answer.
    AzureCredentialChain fresh({}, nullptr, metadata, {"http://127.0.0.1:" + std::to_string(port)});
    try {
      fresh.get_token("https://vault.azure.net/.default");
      ADD_FAILURE() << hostile;
    } catch (const AzureAuthError& e) {
      EXPECT_EQ(e.reason(), "invalid_reply") << hostile;
    }
  }
  // stop() ends listen_after_bind, and the thread can only be joined after that.
  imds.stop();
  t.join();
}

}  // namespace
}  // namespace platform
