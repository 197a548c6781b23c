#include "devserver/dev_server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "devserver/dev_state.h"
#include "devserver/dev_tls.h"
#include "devserver/encryption_setup.h"
#include "ondrel/desktop_sync/device_registry.h"
#include "ondrel/desktop_sync/enrolment.h"
#include "ondrel/desktop_sync/http_service.h"
#include "ondrel/desktop_sync/store.h"
#include "ondrel/security/audit_log.h"
#include "ondrel/security/departed.h"
#include "ondrel/security/walls.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/keychain.h"
#include "platform/text.h"
#include "protocol/enrolment.h"
#include "protocol/signing.h"

namespace devserver {

namespace ds = ondrel::desktop_sync;
namespace sec = ondrel::security;

namespace {

double now_seconds() {
  // Wall-clock seconds since the epoch, as a double. Used for the gate's timing and for a lookup's
  // issued_at.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether encryption is active, asked at most every CHECK_SECONDS: the answer reads the
// keychain, which is too slow to ask on every request.
class ReadyGate {
 public:
  static constexpr double CHECK_SECONDS = 10;
  explicit ReadyGate(platform::Environ env) : env_(std::move(env)) {}
  bool operator()() {
    // httplib serves requests on several threads, so the cached answer is read and updated under
    // mu_.
    std::lock_guard lock(mu_);
    double now = now_seconds();
    // checked_at_ starts far in the past, so the first call always checks. After that the cached
    // answer stands for up to CHECK_SECONDS: a check at t=100 answers every call until t=110.
    if (now - checked_at_ >= CHECK_SECONDS) {
      std::string reason = encryption_reason(env_);
      // Logs only when the answer changes from active to inactive, so an outage that lasts logs
      // once.
      if (reason != "ok" && ok_) spdlog::error("matter encryption is not active ({})", reason);
      ok_ = reason == "ok";
      checked_at_ = now;
    }
    return ok_;
  }

 private:
  platform::Environ env_;
  std::mutex mu_;
  double checked_at_ = -1e18;
  bool ok_ = true;
};

void json_reply(httplib::Response& res, int status, const platform::Json& body) {
  res.status = status;
  res.set_content(platform::dump_json(body), "application/json");
}

// Reads a small body through the content reader; false when it is larger than `limit` (the
// rest is still read and dropped, so the connection stays usable).
bool read_small_body(const httplib::ContentReader& reader, size_t limit, std::string& out) {
  bool over = false;
  reader([&](const char* data, size_t n) {
    // Once the limit is passed, later chunks are dropped too, but the reader keeps returning true,
    // so the whole body is still read. With a limit of 10 and two chunks of 6, the first 6 bytes
    // are kept and the result is false.
    if (over || out.size() + n > limit) {
      over = true;
      return true;
    }
    out.append(data, n);
    return true;
  });
  return !over;
}

std::string html_page(const std::string& title, const std::string& text) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head><body><p><strong>Development server only.</strong> This page stands in "
         "for the firm's Microsoft sign-in; a real firm server signs the lawyer in here.</p><h1>" +
         title + "</h1><p>" + text + "</p></body></html>";
}

bool parse_listen(const std::string& listen, std::string& host, int& port) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  host = listen.substr(0, colon);
  std::string p = listen.substr(colon + 1);
  if (host == "localhost") host = "127.0.0.1";
  if (host != "127.0.0.1") return false;  // development only: loopback, never a network
  // At most five digits keeps stoi from overflowing, and the check below then refuses 65536 to
  // 99999. Port 0 passes and later means any free port.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(p);
  return port <= 65535;
}

}  // namespace

platform::Environ server_environ(const fs::path& data) {
  return {{"ONDREL_MODE", "server"},
          {"ONDREL_DATA_ROOT", (data / "data").string()},
          {"ONDREL_MATTER_ENCRYPTION", "1"},
          {"ONDREL_LLM_BACKEND", "api"},
          {"ONDREL_KEY_PROVIDER", "keychain"},
          {"ONDREL_RECOVERY_KIT_PATH", (data / "recovery-kit.json").string()},
          {"ONDREL_AUDIT_DIR", (data / "audit").string()},
          {"ONDREL_LOG_ROOT", (data / "logs").string()}};
}

