// AWS credentials (environment, profile files, container endpoint, IMDSv2 on loopback fakes)
// and the KMS client against a loopback fake that checks every request's signature and does
// real AES-GCM with the encryption context as associated data.
#include "platform/aws_kms.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cloud_fakes.h"
#include "platform/aws_credentials.h"
#include "test_util.h"
#include "tls_fixture.h"

namespace platform {
namespace {

using cloud_fakes::KmsFake;
using tls_fixture::TestCa;

// A plain-HTTP server on 127.0.0.1 (the metadata services are plain HTTP by design).
class LoopbackHttp {
 public:
  LoopbackHttp() = default;
  // Stops and joins only when start() ran; a server that never started has no thread to stop.
  ~LoopbackHttp() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  httplib::Server& get() { return server_; }
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread; the loop below waits until the
    // server is running so no request races its start.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// The metadata fakes speak plain HTTP, so https_only is turned off; the short connect timeout
// keeps refused loopback ports from slowing the tests.
std::shared_ptr<HttpSession> plain_session() {
  HttpOptions o;
  o.https_only = false;
  o.connect_timeout_s = 2;
  return std::make_shared<HttpSession>(o);
}

void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A role-credentials document as both the container endpoint and the instance metadata fake return
// it; its expiry is what the caching test measures against.
const char* CREDS_JSON = R"({"Code": "Success", "AccessKeyId": "ASIAROLE",
  "SecretAccessKey": "role-secret", "Token": "role-token", "Expiration": "2030-01-02T03:04:05Z"})";

TEST(AwsCredentials, EnvironmentComesBeforeProfilesAndProfilesAreReadByName) {
  TempDir tmp;
  spit(tmp.path() / "credentials",
       "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s1\n"
       "# a comment\n[work]\naws_access_key_id=AKIDWORK\naws_secret_access_key=s2\n"
       "aws_session_token = t2\n");
  // The config file names profiles with a profile prefix, unlike the credentials file; both files
  // are found only through the two environment variables in base.
  spit(tmp.path() / "config", "[profile cfg]\naws_access_key_id = AKIDCFG\n"
                              "aws_secret_access_key = s3\n");
  Environ base{{"AWS_SHARED_CREDENTIALS_FILE", (tmp.path() / "credentials").string()},
               {"AWS_CONFIG_FILE", (tmp.path() / "config").string()}};
  struct Case {
    const char* name;
    Environ extra;
    std::string id;
    std::string secret;
    std::optional<std::string> token;
  };
  std::vector<Case> cases = {
      {"default profile", {}, "AKIDDEFAULT", "s1", std::nullopt},
      {"named profile with token", {{"AWS_PROFILE", "work"}}, "AKIDWORK", "s2", "t2"},
      {"profile of the config file", {{"AWS_PROFILE", "cfg"}}, "AKIDCFG", "s3", std::nullopt},
      {"environment first",
       {{"AWS_PROFILE", "work"}, {"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "s0"}, {"AWS_SESSION_TOKEN", "t0"}},
       "AKIDENV", "s0", "t0"},
  };
  // Each case starts from a copy of base, so no case sees another's variables, and credentials
  // from environment or profile files carry no expiry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environ env = base;
    env.insert(c.extra.begin(), c.extra.end());
    AwsCredentialChain chain(env, plain_session());
    AwsCredentials got = chain.get();
    EXPECT_EQ(got.access_key_id, c.id);
    EXPECT_EQ(got.secret_access_key.view(), c.secret);
    EXPECT_EQ(got.session_token, c.token);
    EXPECT_FALSE(got.expires.has_value());
  }
}

TEST(AwsCredentials, ContainerEndpointSendsTheTokenAndOnlyGoesToAllowedHosts) {
  TempDir tmp;
  spit(tmp.path() / "token", "container-auth-token\n");
  LoopbackHttp server;
  std::atomic<int> hits{0};
  std::string seen_auth;
  server.get().Get("/creds", [&](const httplib::Request& req, httplib::Response& res) {
    hits++;
    seen_auth = req.get_header_value("Authorization");
    res.set_content(CREDS_JSON, "application/json");
  });
  server.start();
  auto session = plain_session();
  // Metadata is disabled so the chain does not go on to the instance service, and HOME points at
  // the empty temporary folder.
  Environ env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/creds"},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (tmp.path() / "token").string()},
              {"AWS_EC2_METADATA_DISABLED", "true"},
              {"HOME", tmp.path().string()}};
  AwsCredentials got = AwsCredentialChain(env, session).get();
  // The token file's trailing newline is not sent in the Authorization header.
  EXPECT_EQ(seen_auth, "container-auth-token");
  EXPECT_EQ(got.access_key_id, "ASIAROLE");
  EXPECT_EQ(got.secret_access_key.view(), "role-secret");
  EXPECT_EQ(got.session_token, "role-token");
  EXPECT_EQ(got.expires, parse_iso8601_utc("2030-01-02T03:04:05Z"));

  // Plain http to any other host is refused before a request is made.
  env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://metadata.example.com:1/creds";
  try {
    AwsCredentialChain(env, session).get();
    ADD_FAILURE() << "an http address of another host was accepted";
  } catch (const AwsCredentialError& e) {
    EXPECT_EQ(e.reason(), "invalid");
  }
  // The refused address never reached the loopback server, which saw only the first request.
  EXPECT_EQ(hits.load(), 1);
}

TEST(AwsCredentials, ImdsV2NeedsASessionTokenAndCachedCredentialsAreRefreshedBeforeExpiry) {
  TempDir tmp;
  LoopbackHttp imds;
  std::atomic<int> fetches{0};
  const std::string session_token = "imds-session";
  // The token PUT fails with 400 unless a TTL header is present, so a client that skips it gets no
  // session token.
  imds.get().Put("/latest/api/token", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
      res.status = 400;
      return;
    }
    res.set_content(session_token, "text/plain");
  });
  // Wraps a body in a handler that answers 401 unless the session token from the PUT is presented;
  // body is captured by value because each returned handler outlives the call.
  auto guarded = [&](const std::string& body) {
    return [&, body](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-aws-ec2-metadata-token") != session_token) {
        res.status = 401;  // version 1 requests are refused
        return;
      }
      res.set_content(body, "text/plain");
    };
  };
  imds.get().Get("/latest/meta-data/iam/security-credentials/", guarded("ondrel-role\n"));
  // Counts only fetches of the role's credentials, so the cache can be observed.
  imds.get().Get("/latest/meta-data/iam/security-credentials/ondrel-role",
                 [&, inner = guarded(CREDS_JSON)](const httplib::Request& req,
                                                  httplib::Response& res) {
                   fetches++;
                   inner(req, res);
                 });
  imds.start();

  auto now = *parse_iso8601_utc("2030-01-02T02:00:00Z");
  Environ env{{"HOME", tmp.path().string()}};
  // The chain takes a list of metadata endpoints and a clock; the clock reads now by reference, so
  // assigning now later moves the chain's time.
  AwsCredentialChain chain(env, plain_session(), {imds.url(), "http://127.0.0.1:1"},
                           [&] { return now; });
  // At the first clock reading the credentials have an hour, four minutes and five seconds left,
  // so the second get is served from the cache.
  EXPECT_EQ(chain.get().access_key_id, "ASIAROLE");
  EXPECT_EQ(chain.get().session_token, "role-token");
  EXPECT_EQ(fetches.load(), 1);  // served from the cache
  now = *parse_iso8601_utc("2030-01-02T03:00:00Z");  // under five minutes left
  // Now only four minutes and five seconds remain, under the five-minute margin, so this get
  // fetches again and the counter reaches 2.
  EXPECT_EQ(chain.get().access_key_id, "ASIAROLE");
  EXPECT_EQ(fetches.load(), 2);
}

