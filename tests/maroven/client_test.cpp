// ServerClient against a loopback HTTPS server whose certificate comes from a CA made for the
// run. The server checks every signed request with the real Verifier, and records what
// arrived, so the tests see the wire format: method, path, headers, meta, body.
#include "maroven/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "maroven/device_key.h"
#include "platform/text.h"
#include "protocol/signing.h"
#include "tls_fixture.h"

namespace maroven {
namespace {

using tls_fixture::LoopbackHttps;
using tls_fixture::TestCa;

// A fixed clock shared by the verifier and the client, so the signed time never falls outside the
// server's window. Its fraction is dropped in the time header, which carries 1700000123.
constexpr double NOW = 1700000123.9;

struct Seen {
  std::string method, path, target, body;
  httplib::Headers headers;
  // Requests outside /api/desktop/v1/ keep the initial "not signed".
  std::string verified;  // "ok", or the Verifier's reason
  std::string header(const char* name) const {
    auto it = headers.find(name);
    // A missing header reads as "<absent>", so absence can be checked with a plain string
    // comparison.
    return it == headers.end() ? std::string("<absent>") : it->second;
  }
};

// Unless a test scripts otherwise, every request gets 200 with {"ok": true}.
struct Scripted {
  int status = 200;
  std::string body = "{\"ok\": true}";
  httplib::Headers headers;
};

// A firm server on loopback that verifies every desktop request and answers as scripted.
class FirmServer {
 public:
  // The verifier knows only this device's public text, mapped to one lawyer. Any other device is
  // unknown to it.
  explicit FirmServer(const TestCa& ca, const std::string& device)
      : verifier_([device](const std::string& d) -> std::optional<std::string> {
          if (d == device) return "lawyer@firm.example";
          return std::nullopt;
        },
                  [] { return NOW; }),
        server_(ca.issue()) {
    // The handler runs on the server's threads, so the mutex guards both the recorded requests and
    // the scripted answer.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      Seen s{req.method, req.path, req.target, req.body, req.headers, "not signed"};
      // rfind from position 0 is a prefix test, so only desktop API paths are checked for a
      // signature.
      if (req.path.rfind("/api/desktop/v1/", 0) == 0) {
        try {
          verifier_.verify(req.method, req.path, protocol::header_list(req.headers), req.body);
          s.verified = "ok";
        } catch (const protocol::SignatureError& e) {
          s.verified = e.reason();
        }
      }
      seen_.push_back(std::move(s));
      res.status = next_.status;
      for (const auto& [k, v] : next_.headers) res.set_header(k.c_str(), v);
      res.set_content(next_.body, "application/json");
    };
    // Only GET and POST handlers are registered, for any path.
    server_.get().Get(".*", handler);
    server_.get().Post(".*", handler);
    server_.start();
  }

  void answer(Scripted next) {
    std::lock_guard<std::mutex> lock(mu_);
    next_ = std::move(next);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::string url() const { return server_.url(); }

 private:
  std::mutex mu_;
  protocol::Verifier verifier_;
  Scripted next_;
  std::vector<Seen> seen_;
  LoopbackHttps server_;  // last: its threads end before the members above go away
};

class ClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the CA and key exist before the server that needs
  // both.
  ClientTest()
      : key_(std::make_shared<const DeviceKey>(platform::Ed25519PrivateKey::generate())),
        server_(ca_, key_->public_text()),
        session_(std::make_shared<platform::HttpSession>(trusting(ca_))) {}

  static platform::HttpOptions trusting(const TestCa& ca) {
    platform::HttpOptions options;
    options.ca_pem = ca.pem();
    return options;
  }
  // The client gets the same fixed clock as the verifier.
  ServerClient client() { return ServerClient(server_.url(), key_, session_, [] { return NOW; }); }

