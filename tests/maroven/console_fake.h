// The owner console on loopback for the lookup and enrolment tests: a plain-http server on
// 127.0.0.1 and a kernel-chosen port (the development override allows http there), signing
// its replies with an Ed25519 key made for the run.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "maroven/lookup.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/json.h"

namespace maroven {

// The owner console on loopback, over plain http (the development override allows it there),
// signing its replies with a key made for the test.
class FakeConsole {
 public:
  FakeConsole() : key_(platform::Ed25519PrivateKey::generate()) {
    server_.Get("/api/enrol-lookup", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      last_target_ = req.target;
      last_accept_ = req.get_header_value("Accept");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeConsole() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  std::string public_key() const { return platform::b64encode(key_.public_raw()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  platform::Environ environ() const {
    return {{DEV_CONSOLE_URL_ENV, url() + "/"}, {DEV_PUBKEY_ENV, " " + public_key() + " "}};
  }

  // A correct reply, signed by `signer` (the console's own key by default).
  platform::Json reply(const std::string& firm, const std::string& enrol_url, int64_t issued_at,
                       const platform::Ed25519PrivateKey* signer = nullptr) const {
    const auto& k = signer ? *signer : key_;
    std::string text =
        "HEL1\n" + firm + "\n" + enrol_url + "\n" + std::to_string(issued_at);
    return {{"ok", true},
            {"public_key", platform::b64encode(k.public_raw())},
            {"firm_id", firm},
            {"enrol_url", enrol_url},
            {"issued_at", issued_at},
            {"signature", platform::b64encode(k.sign(text))}};
  }
  void answer(int status, const std::string& body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = body;
  }
  void answer(const platform::Json& reply) { answer(200, reply.dump()); }
  std::string last_target() {
    std::lock_guard lock(mu_);
    return last_target_;
  }
  std::string last_accept() {
    std::lock_guard lock(mu_);
    return last_accept_;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  platform::Ed25519PrivateKey key_;
  std::mutex mu_;
  int status_ = 500;
  std::string body_;
  std::string last_target_, last_accept_;
  int requests_ = 0;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace maroven