TEST(AwsCredentials, NoSourceAnywhereIsNotFound) {
  TempDir tmp;
  // Only HOME and a metadata endpoint on a loopback port where no server runs, so every source
  // comes up empty.
  Environ env{{"HOME", tmp.path().string()},
              {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9"}};
  try {
    AwsCredentialChain(env, plain_session()).get();
    ADD_FAILURE() << "credentials out of nowhere";
  } catch (const AwsCredentialError& e) {
    EXPECT_EQ(e.reason(), "not_found");
  }
}

// Accepted are a Z suffix, fractional seconds and a +00:00 offset; refused are a missing zone,
// month 13, a space for T, an overflowing number and any nonzero offset.
TEST(AwsCredentials, TimesAreParsedStrictly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2030-01-02T03:04:05Z", true},      {"2030-01-02T03:04:05.123Z", true},
               {"2030-01-02T03:04:05+00:00", true}, {"2030-01-02T03:04:05", false},
               {"2030-13-02T03:04:05Z", false},     {"2030-01-02 03:04:05Z", false},
               {"99999999999999999999Z", false},    {"2030-01-02T03:04:05+01:00", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_iso8601_utc(c.text).has_value(), c.ok) << c.text;
  }
}

// Credentials for the fake's principal, with no expiry.
AwsCredentials fake_creds(const cloud_fakes::AwsPrincipal& p) {
  return {p.access_key_id, SecretBytes(p.secret), p.session_token, std::nullopt};
}

// A session that trusts the test CA, so the fake's TLS certificate is accepted.
std::shared_ptr<HttpSession> trusting(const TestCa& ca) {
  HttpOptions o;
  o.ca_pem = ca.pem();
  return std::make_shared<HttpSession>(o);
}

TEST(KmsClient, EncryptAndDecryptWithTheEncryptionContextOverSignedRequests) {
  TestCa ca;
  KmsFake kms(ca);
  KmsClient client(kms.region(), std::make_shared<StaticAwsCredentials>(fake_creds(kms.principal)),
                   trusting(ca), kms.url());
  SecretBytes key = random_secret(32);
  EncryptionContext ctx{{"app", "ondrel"}, {"purpose", "master-key"}};

  // Encrypting under an alias returns the ARN of the key it points to, and decrypt passes that ARN
  // back.
  KmsEncryptResult wrapped = client.encrypt("alias/ondrel-master", key, ctx);
  EXPECT_EQ(wrapped.key_id, kms.current_arn());
  KmsDecryptResult back = client.decrypt(wrapped.ciphertext, wrapped.key_id, ctx);
  EXPECT_TRUE(back.plaintext.equals(key));
  EXPECT_EQ(back.key_id, wrapped.key_id);
  auto info = client.describe_key("alias/ondrel-master");
  EXPECT_EQ(info.arn, kms.current_arn());
  EXPECT_EQ(info.account, kms.account());
  // No request so far failed the fake's signature check.
  EXPECT_EQ(kms.bad_signatures(), 0);

  // Another context does not open the ciphertext.
  try {
    // The fake uses the context as AES-GCM associated data, so a changed purpose fails
    // authentication and comes back as InvalidCiphertextException with reason refused.
    client.decrypt(wrapped.ciphertext, wrapped.key_id, {{"app", "ondrel"}, {"purpose", "other"}});
    ADD_FAILURE() << "decrypted under another context";
  } catch (const KmsError& e) {
    EXPECT_EQ(e.reason(), "refused");
    EXPECT_EQ(e.error_type(), "InvalidCiphertextException");
  }

  // A wrong secret is caught by the signature check.
  auto wrong = fake_creds(kms.principal);
  wrong.secret_access_key = SecretBytes(std::string("not-the-secret"));
  KmsClient bad(kms.region(), std::make_shared<StaticAwsCredentials>(std::move(wrong)),
                trusting(ca), kms.url());
  EXPECT_THROW(bad.encrypt("alias/ondrel-master", key, ctx), KmsError);
  // Exactly one request, the encrypt with the wrong secret, is counted as badly signed.
  EXPECT_EQ(kms.bad_signatures(), 1);
}

TEST(KmsClient, ServiceFailuresAreReasonCodedWithoutBodies) {
  TestCa ca;
  KmsFake kms(ca);
  KmsClient client(kms.region(), std::make_shared<StaticAwsCredentials>(fake_creds(kms.principal)),
                   trusting(ca), kms.url());
  // The fake answers Decrypt with status 500; the error keeps the status and the reason
  // unavailable, and its message leaves out the response's text.
  kms.fail("Decrypt", 500);
  try {
    client.decrypt("blob", std::nullopt, {});
    ADD_FAILURE();
  } catch (const KmsError& e) {
    EXPECT_EQ(e.reason(), "unavailable");
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()).find("internal detail"), std::string::npos);
  }
  try {
    // An alias the fake does not know is a refusal carrying the service's error type, not an
    // outage.
    client.encrypt("alias/missing", random_secret(32), {});
    ADD_FAILURE();
  } catch (const KmsError& e) {
    EXPECT_EQ(e.reason(), "refused");
    EXPECT_EQ(e.error_type(), "NotFoundException");
  }
}