  TestCa ca_;
  std::shared_ptr<const DeviceKey> key_;
  FirmServer server_;
  std::shared_ptr<platform::HttpSession> session_;
};

// A call that doesn't throw yields status -1 and "no error", so the expectations fail rather than
// the test aborting.
ServerError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ServerError& e) {
    return e;
  }
  return ServerError(-1, "no error", "no error");
}

TEST_F(ClientTest, SignsEveryOperationWithTheWireFormatTheServerChecks) {
  ServerClient c = client();
  // The explicit length of 15 keeps the embedded NUL byte, which a C-string constructor would stop
  // at.
  std::string data("%PDF\0\x01\xff binary", 15);
  EXPECT_EQ(c.put_file("Matters", "Client A/brief \xc3\xbc.pdf", data, 1700000000.25),
            platform::Json({{"ok", true}}));
  c.get_config();
  c.manifest();
  c.manifest("Matters");
  c.delete_file("Matters", "old.docx");
  c.forget("Gone");

  struct Expected {
    const char* method;
    const char* path;
    const char* meta;
  };
  const Expected expected[] = {
      {"POST", "/api/desktop/v1/files",
       R"({"mtime":1700000000.25,"path":"Client A/brief \u00fc.pdf","root":"Matters"})"},
      {"GET", "/api/desktop/v1/config", "{}"},
      {"GET", "/api/desktop/v1/manifest", "{}"},
      {"GET", "/api/desktop/v1/manifest", R"({"root":"Matters"})"},
      {"POST", "/api/desktop/v1/delete", R"({"path":"old.docx","root":"Matters"})"},
      {"POST", "/api/desktop/v1/forget", R"({"root":"Gone"})"},
  };
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    const Seen& s = seen[i];
    EXPECT_EQ(s.verified, "ok");
    EXPECT_EQ(s.method, expected[i].method);
    EXPECT_EQ(s.target, expected[i].path);  // nothing in the query string
    EXPECT_EQ(s.header("X-Maroven-Meta"), expected[i].meta);
    EXPECT_EQ(s.header("X-Maroven-Device"), key_->public_text());
    EXPECT_EQ(s.header("X-Maroven-Time"), "1700000123");
    EXPECT_TRUE(platform::full_match(s.header("X-Maroven-Nonce"), "[A-Za-z0-9_-]{22}"));
    // 86 characters is consistent with a 64-byte Ed25519 signature in unpadded base64url: 512 bits
    // / 6 = 85.3, rounded up.
    EXPECT_EQ(s.header("X-Maroven-Signature").size(), 86u);
    EXPECT_FALSE(s.headers.count("X-Halvorne-Device"));
    if (std::string(expected[i].method) == "POST") {
      EXPECT_EQ(s.header("Content-Type"), "application/octet-stream");
    }
  }
  EXPECT_TRUE(seen[0].body == data);
  // The delete call's details travel only in the meta header, and its body is empty.
  EXPECT_EQ(seen[4].body, "");
  // Each call draws its own nonce, so the server's replay cache let every one through.
  EXPECT_NE(seen[2].header("X-Maroven-Nonce"), seen[3].header("X-Maroven-Nonce"));
}

