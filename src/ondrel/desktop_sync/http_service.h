// The firm server's signed desktop interface over HTTP: the five endpoints the desktop app
// calls under /api/desktop/v1 (config, manifest, files, delete, forget), registered on a
// cpp-httplib server.
//
// Every request is checked in this order: the server's readiness, the verifier's precheck
// (before any body is read, so an unknown device cannot make the server take in an upload), a
// body limit, the signature over the raw request target as sent (never a decoded path), the
// departed guard, and only then the desktop store. Refusals are JSON {"reason", "error"} with
// the status that refusal_status gives; anything unexpected is a 500 with a generic sentence
// and nothing of the failure's own text. Nothing here redirects, and no log line carries a
// path, a label, an address, a key or a header value: only endpoint names and reason codes.
//
// Threads: the handlers run on the HTTP server's worker threads; the store and the verifier
// are thread-safe, and the service holds no mutable state of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace httplib {
class Server;
}
namespace protocol {
class Verifier;
}

namespace ondrel::desktop_sync {

class DesktopStore;

inline constexpr std::string_view DESKTOP_API = "/api/desktop/v1";
inline constexpr int RETRY_AFTER_SECONDS = 30;
// Bodies of requests other than a file upload (delete and forget send none).
inline constexpr size_t MAX_SMALL_BODY = 65536;
inline constexpr const char* UNEXPECTED_TEXT =
    "The firm server could not complete the request. Try again later.";

// The HTTP status for a refusal reason: missing_header, bad_header and the store's input
// reasons 400; stale, unknown_device, bad_signature 401; replay 409; unavailable 503;
// too_large 413; quota and departed 403; not_found 404; resync and storage_unavailable 409;
// anything else 500.
int refusal_status(std::string_view reason);

// {"reason": ..., "error": ...} on one line.
std::string refusal_body(std::string_view reason, std::string_view message);

// The configuration reply for a lawyer: email, extensions (sorted), max_file_bytes,
// max_total_bytes, from the folder rules the store applies.
platform::Json config_reply(const std::string& email);

using DepartedCheck = std::function<bool(const std::string& email)>;
// False while the server must not serve (for example while encryption is not active).
using ReadyCheck = std::function<bool()>;

class DesktopHttpService {
 public:
  // `departed` may throw (an unreadable record): that request then fails as unexpected.
  DesktopHttpService(DesktopStore& store, protocol::Verifier& verifier, DepartedCheck departed,
                     ReadyCheck ready = {});

  // Registers the five endpoints, sets the server's body limit to the largest upload and
  // installs a generic 500 for any exception a handler lets through.
  void install(httplib::Server& server);

 private:
  struct Call;
  void serve(Call& call);
  platform::Json dispatch(const std::string& endpoint, const std::string& owner,
                          const platform::Json& meta, const std::string& body,
                          std::string& raw_reply);

  DesktopStore& store_;
  protocol::Verifier& verifier_;
  DepartedCheck departed_;
  ReadyCheck ready_;
};

}  // namespace ondrel::desktop_sync
