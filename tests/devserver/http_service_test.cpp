// The signed desktop interface over real loopback TLS: the real verifier, the real desktop
// store on a plain temporary matters root, and the desktop's own ServerClient, plus hand-built
// requests for the refusals the client never sends.
#include "ondrel/desktop_sync/http_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "maroven/client.h"
#include "maroven/device_key.h"
#include "ondrel/desktop_sync/store.h"
#include "platform/http.h"
#include "protocol/folder_rules.h"
#include "protocol/signing.h"
#include "test_util.h"
#include "tls_fixture.h"

namespace ds = ondrel::desktop_sync;

namespace {

// The only e-mail the fixture's verifier maps a device to.
constexpr const char* EMAIL = "alice@firm.example";

class ServiceTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not the order written here. So tmp_ exists before
  // store_ uses its path, key_ exists before the verifier's lambda can run, and store_ and
  // verifier_ exist before service_ takes them.
  ServiceTest()
      : key_(std::make_shared<maroven::DeviceKey>(platform::Ed25519PrivateKey::generate())),
        store_(tmp_.path() / "matters", nullptr, platform::Environ{}),
        verifier_([this](const std::string& device) -> std::optional<std::string> {
          // Only the fixture's own key is known, so any other key, such as `stranger`, gets
          // unknown_device.
          if (device == key_->public_text()) return std::string(EMAIL);
          return std::nullopt;
        }),
        service_(
            store_, verifier_,
            [this](const std::string& email) {
              // Lets UnexpectedFailure make the departed check throw a message holding a path,
              // which must not reach the reply.
              if (departed_throws_) throw std::runtime_error("record at /secret/path unreadable");
              // Pairs with the lock in DepartedLawyer, which inserts into departed_ from the test
              // body.
              std::lock_guard lock(mu_);
              return departed_.count(email) > 0;
            },
            [this] { return ready_.load(); }),
        server_(ca_.issue()) {
    // Routes are installed before start, so the server never runs without them.
    service_.install(server_.get());
    server_.start();
    platform::HttpOptions options;
    options.ca_pem = ca_.pem();
    // The session trusts only the test CA. client() and send share it, so RefusedUpload can check
    // that one session stays usable after a refusal.
    session_ = std::make_shared<platform::HttpSession>(options);
  }

  maroven::ServerClient client() { return maroven::ServerClient(server_.url(), key_, session_); }

  // A request signed for `signed_path` and sent to `target`.
  platform::HttpReply send(const std::string& method, const std::string& signed_path,
                           const std::string& target, const platform::Json& meta,
                           const std::string& body, const platform::Ed25519PrivateKey* key = nullptr,
                           const std::string& sent_body = "\x01") {
    // Builds the request by hand so a test can sign one thing and send another, or leave headers
    // out.
    platform::HttpRequest req;
    req.method = method;
    req.url = server_.url() + target;
    // The signature covers the method, signed_path, meta and body. It is made with `key` if one is
    // given and with the fixture's device key otherwise.
    for (auto& [n, v] :
         protocol::sign_headers(key ? *key : key_->private_key(), method, signed_path, meta, body))
      req.headers.push_back({n, v});
    req.headers.push_back({"Content-Type", "application/octet-stream"});
    // A sent_body of exactly "\x01" means "send what was signed". Any other value puts different
    // bytes on the wire than the signature covers.
    req.body = sent_body == "\x01" ? body : sent_body;
    return session_->send(req);
  }

  // Empty when the body is not a JSON object or has no string "reason", so a refusal without a
  // reason never matches an expected one.
  static std::string reason_of(const platform::HttpReply& r) {
    auto doc = platform::parse_json(r.body);
    return doc && doc->is_object() ? platform::get_string(*doc, "reason").value_or("") : "";
  }

  TempDir tmp_;
  tls_fixture::TestCa ca_;
  std::shared_ptr<maroven::DeviceKey> key_;
  std::mutex mu_;
  std::set<std::string> departed_;
  // Atomics because the test body writes them while the service callbacks read them.
  std::atomic<bool> departed_throws_{false};
  // True by default. False makes the service answer 503 before it does any other work.
  std::atomic<bool> ready_{true};
  ds::DesktopStore store_;
  protocol::Verifier verifier_;
  ds::DesktopHttpService service_;
  tls_fixture::LoopbackHttps server_;
  std::shared_ptr<platform::HttpSession> session_;
};