TEST_F(ClientTest, ReadsRepliesByStatusReasonAndRetryAfter) {
  const std::string refused = MSG_SERVER_REFUSED, busy = MSG_SERVER_BUSY,
                    unexpected = MSG_UNEXPECTED_REPLY;
  struct Case {
    const char* name;
    Scripted reply;
    const char* reason;
    std::string message;
    std::optional<int> retry_after;
  };
  // Retry-After is read as a whole number of seconds clamped to 1..3600. So 0 and -5 become 1,
  // while 99999 and a value too big for any integer become 3600. A date or a fraction gives no
  // value at all. A non-2xx reply without a usable reason string gets reason "error", and without
  // a usable sentence gets the refused text. Redirects are never followed.
  const Case cases[] = {
      {"redirect", {302, R"({"reason":"x","error":"Go elsewhere."})", {{"Location", "/elsewhere"}}},
       "redirect", unexpected, std::nullopt},
      {"200 list", {200, "[]", {}}, "bad_reply", unexpected, std::nullopt},
      {"200 not json", {200, "<html>", {}}, "bad_reply", unexpected, std::nullopt},
      {"204", {204, "", {}}, "error", refused, std::nullopt},
      {"201 with reason", {201, R"({"reason":"odd"})", {}}, "odd", refused, std::nullopt},
      {"429 retry 0", {429, "", {{"Retry-After", "0"}}}, "rate_limited", busy, 1},
      {"429 retry 99999", {429, "", {{"Retry-After", "99999"}}}, "rate_limited", busy, 3600},
      {"429 retry 120", {429, "", {{"Retry-After", "120"}}}, "rate_limited", busy, 120},
      {"429 retry huge", {429, "", {{"Retry-After", "99999999999999999999999999"}}},
       "rate_limited", busy, 3600},
      {"429 retry negative", {429, "", {{"Retry-After", "-5"}}}, "rate_limited", busy, 1},
      {"429 retry date", {429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       "rate_limited", busy, std::nullopt},
      {"429 retry fraction", {429, "", {{"Retry-After", "1.5"}}}, "rate_limited", busy,
       std::nullopt},
      {"503 with reason",
       {503, R"({"reason":"unavailable","error":"Down for maintenance until noon."})", {}},
       "unavailable", "Down for maintenance until noon.", std::nullopt},
      {"500 bare", {500, "oops", {}}, "unavailable", busy, std::nullopt},
      {"401 unknown device", {401, R"({"reason":"unknown_device"})", {}}, "unknown_device",
       refused, std::nullopt},
      {"400 blank texts", {400, R"({"reason":"","error":" \n\t "})", {}}, "error", refused,
       std::nullopt},
      {"409 wrong types", {409, R"({"reason":7,"error":["x"]})", {}}, "error", refused,
       std::nullopt},
      {"413 quota", {413, R"({"reason":"quota","error":"  Your upload\n\nspace is full. "})", {}},
       "quota", "Your upload space is full.", std::nullopt},
  };
  ServerClient c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.answer(tc.reply);
    size_t before = server_.seen().size();
    ServerError e = error_of([&] { c.get_config(); });
    // Each case sends exactly one request, which is what shows the 302 was not followed.
    EXPECT_EQ(server_.seen().size(), before + 1);  // one request, no redirect followed
    EXPECT_EQ(e.status(), tc.reply.status);
    EXPECT_EQ(e.reason(), tc.reason);
    EXPECT_EQ(e.message(), tc.message);
    EXPECT_EQ(e.retry_after(), tc.retry_after);
  }

  // A 200 reply with a JSON object is handed back as parsed.
  server_.answer({200, R"({"email":"a@b.example","max_file_bytes":5})", {}});
  platform::Json config = c.get_config();
  EXPECT_EQ(config["max_file_bytes"], 5);
}

TEST_F(ClientTest, CutsALongServerSentenceToOneLineOf300Characters) {
  // 42 words of nine three-byte characters, each followed by a run of three white spaces.
  std::string word;
  for (int i = 0; i < 9; ++i) word += "\xe2\x82\xac";  // the euro sign
  std::string text, expected;
  for (int i = 0; i < 42; ++i) text += word + "\n \t";
  // White-space runs collapse to one space, so every word plus its space is 10 code points. The
  // first 300 code points are therefore 30 words and 30 spaces, and trimming the last space leaves
  // 299. Counting code points rather than bytes means no euro sign is split.
  for (int i = 0; i < 30; ++i) expected += (i ? " " : "") + word;
  ASSERT_GE(platform::code_points(text), 500u);
  platform::Json body = {{"reason", "departed"}, {"error", text}};
  server_.answer({403, platform::dump_json(body), {}});
  ServerClient c = client();
  ServerError e = error_of([&] { c.forget("Matters"); });
  EXPECT_EQ(e.status(), 403);
  EXPECT_EQ(e.reason(), "departed");
  EXPECT_EQ(e.message(), expected);
  EXPECT_TRUE(platform::valid_utf8(e.message()));
  EXPECT_EQ(platform::code_points(e.message()), 299u);  // 300 kept, the final space trimmed
}

