#include "maroven/enrol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_fake.h"
#include "maroven/client.h"
#include "maroven/device_key.h"
#include "maroven/lookup.h"
#include "platform/crypto.h"
#include "platform/keychain.h"
#include "protocol/signing.h"
#include "test_util.h"
#include "tls_fixture.h"

namespace maroven {
namespace {

constexpr int64_t NOW = 1'800'000'000;
constexpr const char* DEPARTED_SENTENCE = "This lawyer left the firm on 1 May. Ask IT.";

// The platform's own keychain (the secret service of the test session), counting reads.
class CountingKeychain : public platform::Keychain {
 public:
  std::optional<std::string> read(const std::string& s, const std::string& a) override {
    ++reads;
    return real_->read(s, a);
  }
  void write(const std::string& s, const std::string& a, const std::string& v) override {
    real_->write(s, a, v);
  }
  bool remove(const std::string& s, const std::string& a) override { return real_->remove(s, a); }
  platform::KeychainPriority priority() override { return real_->priority(); }
  std::string name() const override { return "counting"; }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<platform::Keychain> real_ = platform::platform_keychain();
};

struct Scripted {
  int status = 200;
  std::string body;
  bool drop = false;  // close the connection before the reply is complete
};

// The firm server on loopback HTTPS: the unsigned start request, and the config endpoint
// behind the real signature check, answering from a script and then with the enrolled
// lawyer's config.
class FirmFake {
 public:
  explicit FirmFake(const tls_fixture::TestCa& ca)
      : server_(ca.issue()),
        verifier_([this](const std::string& device) -> std::optional<std::string> {
          std::lock_guard lock(mu_);
          if (device == device_) return "lawyer";
          return std::nullopt;
        }) {
    server_.get().Post("/api/enrol/v1/start", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
      std::lock_guard lock(mu_);
      starts.push_back(req.body);
      if (auto body = platform::parse_json(req.body); body && body->is_object())
        device_ = body->value("device_pubkey", "");
      res.status = start_status;
      res.set_content(start_reply.dump(), "application/json");
    });
    server_.get().Get("/api/desktop/v1/config", [this](const httplib::Request& req,
                                                       httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++polls;
      Scripted next{200, platform::Json{{"email", config_email},
                                        {"extensions", {".pdf", ".docx"}},
                                        {"max_file_bytes", 1000},
                                        {"max_total_bytes", 100000}}
                             .dump()};
      if (!script.empty()) {
        next = script.front();
        script.pop_front();
      }
      lock.unlock();
      try {
        verifier_.verify("GET", "/api/desktop/v1/config", protocol::header_list(req.headers));
      } catch (const protocol::SignatureError& e) {
        // Until the sign-in binds the device, the server does not know it.
        if (next.status == 200) {
          res.status = 401;
          res.set_content(platform::Json{{"reason", e.reason()}, {"error", "x"}}.dump(),
                          "application/json");
          return;
        }
      }
      if (next.drop) {
        res.set_content_provider(
            100, "application/json",
            [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      res.status = next.status;
      res.set_content(next.body, "application/json");
    });
    server_.start();
    start_reply = {{"enrol_id", "enr_0123456789abcdef"},
                   {"expires_at", NOW + 600},
                   {"signin_url", url() + "/signin/start?state=a1b2"}};
  }

  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  int poll_count() {
    std::lock_guard lock(mu_);
    return polls;
  }
  size_t start_count() {
    std::lock_guard lock(mu_);
    return starts.size();
  }

  // Set before a request is made; read on the server's thread under mu_.
  std::mutex mu_;
  int start_status = 200;
  platform::Json start_reply;
  std::vector<std::string> starts;
  std::string config_email = "lawyer@firm.example";
  std::deque<Scripted> script;
  int polls = 0;

 private:
  std::string device_;
  tls_fixture::LoopbackHttps server_;
  protocol::Verifier verifier_;
};

Scripted unknown_device() {
  return {401, R"({"reason": "unknown_device", "error": "Not enrolled."})"};
}

class EnrolTest : public ::testing::Test {
 protected:
  EnrolTest()
      : firm_id_("firm_" + platform::hex_encode(platform::random_bytes(12))),
        key_("HK1." + firm_id_ + ".abcd-efgh-jkmn-pqrs-tvwx-yz01"),
        firm_(ca_) {
    platform::HttpOptions options;
    options.ca_pem = ca_.pem();
    session_ = std::make_shared<platform::HttpSession>(options);
    console_.answer(console_.reply(firm_id_, firm_.url(), NOW));
  }
  ~EnrolTest() override {
    try {
      delete_device_key(firm_id_, &keychain_);
    } catch (...) {
    }
  }

  EnrolOptions options() {
    EnrolOptions o;
    o.find_server = [this](const std::string& key) {
      auto env = console_.environ();
      return find_server(key, {}, &env, [this] { return now_; });
    };
    o.device_backend = &keychain_;
    o.session = session_;
    o.opener = [this](const std::string& url) { opened_.push_back(url); };
    o.clock = [this] { return now_; };
    o.sleep = [this](double s) {
      sleeps_.push_back(s);
      now_ += s;
    };
    return o;
  }

  std::string enrol_reason(const std::string& email, EnrolOptions o) {
    try {
      enrol(key_, email, dir_.path(), std::move(o));
    } catch (const EnrolFailed& e) {
      last_message_ = e.message();
      return e.reason();
    }
    return "enrolled";
  }
  std::string enrol_reason(const std::string& email = "lawyer@firm.example") {
    return enrol_reason(email, options());
  }

  std::string firm_id_;
  std::string key_;
  TempDir dir_;
  CountingKeychain keychain_;
  tls_fixture::TestCa ca_;
  FakeConsole console_;
  FirmFake firm_;
  std::shared_ptr<platform::HttpSession> session_;
  double now_ = NOW + 0.5;
  std::vector<std::string> opened_;
  std::vector<double> sleeps_;
  std::string last_message_;
};

TEST_F(EnrolTest, SignsUpAfterTheSignInAndSavesTheCleanedAddress) {
  firm_.script = {unknown_device(), unknown_device()};
  firm_.config_email = "  LAWYER@Firm.Example ";
  auto [settings, config] = enrol(key_, "  Lawyer@FIRM.example\t", dir_.path(), options());

  EXPECT_EQ(settings, (Settings{firm_id_, firm_.url(), "lawyer@firm.example", {}}));
  EXPECT_EQ(load(dir_.path()), settings);
  EXPECT_EQ(config["max_file_bytes"], 1000);

  // The start request carries the key exactly as typed, the cleaned address and the device.
  ASSERT_EQ(firm_.starts.size(), 1u);
  auto start_body = platform::parse_json(firm_.starts[0]).value();
  auto device = load_device_key(firm_id_, &keychain_);
  ASSERT_TRUE(device);
  EXPECT_EQ(start_body, (platform::Json{{"key", key_},
                                        {"email", "lawyer@firm.example"},
                                        {"device_pubkey", device->public_text()}}));
  EXPECT_EQ(opened_, std::vector<std::string>{firm_.url() + "/signin/start?state=a1b2"});
  EXPECT_EQ(sleeps_, (std::vector<double>{5, 5}));
  EXPECT_EQ(firm_.poll_count(), 3);

  // A second sign-up for the same firm reuses the key.
  enrol(key_, "lawyer@firm.example", dir_.path(), options());
  EXPECT_EQ(platform::parse_json(firm_.starts[1]).value()["device_pubkey"],
            device->public_text());
}

TEST_F(EnrolTest, BadEmailFailsBeforeAnyRequestOrKeychainRead) {
  for (const char* email : {"", "   ", "lawyer", "lawyer@firm", "law yer@firm.example",
                            "lawyer@@firm.example", "a@b@c.example"}) {
    EXPECT_EQ(enrol_reason(email), "bad_email") << email;
    EXPECT_EQ(last_message_, "Enter your work email address.");
  }
  EXPECT_EQ(console_.requests(), 0);
  EXPECT_EQ(firm_.start_count(), 0u);
  EXPECT_EQ(firm_.poll_count(), 0);
  EXPECT_EQ(keychain_.reads, 0);
}

TEST_F(EnrolTest, LookupFailuresPassThroughWithTheirOwnSentence) {
  console_.answer(404, "{}");
  EXPECT_EQ(enrol_reason(), "not_found");
  EXPECT_EQ(last_message_, "This key is not set up yet. Ask IT.");
  EXPECT_EQ(firm_.start_count(), 0u);
  EXPECT_FALSE(load(dir_.path()));
}

TEST_F(EnrolTest, UntrustedSignInLinksNeverReachTheBrowser) {
  std::string host_port = firm_.url().substr(8);  // 127.0.0.1:port
  std::string cases[] = {
      "https://localhost:" + std::to_string(firm_.port()) + "/signin",  // another host
      "https://127.0.0.1:" + std::to_string(firm_.port() + 1) + "/signin",
      "https://127.0.0.1/signin",
      "http://" + host_port + "/signin",
      "https://user@" + host_port + "/signin",
      "https://user:pw@" + host_port + "/signin",
      "https://@" + host_port + "/signin",
      "https://" + host_port + ".evil.example/signin",
      "https://evil.example/https://" + host_port,
      "https://[" + host_port + "/signin",
      "https://" + host_port + "/signin\r\nX-Injected: 1",
      "/signin/start",
  };
  for (const auto& link : cases) {
    firm_.start_reply["signin_url"] = link;
    EXPECT_EQ(enrol_reason(), "untrusted") << link;
    EXPECT_EQ(last_message_, "The firm server sent a sign-in link Maroven does not trust. Ask IT.");
  }
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(firm_.poll_count(), 0);
  EXPECT_FALSE(load(dir_.path()));
}

TEST(TrustedSigninUrl, HostAndSchemeCapitalsAreTheSameServer) {
  const std::string server = "https://files.example-firm.com:8443";
  EXPECT_TRUE(trusted_signin_url("https://FILES.Example-Firm.com:8443/Login?x=Y#Z", server));
  EXPECT_TRUE(trusted_signin_url("HTTPS://files.example-firm.com:8443", server));
  EXPECT_FALSE(trusted_signin_url("https://files.example-firm.com/login", server));
  EXPECT_FALSE(trusted_signin_url("https://files.example-firm.com:08443/login", server));
  EXPECT_FALSE(trusted_signin_url("https://files.example-firm.com:8443\\@evil.example/", server));
}

TEST_F(EnrolTest, StartReplyExpiryIsAnIntegerOrACutFraction) {
  DeviceKey device(platform::Ed25519PrivateKey::generate());
  firm_.start_reply["expires_at"] = static_cast<double>(NOW) + 0.9;
  EXPECT_EQ(start(firm_.url(), key_, "lawyer@firm.example", device, session_).expires_at, NOW);

  struct Case {
    const char* name;
    const char* member;
    platform::Json value;
  } cases[] = {
      {"expiry as text", "expires_at", std::to_string(NOW)},
      {"expiry as a yes/no value", "expires_at", true},
      {"expiry negative fraction", "expires_at", -1.5},
      {"expiry missing", "expires_at", nullptr},
      {"enrolment id too short", "enrol_id", "abc"},
      {"enrolment id with a dot", "enrol_id", "enr.0123456789abcdef"},
      {"enrolment id a number", "enrol_id", 12345678901234567},
  };
  for (const auto& c : cases) {
    auto saved = firm_.start_reply;
    if (c.value.is_null())
      firm_.start_reply.erase(c.member);
    else
      firm_.start_reply[c.member] = c.value;
    try {
      start(firm_.url(), key_, "lawyer@firm.example", device, session_);
      ADD_FAILURE() << c.name;
    } catch (const EnrolFailed& e) {
      EXPECT_EQ(e.reason(), "untrusted") << c.name;
    }
    firm_.start_reply = saved;
  }

  // A refusal of the start request carries the server's reason and sentence.
  firm_.start_status = 403;
  firm_.start_reply = {{"reason", "bad_key"}, {"error", "That sign-up key was withdrawn."}};
  try {
    start(firm_.url(), key_, "lawyer@firm.example", device, session_);
    ADD_FAILURE() << "accepted a refusal";
  } catch (const EnrolFailed& e) {
    EXPECT_EQ(e.reason(), "bad_key");
    EXPECT_EQ(e.message(), "That sign-up key was withdrawn.");
  }
}

TEST_F(EnrolTest, UntrustedCertificateOnStart) {
  DeviceKey device(platform::Ed25519PrivateKey::generate());
  tls_fixture::TestCa other;
  platform::HttpOptions options;
  options.ca_pem = other.pem();
  try {
    start(firm_.url(), key_, "lawyer@firm.example", device,
          std::make_shared<platform::HttpSession>(options));
    ADD_FAILURE() << "trusted a certificate of another authority";
  } catch (const EnrolFailed& e) {
    EXPECT_EQ(e.reason(), "untrusted_cert");
  }
}

// The wait alone, with the real signed client against the firm fake.
class WaitTest : public EnrolTest {
 protected:
  WaitTest() {
    // Bind the device as the sign-in would.
    device_ = std::make_shared<DeviceKey>(platform::Ed25519PrivateKey::generate());
    firm_.start_reply["expires_at"] = NOW;
    start(firm_.url(), key_, "lawyer@firm.example", *device_, session_);
    client_ = std::make_unique<ServerClient>(firm_.url(), device_, session_);
  }
  std::string wait_reason(int64_t expires_at, StopFn stop = {}) {
    try {
      wait_until_enrolled(*client_, "lawyer@firm.example", expires_at, options().clock,
                          options().sleep, std::move(stop));
    } catch (const EnrolFailed& e) {
      last_message_ = e.message();
      return e.reason();
    }
    return "enrolled";
  }
  std::shared_ptr<DeviceKey> device_;
  std::unique_ptr<ServerClient> client_;
};

TEST_F(WaitTest, PollsEveryFiveSecondsUntilTheExpiryHasPassed) {
  for (int i = 0; i < 10; ++i) firm_.script.push_back(unknown_device());
  now_ = NOW - 10;
  EXPECT_EQ(wait_reason(NOW), "timeout");
  EXPECT_EQ(last_message_, "This sign-up took too long. Start again.");
  // Checks at -10, -5 and exactly at the expiry; at +5 it has passed.
  EXPECT_EQ(firm_.poll_count(), 3);
  EXPECT_EQ(sleeps_, (std::vector<double>{5, 5, 5}));
}

TEST_F(WaitTest, AStopEndsTheWaitBeforeTheNextPoll) {
  for (int i = 0; i < 10; ++i) firm_.script.push_back(unknown_device());
  int asked = 0;
  EXPECT_EQ(wait_reason(NOW + 600, [&] { return ++asked > 2; }), "cancelled");
  EXPECT_EQ(last_message_, "Sign-up was cancelled.");
  EXPECT_EQ(firm_.poll_count(), 2);
}

TEST_F(WaitTest, BusyRepliesAndLostConnectionsArePolledAgain) {
  firm_.script = {
      {503, R"({"reason": "unavailable", "error": "Down for maintenance."})"},
      {429, ""},
      {200, "", true},
      {500, "not json"},
      unknown_device(),
  };
  auto config = wait_until_enrolled(*client_, " Lawyer@Firm.Example", NOW + 600,
                                    options().clock, options().sleep);
  EXPECT_EQ(config["email"], "lawyer@firm.example");
  EXPECT_EQ(firm_.poll_count(), 6);
  EXPECT_EQ(sleeps_, (std::vector<double>(5, 5.0)));
}

TEST_F(WaitTest, OtherRefusalsEndTheWaitWithTheServersSentence) {
  for (auto [status, reason, sentence] : std::vector<std::tuple<int, std::string, std::string>>{
           {403, "departed", DEPARTED_SENTENCE},
           {401, "stale", "Your computer's clock is off."},
           {401, "bad_signature", "The request signature did not match."}}) {
    firm_.script = {unknown_device(),
                    {status, platform::Json{{"reason", reason}, {"error", sentence}}.dump()}};
    EXPECT_EQ(wait_reason(NOW + 600), reason);
    EXPECT_EQ(last_message_, sentence);
  }
  // Without a sentence of its own, the client's refusal sentence is passed on.
  firm_.script = {{403, R"({"reason": "departed"})"}};
  EXPECT_EQ(wait_reason(NOW + 600), "departed");
  EXPECT_EQ(last_message_, "The firm server refused the request. Ask IT.");
}

TEST_F(WaitTest, TheSignedInAddressMustBeTheOneEntered) {
  for (platform::Json email : {platform::Json("other@firm.example"), platform::Json(nullptr),
                               platform::Json(42), platform::Json("lawyer@firm.example.evil")}) {
    firm_.script = {{200, platform::Json{{"email", email}}.dump()}};
    EXPECT_EQ(wait_reason(NOW + 600), "email_mismatch") << email;
  }
}

TEST_F(EnrolTest, MismatchRemovesOnlyAKeyThisAttemptMade) {
  firm_.config_email = "someone.else@firm.example";
  EXPECT_EQ(enrol_reason(), "email_mismatch");
  EXPECT_EQ(last_message_,
            "You signed in with a different Microsoft account than the email you entered. Start "
            "again.");
  EXPECT_FALSE(load(dir_.path()));
  EXPECT_EQ(load_device_key(firm_id_, &keychain_), nullptr);

  // A key from before the attempt stays, whatever the outcome.
  auto before = load_or_create_device_key(firm_id_, &keychain_);
  EXPECT_EQ(enrol_reason(), "email_mismatch");
  auto after = load_device_key(firm_id_, &keychain_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->public_text(), before->public_text());
  EXPECT_FALSE(load(dir_.path()));
}

TEST_F(EnrolTest, OtherFailuresKeepTheKeyAndSaveNothing) {
  firm_.script = {{403, platform::Json{{"reason", "departed"}, {"error", DEPARTED_SENTENCE}}.dump()}};
  EXPECT_EQ(enrol_reason(), "departed");
  EXPECT_EQ(last_message_, DEPARTED_SENTENCE);
  EXPECT_TRUE(load_device_key(firm_id_, &keychain_));
  EXPECT_FALSE(load(dir_.path()));
}

TEST(StoppableSleep, WakesOnTheStopFlag) {
  std::atomic<bool> stop{false};
  auto sleep = stoppable_sleep([&] { return stop.load(); });
  auto begun = std::chrono::steady_clock::now();
  std::thread setter([&] { stop = true; });
  sleep(600);
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
}

TEST(EnrolFailedTest, MessagesComeFromTheTableUnlessGiven) {
  EXPECT_EQ(EnrolFailed("departed").message(), "This lawyer was removed from Maroven. Ask IT.");
  EXPECT_EQ(EnrolFailed("unreachable").message(),
            "Maroven could not reach the firm server. Check your connection.");
  EXPECT_EQ(EnrolFailed("untrusted_cert").message(),
            "The firm server's certificate is not trusted on this computer. Ask IT.");
  EXPECT_EQ(EnrolFailed("departed", "Own words.").message(), "Own words.");
  EXPECT_EQ(EnrolFailed("who_knows").message(), "Something went wrong. Try again.");
  EXPECT_EQ(EnrolFailed("timeout", "").message(), "This sign-up took too long. Start again.");
}

}  // namespace
}  // namespace maroven