TEST_F(ServiceTest, DesktopClientRoundTrip) {
  auto c = client();
  auto config = c.get_config();
  EXPECT_EQ(config["email"], EMAIL);
  // The config carries the protocol's size limits and allowed extensions, which the desktop
  // enforces on its side.
  EXPECT_EQ(config["max_file_bytes"], protocol::MAX_FILE_BYTES);
  EXPECT_EQ(config["max_total_bytes"], protocol::MAX_TOTAL_BYTES);
  std::set<std::string> ext(config["extensions"].begin(), config["extensions"].end());
  EXPECT_EQ(ext, protocol::allowed_extensions());

  c.put_file("Matter A", "notes/a.txt", "alpha", 1700000000.5);
  c.put_file("Matter A", "b.pdf", "beta", 1700000001.0);
  c.put_file("Matter B", "c.md", "gamma", 1.0);
  auto all = c.manifest();
  // The manifest nests roots, then root name, then relative path, and holds a sha256 of the stored
  // content.
  EXPECT_EQ(all["roots"]["Matter A"]["notes/a.txt"]["sha256"], platform::sha256_hex("alpha"));
  EXPECT_EQ(all["roots"]["Matter B"].size(), 1u);
  // Passing a root narrows the manifest to that one root.
  EXPECT_EQ(c.manifest("Matter B")["roots"].size(), 1u);

  // Deleting twice is no error: the first delete reports true, the second false.
  EXPECT_EQ(c.delete_file("Matter A", "b.pdf")["deleted"], true);
  EXPECT_EQ(c.delete_file("Matter A", "b.pdf")["deleted"], false);
  // forget returns how many files it dropped: Matter B had 1.
  EXPECT_EQ(c.forget("Matter B")["forgotten"], 1);
  auto after = c.manifest();
  EXPECT_EQ(after["roots"].size(), 1u);
  EXPECT_EQ(after["roots"]["Matter A"].size(), 1u);
  // Bytes on the server are the bytes sent.
  auto got = store_.get(EMAIL, ds::DesktopStore::item_id("Matter A", "notes/a.txt"));
  EXPECT_EQ(got.data, "alpha");
}

TEST_F(ServiceTest, RefusalsCarryReasonAndStatus) {
  const std::string api = "/api/desktop/v1/";
  auto stranger = platform::Ed25519PrivateKey::generate();
  struct Case {
    const char* name;
    std::function<platform::HttpReply()> call;
    int status;
    const char* reason;
  };
  // The %63onfig case signs api + "config" but sends a percent-encoded spelling of it, and the
  // service refuses it as bad_signature.
  std::vector<Case> cases = {
      {"no headers",
       [&] {
         // An unsigned request with no headers is refused before any device lookup.
         platform::HttpRequest r;
         r.url = server_.url() + api + "config";
         return session_->send(r);
       },
       400, "missing_header"},
      {"unknown device",
       [&] { return send("GET", api + "config", api + "config", platform::Json::object(), "", &stranger); }, 401,
       "unknown_device"},
      {"body changed after signing",
       [&] {
         // Signed over "signed" but sent "sent", so the signature check fails.
         return send("POST", api + "files", api + "files",
                     {{"root", "M"}, {"path", "a.txt"}, {"mtime", 1.0}}, "signed", nullptr, "sent");
       },
       401, "bad_signature"},
      {"decoded target differs from the signed one",
       [&] { return send("GET", api + "config", api + "%63onfig", platform::Json::object(), ""); }, 401, "bad_signature"},
      {"bad path", [&] {
         // A path that climbs out of its root is refused as bad_path.
         return send("POST", api + "files", api + "files",
                     {{"root", "M"}, {"path", "../x.txt"}, {"mtime", 1.0}}, "x");
       }, 400, "bad_path"},
      {"missing root", [&] {
         return send("POST", api + "files", api + "files", {{"path", "x.txt"}, {"mtime", 1.0}},
                     "x");
       }, 400, "bad_root"},
      {"unsupported type", [&] {
         // The .exe extension is not in allowed_extensions, so the upload is refused.
         return send("POST", api + "files", api + "files",
                     {{"root", "M"}, {"path", "x.exe"}, {"mtime", 1.0}}, "x");
       }, 400, "unsupported_type"},
      {"bad mtime", [&] {
         // mtime must be numeric; a boolean is refused.
         return send("POST", api + "files", api + "files",
                     {{"root", "M"}, {"path", "x.txt"}, {"mtime", true}}, "x");
       }, 400, "bad_mtime"},
      {"body over the small limit", [&] {
         // One byte over MAX_SMALL_BODY on delete gives 413 too_large.
         return send("POST", api + "delete", api + "delete", {{"root", "M"}, {"path", "x.txt"}},
                     std::string(ds::MAX_SMALL_BODY + 1, 'x'));
       }, 413, "too_large"},
      {"unknown endpoint", [&] { return send("GET", api + "nope", api + "nope", platform::Json::object(), ""); }, 404,
       "not_found"},
  };
  // Status is checked for every case. The store head checked after the loop must still be 0, so no
  // refused upload wrote anything.
  for (const auto& c : cases) {
    auto r = c.call();
    EXPECT_EQ(r.status, c.status) << c.name;
    // Only the status is checked for an unknown endpoint; its reason is not compared.
    if (std::string(c.name) != "unknown endpoint") {
      EXPECT_EQ(reason_of(r), c.reason) << c.name;
    }
  }
  // Nothing of the refused uploads reached the store.
  EXPECT_EQ(store_.head(EMAIL), 0);
}