TEST_F(ClientTest, TlsAndConnectionFailuresHaveNoStatus) {
  TestCa other("Another CA");
  // The foreign server's certificate comes from a CA the session does not trust.
  LoopbackHttps foreign(other.issue());
  foreign.get().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  foreign.start();
  ServerError e = error_of([&] { ServerClient(foreign.url(), key_, session_).get_config(); });
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(e.reason(), "untrusted_cert");
  EXPECT_EQ(e.message(), MSG_UNTRUSTED_CERT);

  // The trust store of this computer does not know the run's CA either.
  e = error_of([&] { ServerClient(server_.url(), key_).get_config(); });
  EXPECT_EQ(e.reason(), "untrusted_cert");

  const std::string closed = foreign.url();
  // After the stop nothing listens on that port, so the attempt fails to connect and gets status
  // 0.
  foreign.stop();
  e = error_of([&] { ServerClient(closed, key_, session_).get_config(); });
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(e.reason(), "unreachable");
  EXPECT_EQ(e.message(), MSG_NO_CONNECTION);
}

TEST_F(ClientTest, RefusesServerAddressesNotOfTheFormHttpsHost) {
  std::string long_host;
  // long_host is four 50-letter labels, each followed by a dot, 204 characters. Before "example"
  // it makes a 211-character host.
  for (int i = 0; i < 4; ++i) long_host += std::string(50, 'a') + ".";
  const std::string bad[] = {
      "https://firm.example/",       "https://firm.example/api", "http://firm.example",
      "https://Firm.example",        "https://firm.example:",    "https://firm.example:123456",
      "https://" + long_host + "example",           "https://-firm.example",
      "https://user@firm.example",   "",
  };
  for (const auto& url : bad) {
    SCOPED_TRACE(url);
    try {
      ServerClient c(url, key_, session_);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "server address must be https://host");
    }
    // enrol_start refuses the same addresses.
    EXPECT_THROW(enrol_start(url, "k", "a@b.example", key_->public_text(), session_),
                 std::invalid_argument);
  }
  // An explicit port and a hyphen inside a label are both accepted.
  EXPECT_NO_THROW(ServerClient("https://firm.example:8443", key_, session_));
  EXPECT_NO_THROW(ServerClient("https://a-b.c9.example", key_, session_));
}

TEST_F(ClientTest, EnrolStartIsAnUnsignedJsonPostReadByTheSameRules) {
  server_.answer({200, R"({"enrol_id":"e1","expires_at":1,"signin_url":"https://x"})", {}});
  platform::Json reply =
      enrol_start(server_.url(), " KEY-\xc3\xa9 ", "lawyer@firm.example", key_->public_text(), session_);
  EXPECT_EQ(reply["enrol_id"], "e1");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/enrol/v1/start");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("X-Maroven-Signature"), "<absent>");
  auto body = platform::parse_json(seen[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["key"], " KEY-\xc3\xa9 ");  // exactly as given
  EXPECT_EQ((*body)["email"], "lawyer@firm.example");
  EXPECT_EQ((*body)["device_pubkey"], key_->public_text());

  // A 307 pointing elsewhere is reported as a redirect without a second request.
  server_.answer({307, "{}", {{"Location", "https://elsewhere.example/"}}});
  ServerError e = error_of(
      [&] { enrol_start(server_.url(), "k", "a@b.example", key_->public_text(), session_); });
  EXPECT_EQ(e.reason(), "redirect");
  EXPECT_EQ(server_.seen().size(), 2u);
}

}  // namespace
}  // namespace maroven
