// A desktop firm server on loopback HTTPS for tests: every request under /api/desktop/v1/ is
// checked by the real Verifier, files are kept in memory per label, and the test can make the
// next calls to each endpoint fail with a status, reason and Retry-After of its choosing.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/json.h"
#include "protocol/signing.h"
#include "tls_fixture.h"

namespace firm_fake {

// One injected refusal, matched by endpoint name, which is the request path after
// /api/desktop/v1/.
struct Failure {
  std::string endpoint;  // "config", "manifest", "files", "delete", "forget"
  int status;
  std::string reason;
  std::string retry_after;  // header value, empty for none
};

// Each public method takes mu_, as handle() does, because the test thread and the HTTPS server's
// threads use the same maps.
class FirmFake {
 public:
  // The verifier knows a single device: device_ maps to email_ and any other device id yields
  // nullopt. The lambda reads the members when it is called, so they must be set before the first
  // request arrives.
  FirmFake(const tls_fixture::TestCa& ca, std::string device, std::string email)
      : device_(std::move(device)),
        email_(std::move(email)),
        verifier_([this](const std::string& d) -> std::optional<std::string> {
          if (d == device_) return email_;
          return std::nullopt;
        }),
        server_(ca.issue()) {
    // One handler serves every GET and POST path, and routing by endpoint name happens inside
    // handle().
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.get().Get(".*", handler);
    server_.get().Post(".*", handler);
    // The routes are registered before start(), so no request can arrive at an empty route table.
    server_.start();
  }

  std::string url() const { return server_.url(); }

  // Queues `times` copies of the failure. Each copy is used by one later request to that endpoint,
  // and only after its signature has passed.
  void fail(Failure f, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) failures_[f.endpoint].push_back(f);
  }
  // Returns a copy taken under the lock, so the test can inspect it while the server threads keep
  // changing files_.
  std::map<std::string, std::map<std::string, std::string>> files() {
    std::lock_guard lock(mu_);
    return files_;
  }
  // Seeds a file as if it had been uploaded, so a later manifest reply lists it.
  void put(const std::string& root, const std::string& path, const std::string& data) {
    std::lock_guard lock(mu_);
    files_[root][path] = data;
  }
  // The count includes requests refused for a bad signature or an injected failure, because it is
  // raised before either check; an endpoint never called reads as 0.
  int calls(const std::string& endpoint) {
    std::lock_guard lock(mu_);
    return calls_[endpoint];
  }
  int refused_signatures() {
    std::lock_guard lock(mu_);
    return bad_signatures_;
  }

  // Client options that trust the test CA, so the desktop's HTTP session accepts the fake server's
  // certificate.
  static platform::HttpOptions trusting(const tls_fixture::TestCa& ca) {
    platform::HttpOptions options;
    options.ca_pem = ca.pem();
    return options;
  }

 private:
  // The body carries both a machine-readable reason and a human-readable error, for example reason
  // "departed" and error "Refused: departed.".
  static void refuse(httplib::Response& res, int status, const std::string& reason) {
    res.status = status;
    res.set_content(platform::dump_json(platform::Json{{"reason", reason}, {"error", "Refused: " + reason + "."}}),
                    "application/json");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string prefix = "/api/desktop/v1/";
    // Paths outside the prefix get 404 before counting or verification, so they never show up in
    // calls() or refused_signatures().
    if (req.path.rfind(prefix, 0) != 0) return refuse(res, 404, "not_found");
    std::string endpoint = req.path.substr(prefix.size());
    ++calls_[endpoint];
    protocol::Verified v;
    try {
      // verify throws SignatureError on any bad signature, and such a request gets a 401 carrying
      // the error's reason without using up a queued failure.
      v = verifier_.verify(req.method, req.path, protocol::header_list(req.headers), req.body);
    } catch (const protocol::SignatureError& e) {
      ++bad_signatures_;
      return refuse(res, 401, e.reason());
    }
    if (auto& queue = failures_[endpoint]; !queue.empty()) {
      Failure f = queue.front();
      queue.pop_front();
      // The Retry-After header is set only when the test supplied a value, so an empty string
      // means no header at all.
      if (!f.retry_after.empty()) res.set_header("Retry-After", f.retry_after);
      return refuse(res, f.status, f.reason);
    }
    platform::Json reply = platform::Json::object();
    // root and path come from the verified signed metadata, not from the query string, and either
    // is "" when absent.
    std::string root = platform::get_string(v.meta, "root").value_or("");
    std::string path = platform::get_string(v.meta, "path").value_or("");
    if (endpoint == "config") {
      reply = {{"email", email_}, {"extensions", {".pdf", ".docx", ".txt"}},
               {"max_file_bytes", 1 << 20}, {"max_total_bytes", 1 << 24}};
    } else if (endpoint == "manifest") {
      reply["roots"] = platform::Json::object();
      for (const auto& [label, entries] : files_) {
        // An empty root means every label is listed; otherwise only the matching label appears in
        // the reply.
        if (!root.empty() && label != root) continue;
        platform::Json m = platform::Json::object();
        for (const auto& [p, data] : entries)
          m[p] = {{"sha256", platform::sha256_hex(data)}, {"size", data.size()}, {"mtime", 1.0}};
        reply["roots"][label] = m;
      }
    } else if (endpoint == "files") {
      // The upload body is stored as the file's content, replacing any earlier upload at the same
      // root and path.
      files_[root][path] = req.body;
    } else if (endpoint == "delete") {
      files_[root].erase(path);
    } else if (endpoint == "forget") {
      // forget drops the whole label with all of its files.
      files_.erase(root);
    } else {
      // An unknown endpoint is refused only after counting and verification, so it still appears
      // in calls().
      return refuse(res, 404, "not_found");
    }
    // files, delete and forget answer with an empty JSON object.
    res.set_content(platform::dump_json(reply), "application/json");
  }

  std::string device_, email_;
  std::mutex mu_;
  protocol::Verifier verifier_;
  std::map<std::string, std::deque<Failure>> failures_;  // per endpoint, in order
  std::map<std::string, std::map<std::string, std::string>> files_;
  std::map<std::string, int> calls_;
  int bad_signatures_ = 0;
  tls_fixture::LoopbackHttps server_;  // last: its threads stop before the members above go
};

}  // namespace firm_fake