void apply_server_environ(const fs::path& data) {
  platform::make_private_dirs(data);
  for (const auto& [name, value] : server_environ(data)) {
    // Only names containing _ROOT or _DIR get a private folder. The recovery kit path is a file
    // and is left alone.
    if (name.find("_ROOT") != std::string::npos || name.find("_DIR") != std::string::npos)
      platform::make_private_dirs(value);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  sec::set_audit_recorder(sec::audit_log_recorder());
}

int serve(const ServeOptions& options) {
  std::string host;
  int port = 0;
  // Bad command-line values exit with 2; a server that cannot start exits with 1.
  if (!parse_listen(options.listen, host, port)) {
    std::cerr << "--listen must be 127.0.0.1:PORT (the development server serves loopback only)\n";
    return 2;
  }
  std::optional<std::string> signin_as;
  if (options.signin_as) {
    try {
      // The trimmed address goes through sec::lawyer, and any exception it throws counts as an
      // invalid address.
      signin_as = sec::lawyer(platform::trim(*options.signin_as)).email;
    } catch (const std::exception&) {
      std::cerr << "--signin-as is not a valid e-mail address\n";
      return 2;
    }
  }

  // SIGINT and SIGTERM are taken by sigwait below; every thread started from here inherits
  // the blocked mask, so none of them is interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Made absolute and normalised, so the paths in the environment and in the ready line do not
  // depend on the working directory.
  const fs::path data = fs::absolute(options.data).lexically_normal();
  apply_server_environ(data);
  // Read after apply_server_environ, so env holds the variables just set along with the rest of
  // the process environment.
  const platform::Environ env = platform::process_environ();

  DevState state = DevState::open(data, options.lawyers, platform::default_keychain());
  prepare_encryption(data, env);
  if (std::string reason = encryption_reason(env); reason != "ok") {
    std::cerr << "Matter encryption is not active (" << reason
              << "); the development server does not serve without it.\n";
    return 1;
  }
  const TlsFiles tls = ensure_tls(data / "tls");

  ds::DeviceRegistry registry(data / "devices.json");
  protocol::Verifier verifier(
      [&registry](const std::string& device) { return registry.owner_of(device); });
  ds::DesktopStore store(std::nullopt, nullptr, env);
  // Captures a copy of env, so the lambda does not depend on the local variable's lifetime.
  auto departed = [env](const std::string& email) { return sec::is_departed(email, env); };
  ReadyGate gate(env);
  // The gate is captured by reference and lives on serve's stack until after listener.join(), so
  // it outlives every request.
  ds::DesktopHttpService service(store, verifier, departed, [&gate] { return gate(); });
  ds::Enrolments enrolments(
      state.firm_id(), [&state](const std::string& email) { return state.secret_digest_of(email); },
      departed);

  httplib::SSLServer server(tls.server_cert.c_str(), tls.server_key.c_str());
  if (!server.is_valid()) {
    std::cerr << "The development server's TLS certificate could not be loaded.\n";
    return 1;
  }
  SSL_CTX_set_min_proto_version(server.ssl_context(), TLS1_2_VERSION);
  // Replies go out as soon as they are written (no wait for the peer's delayed acknowledgement
  // between a reply's head and its body), and a desktop keeps its connection for a whole run.
  server.set_tcp_nodelay(true);
  // Allows up to 1000 requests on one kept-alive connection.
  server.set_keep_alive_max_count(1000);
  service.install(server);

  // Port 0 lets the system choose a free port, and that port then goes into server_url. A failed
  // fixed bind becomes -1, so both cases meet one error check.
  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "The development server could not listen on that port.\n";
    return 1;
  }
  const std::string server_url = "https://localhost:" + std::to_string(port);
  const std::string console_pubkey = platform::b64encode(state.console_key().public_raw());

  // The development owner console: signed lookups for this firm only.
  server.Get("/api/enrol-lookup", [&](const httplib::Request& req, httplib::Response& res) {
    // Any firm id other than this firm's gets a 404 with ok set to false.
    if (req.get_param_value("firm") != state.firm_id()) {
      json_reply(res, 404, {{"ok", false}});
      return;
    }
    // The signature covers the text built from the firm id, the server URL and the issue time. The
    // reply carries those three values and the console public key next to it.
    const int64_t issued_at = static_cast<int64_t>(now_seconds());
    const std::string text = protocol::lookup_signed_text(state.firm_id(), server_url, issued_at);
    json_reply(res, 200,
               {{"ok", true},
                {"public_key", console_pubkey},
                {"firm_id", state.firm_id()},
                {"enrol_url", server_url},
                {"issued_at", issued_at},
                {"signature", platform::b64encode(state.console_key().sign(text))}});
  });

  server.Post("/api/enrol/v1/start", [&](const httplib::Request&, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    std::string body;
    try {
      // A body larger than MAX_START_BODY is refused as bad_request through the same catch as
      // start's own refusals.
      if (!read_small_body(reader, ds::MAX_START_BODY, body)) throw ds::EnrolError("bad_request");
      ds::StartResult r = enrolments.start(body);
      json_reply(res, 200,
                 {{"enrol_id", r.enrol_id},
                  {"expires_at", r.expires_at},
                  {"signin_url", server_url + "/dev/signin?enrol=" + r.enrol_id}});
      spdlog::info("enrolment started");
    } catch (const ds::EnrolError& e) {
      spdlog::info("enrolment start refused: {}", e.reason());
      res.status = e.status();
      // A 503 refusal also gets a Retry-After header of 30 seconds.
      if (e.status() == 503) res.set_header("Retry-After", "30");
      res.set_content(ds::refusal_body(e.reason(), e.message()), "application/json");
    }
  });

  // The sign-in stand-in: one GET binds the device to the lawyer who started the enrolment,
  // or to the --signin-as address.
  server.Get("/dev/signin", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // take gives nothing for an unknown enrol id, and the page then reports the link as expired or
    // already used.
    auto pending = enrolments.take(req.get_param_value("enrol"));
    if (!pending) {
      res.status = 404;
      res.set_content(html_page("Sign-in link not valid",
                                "This sign-in link has expired or was already used. Start the "
                                "sign-up again in Maroven."),
                      "text/html; charset=utf-8");
      return;
    }
    // With --signin-as set, the device is bound to that address instead of the one that started
    // the enrolment.
    registry.bind(pending->device, signin_as.value_or(pending->email));
    spdlog::info("device enrolled");
    res.status = 200;
    res.set_content(html_page("Signed in",
                              "This computer is now signed up. You can close this page and "
                              "return to Maroven."),
                    "text/html; charset=utf-8");
  });

  // Whatever no route answers gets a JSON refusal too, never an empty page or a redirect.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    // A response that already has a body keeps what its route wrote. Only an empty one is
    // replaced: not_found for a 404, error for any other status.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const std::string reason = res.status == 404 ? "not_found" : "error";
    res.set_content(ds::refusal_body(reason, res.status == 404 ? "Not found." : ds::UNEXPECTED_TEXT),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));

  platform::Json lawyers = platform::Json::object();
  for (const auto& [email, rec] : state.lawyers())
    lawyers[email] = rec.key ? platform::Json(*rec.key) : platform::Json(nullptr);
  const platform::Json ready = {{"server_url", server_url},
                                {"console_url", server_url},
                                {"console_pubkey", console_pubkey},
                                {"ca_cert", tls.ca_cert.string()},
                                {"firm_id", state.firm_id()},
                                {"data", data.string()},
                                {"lawyers", lawyers}};

  // listen_after_bind runs on its own thread. The loop waits until the server is running, so
  // whoever reads the ready line can connect at once.
  std::thread listener([&server] { server.listen_after_bind(); });
  while (!server.is_running() && listener.joinable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::cout << platform::dump_json(ready) << std::endl;
  spdlog::info("development server ready");

  int sig = 0;
  // Waits for SIGINT or SIGTERM, which every thread has blocked. The server is stopped and the
  // listener joined before the locals used by the routes go out of scope.
  sigwait(&stop_signals, &sig);
  spdlog::info("development server stopping");
  server.stop();
  listener.join();
  return 0;
}

