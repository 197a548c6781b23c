// The desktop side of an end-to-end run: the real AppController, enrolment, console lookup,
// client and sync engine, with the development server's CA handed to their HTTP session (the
// one thing a test injects; the programs themselves trust only the system store). The device
// key goes to the session's real secret service.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "devserver_process.h"
#include "maroven/client.h"
#include "maroven/controller.h"
#include "maroven/device_key.h"
#include "maroven/enrol.h"
#include "maroven/lookup.h"
#include "platform/http.h"
#include "../test_util.h"

namespace e2e {

namespace fs = std::filesystem;
using maroven::AppController;

// The desktop side: a controller whose enrolment, lookup and client trust the server's CA.
class Desktop {
 public:
  explicit Desktop(const e2e::DevServerProcess& server) {
    platform::HttpOptions options;
    options.ca_file = server.get("ca_cert");
    session_ = std::make_shared<platform::HttpSession>(options);
    console_env_ = {{maroven::DEV_CONSOLE_URL_ENV, server.get("console_url")},
                    {maroven::DEV_PUBKEY_ENV, server.get("console_pubkey")}};
    auto session = session_;
    auto env = console_env_;
    auto enrol_fn = [session, env](const std::string& key, const std::string& email,
                                   const fs::path& dir, const maroven::StopFn& should_stop) {
      maroven::EnrolOptions o;
      o.session = session;
      o.should_stop = should_stop;
      o.find_server = [session, env](const std::string& k) {
        auto fetch = [session](const std::string& url) -> std::pair<int, std::string> {
          platform::HttpRequest r;
          r.url = url;
          r.headers.push_back({"Accept", "application/json"});
          auto reply = session->send(r);
          return {reply.status, reply.body};
        };
        return maroven::find_server(k, fetch, &env);
      };
      // The browser: one GET of the sign-in stand-in.
      o.opener = [session](const std::string& url) {
        platform::HttpRequest r;
        r.url = url;
        session->send(r);
      };
      maroven::enrol(key, email, dir, std::move(o));
    };
    auto client_factory = [session](const std::string& url,
                                    std::shared_ptr<const maroven::DeviceKey> key)
        -> std::unique_ptr<maroven::FirmClient> {
      return std::make_unique<maroven::ServerClient>(url, std::move(key), session);
    };
    controller_ = std::make_unique<AppController>(settings_.path(), enrol_fn, nullptr,
                                                  client_factory);
  }

  AppController& controller() { return *controller_; }
  const fs::path& settings_dir() const { return settings_.path(); }
  // The server's manifest as the desktop's own client sees it.
  platform::Json manifest() {
    auto s = controller_->settings();
    auto key = maroven::load_device_key(s->firm_id);
    return maroven::ServerClient(s->server_url, key, session_).manifest();
  }

 private:
  TempDir settings_;
  std::shared_ptr<platform::HttpSession> session_;
  platform::Environ console_env_;
  std::unique_ptr<AppController> controller_;
};

}  // namespace e2e