// The exact same signed headers are sent twice. The first is served and the second gets 409
// replay, so a signature is honoured once.
TEST_F(ServiceTest, ReplayIsRefusedOnce) {
  platform::HttpRequest req;
  req.url = server_.url() + "/api/desktop/v1/config";
  for (auto& [n, v] : protocol::sign_headers(key_->private_key(), "GET", "/api/desktop/v1/config",
                                             platform::Json::object(), ""))
    req.headers.push_back({n, v});
  EXPECT_EQ(session_->send(req).status, 200);
  auto again = session_->send(req);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(reason_of(again), "replay");
}

TEST_F(ServiceTest, DepartedLawyerLearnsDepartedOnEveryEndpoint) {
  {
    std::lock_guard lock(mu_);
    departed_.insert(EMAIL);
  }
  auto c = client();
  // The loop covers all five client calls, and each must throw 403 departed even though the device
  // key is valid.
  for (auto& call : std::vector<std::function<void()>>{
           [&] { c.get_config(); }, [&] { c.manifest(); },
           [&] { c.put_file("M", "a.txt", "x", 1.0); }, [&] { c.delete_file("M", "a.txt"); },
           [&] { c.forget("M"); }}) {
    try {
      call();
      // Reached only when the call returned normally, which means the departed check was skipped.
      ADD_FAILURE() << "a departed lawyer's request was served";
    } catch (const maroven::ServerError& e) {
      EXPECT_EQ(e.status(), 403);
      EXPECT_EQ(e.reason(), "departed");
    }
  }
}

TEST_F(ServiceTest, NotReadyIsBusyWithRetryAfter) {
  ready_ = false;
  auto r = send("GET", "/api/desktop/v1/config", "/api/desktop/v1/config", platform::Json::object(), "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(reason_of(r), "unavailable");
  // Retry-After carries RETRY_AFTER_SECONDS as decimal text.
  EXPECT_EQ(r.header("Retry-After").value_or(""), std::to_string(ds::RETRY_AFTER_SECONDS));
}

TEST_F(ServiceTest, UnexpectedFailureIsGenericAndHidesItsText) {
  departed_throws_ = true;
  auto r = send("GET", "/api/desktop/v1/config", "/api/desktop/v1/config", platform::Json::object(), "");
  EXPECT_EQ(r.status, 500);
  // The thrown message's path must not appear anywhere in the reply body.
  EXPECT_EQ(r.body.find("/secret/path"), std::string::npos);
  auto doc = platform::parse_json(r.body);
  ASSERT_TRUE(doc);
  // The client only sees the fixed UNEXPECTED_TEXT in "error".
  EXPECT_EQ((*doc)["error"], ds::UNEXPECTED_TEXT);
}

TEST_F(ServiceTest, RefusedUploadLeavesTheConnectionUsable) {
  // An unknown device's body is never taken in, and the next request on the same session
  // still gets its own answer.
  auto stranger = platform::Ed25519PrivateKey::generate();
  // 3 << 20 is 3145728 bytes sent under a key the verifier does not know. The refusal comes as 401
  // unknown_device.
  auto refused = send("POST", "/api/desktop/v1/files", "/api/desktop/v1/files",
                      {{"root", "M"}, {"path", "a.txt"}, {"mtime", 1.0}},
                      std::string(3 << 20, 'x'), &stranger);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(reason_of(refused), "unknown_device");
  auto c = client();
  // The next upload on the same session is served normally, and the store then holds exactly one
  // item.
  EXPECT_EQ(c.put_file("M", "a.txt", "after", 1.0)["changed"], true);
  EXPECT_EQ(store_.head(EMAIL), 1);
}

}  // namespace