TEST(KmsClient, RegionsAndArnsAreCheckedBeforeTheyBecomeHostNames) {
  struct Case {
    const char* region;
    bool ok;
  } cases[] = {{"us-east-1", true},       {"eu-central-2", true},  {"us-gov-west-1", true},
               {"cn-north-1", true},      {"US-EAST-1", false},    {"us-east-1.evil.example", false},
               {"evil.example/x", false}, {"", false},             {"us-east-", false},
               {"127.0.0.1:443#", false}};
  // Regions must be lowercase dash-separated names; anything with dots, slashes, colons or hashes,
  // and an empty or dangling one, is refused before it can shape a host name.
  for (const auto& c : cases) EXPECT_EQ(valid_aws_region(c.region), c.ok) << c.region;
  EXPECT_EQ(kms_endpoint("eu-west-1"), "https://kms.eu-west-1.amazonaws.com");
  // China regions take the amazonaws.com.cn suffix.
  EXPECT_EQ(kms_endpoint("cn-north-1"), "https://kms.cn-north-1.amazonaws.com.cn");
  EXPECT_THROW(kms_endpoint("eu-west-1.attacker.example"), KmsError);
  // The constructor validates the region too, so a bad one fails before any request.
  EXPECT_THROW(KmsClient("x.y", std::make_shared<StaticAwsCredentials>(AwsCredentials{})),
               KmsError);

  // The parsed fields come straight from the colon-separated parts of the ARN.
  auto arn = parse_kms_arn("arn:aws:kms:eu-west-1:111122223333:key/1234abcd-12ab-34cd-56ef-1234567890ab");
  ASSERT_TRUE(arn);
  EXPECT_EQ(arn->region, "eu-west-1");
  EXPECT_EQ(arn->account, "111122223333");
  EXPECT_EQ(arn->resource_type, "key");
  // Other partitions such as aws-us-gov are accepted, and so are alias resources.
  EXPECT_TRUE(parse_kms_arn("arn:aws-us-gov:kms:us-gov-west-1:111122223333:alias/x"));
  EXPECT_FALSE(parse_kms_arn("arn:aws:kms:eu-west-1:11112222333:key/x"));   // 11 digits
  EXPECT_FALSE(parse_kms_arn("arn:aws:s3:eu-west-1:111122223333:key/x"));
  // The service must be kms and the region must pass the same check as above; a bare key id is not
  // an ARN.
  EXPECT_FALSE(parse_kms_arn("arn:aws:kms:evil.example:111122223333:key/x"));
  EXPECT_FALSE(parse_kms_arn("1234abcd-12ab-34cd-56ef-1234567890ab"));
}

}  // namespace
}  // namespace platform