namespace {

// Points the library at an existing server folder and gives its environment; nothing (with the
// reason on standard error) while matter encryption is not active there.
std::optional<platform::Environ> active_server_environ(const fs::path& data) {
  // Sets the same variables as serve does, so these commands act on the folder that a server uses.
  apply_server_environ(fs::absolute(data).lexically_normal());
  platform::Environ env = platform::process_environ();
  if (std::string reason = encryption_reason(env); reason != "ok") {
    std::cerr << "Matter encryption is not active (" << reason
              << "); run this inside the development server's keychain session.\n";
    return std::nullopt;
  }
  return env;
}

}  // namespace

int depart(const fs::path& data, const std::string& email) {
  const std::optional<platform::Environ> ready = active_server_environ(data);
  if (!ready) return 1;
  const platform::Environ& env = *ready;
  try {
    // mark reports whether the address was newly recorded. An invalid address exits with 2.
    bool added = sec::mark(platform::trim(email), "departed (development server)", env);
    std::cout << (added ? "Recorded as departed.\n" : "Already recorded as departed.\n");
    return 0;
  } catch (const sec::LawyerAddressError&) {
    std::cerr << "That is not a valid e-mail address.\n";
    return 2;
  }
}

int print_manifest(const fs::path& data, const std::string& email) {
  const std::optional<platform::Environ> ready = active_server_environ(data);
  if (!ready) return 1;
  const platform::Environ& env = *ready;
  ds::DesktopStore store(std::nullopt, nullptr, env);
  // Prints one tab-separated line per file: root, path, size and the first 12 characters of
  // sha256.
  for (const auto& [root, files] : store.manifest(platform::trim(email))) {
    for (const auto& [path, entry] : files)
      std::cout << root << "\t" << path << "\t" << entry.size << "\t" << entry.sha256.substr(0, 12)
                << "\n";
  }
  return 0;
}

int print_environ(const fs::path& data) {
  // Only prints the variables. Unlike depart, it sets nothing and makes no encryption check.
  for (const auto& [name, value] : server_environ(fs::absolute(data).lexically_normal()))
    std::cout << name << "=" << value << "\n";
  return 0;
}

}  // namespace devserver
