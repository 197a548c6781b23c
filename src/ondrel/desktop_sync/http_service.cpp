/*
 * Turns signed desktop HTTP requests into desktop store calls. install registers the five routes,
 * plus an Expect: 100-continue hook that applies readiness, precheck and the announced size before
 * any body is sent. serve repeats those checks for every request, reads the body up to a
 * per-endpoint limit, applies the signature and departed checks, and hands the owner and signed
 * meta to dispatch. Each failure becomes a Refusal, whose reason picks the status and the JSON
 * body, and an unread upload is drained before the refusal is sent.
 */
#include "ondrel/desktop_sync/http_service.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <typeinfo>
#include <vector>

#include "ondrel/desktop_sync/store.h"
#include "ondrel/security/departed.h"
#include "protocol/folder_rules.h"
#include "protocol/signing.h"

namespace ondrel::desktop_sync {

namespace {

// GET routes get no ContentReader; POST routes stream their body through serve.
const std::vector<std::string_view> ENDPOINTS_GET = {"config", "manifest"};
const std::vector<std::string_view> ENDPOINTS_POST = {"files", "delete", "forget"};

// A refusal on its way to the reply.
struct Refusal {
  std::string reason;
  std::string message;
};

void reply_refusal(httplib::Response& res, const Refusal& r) {
  res.status = refusal_status(r.reason);
  if (r.reason == "unavailable") res.set_header("Retry-After", std::to_string(RETRY_AFTER_SECONDS));
  res.set_content(refusal_body(r.reason, r.message), "application/json");
}

// Drops the query, so /api/desktop/v1/manifest?x=1 becomes /api/desktop/v1/manifest;
// percent-escapes stay as sent.
std::string raw_path(const std::string& target) { return target.substr(0, target.find('?')); }

// Only plain decimal digits count, at most 18 of them, so stoull cannot overflow. A missing, empty
// or malformed value such as 12a is treated as not announced.
std::optional<size_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string v = req.get_header_value("Content-Length");
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<size_t>(std::stoull(v));
}

}  // namespace

// Unlisted reasons, including error, give 500.
int refusal_status(std::string_view reason) {
  if (reason == "missing_header" || reason == "bad_header" || reason == "bad_email" ||
      reason == "bad_root" || reason == "bad_path" || reason == "skipped" ||
      reason == "unsupported_type" || reason == "bad_mtime" || reason == "empty")
    return 400;
  if (reason == "stale" || reason == "unknown_device" || reason == "bad_signature") return 401;
  if (reason == "replay" || reason == "resync" || reason == "storage_unavailable") return 409;
  if (reason == "unavailable") return 503;
  if (reason == "too_large") return 413;
  if (reason == "quota" || reason == "departed") return 403;
  if (reason == "not_found") return 404;
  return 500;
}

std::string refusal_body(std::string_view reason, std::string_view message) {
  return platform::dump_json(
      platform::Json{{"reason", std::string(reason)}, {"error", std::string(message)}});
}

platform::Json config_reply(const std::string& email) {
  const auto& ext = protocol::allowed_extensions();
  return platform::Json{{"email", email},
                        {"extensions", std::vector<std::string>(ext.begin(), ext.end())},
                        {"max_file_bytes", protocol::MAX_FILE_BYTES},
                        {"max_total_bytes", protocol::MAX_TOTAL_BYTES}};
}

// Per-request state; req and res are references valid only while the handler runs. body_read tells
// serve whether the stream still has to be drained after a refusal.
struct DesktopHttpService::Call {
  std::string endpoint;
  std::string method;
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader = nullptr;  // POST only
  bool body_read = false;
};

DesktopHttpService::DesktopHttpService(DesktopStore& store, protocol::Verifier& verifier,
                                       DepartedCheck departed, ReadyCheck ready)
    : store_(store),
      verifier_(verifier),
      departed_(std::move(departed)),
      ready_(std::move(ready)) {}

void DesktopHttpService::install(httplib::Server& server) {
  // This bound applies to every route, so the tighter MAX_SMALL_BODY is enforced in serve.
  server.set_payload_max_length(static_cast<size_t>(protocol::MAX_FILE_BYTES));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        spdlog::error("request failed unexpectedly");
        res.status = 500;
        res.set_content(refusal_body("error", UNEXPECTED_TEXT), "application/json");
      });
  // A client that announces its body (Expect: 100-continue) is refused before it sends it.
  // Without the announcement the refusal comes after the body was drained (see serve()).
  server.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) -> int {
        // Requests outside the desktop interface continue untouched; rfind at position 0 is a
        // prefix test.
        if (req.path.rfind(std::string(DESKTOP_API) + "/", 0) != 0) return 100;
        try {
          if (ready_ && !ready_()) throw protocol::SignatureError("unavailable");
          verifier_.precheck(protocol::header_list(req.headers));
          auto announced = content_length(req);
          // Only the largest upload size is checked here, whatever the endpoint.
          if (announced && *announced > static_cast<size_t>(protocol::MAX_FILE_BYTES))
            throw StoreError("too_large");
          return 100;
        } catch (const protocol::SignatureError& e) {
          reply_refusal(res, {e.reason(), e.message()});
        } catch (const StoreError& e) {
          reply_refusal(res, {e.reason(), e.message()});
        } catch (const std::exception&) {
          reply_refusal(res, {"error", UNEXPECTED_TEXT});
        }
        // Returning the refusal's status instead of 100 makes the server send that reply rather
        // than ask for the body.
        return res.status;
      });
  const std::string api(DESKTOP_API);
  for (auto name : ENDPOINTS_GET) {
    std::string endpoint(name);
    server.Get(api + "/" + endpoint,
               [this, endpoint](const httplib::Request& req, httplib::Response& res) {
                 Call call{endpoint, "GET", req, res};
                 call.body_read = true;  // the server has read any body of a GET
                 serve(call);
               });
  }
  for (auto name : ENDPOINTS_POST) {
    std::string endpoint(name);
    server.Post(api + "/" + endpoint,
                [this, endpoint](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
                  Call call{endpoint, "POST", req, res, &reader};
                  serve(call);
                });
  }
}

void DesktopHttpService::serve(Call& call) {
  std::optional<Refusal> refusal;
  try {
    // Repeated here because the 100-continue hook runs only when the client sends Expect.
    if (ready_ && !ready_()) throw protocol::SignatureError("unavailable");
    const protocol::HeaderList headers = protocol::header_list(call.req.headers);
    verifier_.precheck(headers);

    std::string body;
    if (call.reader) {
      // For example, a delete announcing 70000 bytes exceeds 65536 and is refused before any read;
      // its body is then drained.
      const size_t limit = call.endpoint == "files" ? static_cast<size_t>(protocol::MAX_FILE_BYTES)
                                                    : MAX_SMALL_BODY;
      auto announced = content_length(call.req);
      if (announced && *announced > limit)
        throw StoreError("too_large");
      if (announced) body.reserve(*announced);
      bool over = false;
      // The callback never returns false, so complete is false only when the stream itself failed.
      bool complete = (*call.reader)([&](const char* data, size_t n) {
        if (over || body.size() + n > limit) {
          over = true;  // keep reading so the connection stays usable, but keep nothing
          return true;
        }
        body.append(data, n);
        return true;
      });
      // Set even when over, since the whole stream has already been consumed.
      call.body_read = true;
      if (over) throw StoreError("too_large");
      if (!complete) throw protocol::SignatureError("bad_header");
    } else {
      body = call.req.body;
    }

    protocol::Verified v =
        verifier_.verify(call.method, raw_path(call.req.target), headers, body);
    // If departed_ throws a std::exception, the request ends as the generic 500 below.
    if (departed_ && departed_(v.owner)) throw StoreError("departed");
    std::string raw_reply;
    platform::Json reply = dispatch(call.endpoint, v.owner, v.meta, body, raw_reply);
    call.res.status = 200;
    call.res.set_content(raw_reply.empty() ? platform::dump_json(reply) : raw_reply,
                         "application/json");
    return;
  } catch (const protocol::SignatureError& e) {
    refusal = Refusal{e.reason(), e.message()};
  } catch (const StoreError& e) {
    refusal = Refusal{e.reason(), e.message()};
  } catch (const security::DepartedLawyer&) {
    refusal = Refusal{"departed", store_message("departed")};
  } catch (const std::exception& e) {
    // Only the exception's type name is logged, never its text.
    spdlog::error("desktop {} failed unexpectedly ({})", call.endpoint, typeid(e).name());
    refusal = Refusal{"error", UNEXPECTED_TEXT};
  }
  // A body nobody read is drained, discarded as it arrives, so the next request on this
  // connection starts where it should. The limit set in install() bounds what is drained.
  if (call.reader && !call.body_read) {
    try {
      (*call.reader)([](const char*, size_t) { return true; });
    } catch (...) {
      // the connection is closed by the server when the body cannot be read
    }
  }
  // refusal is always set here: the success path returned, and every catch assigns it.
  spdlog::info("desktop {} refused: {}", call.endpoint, refusal->reason);
  reply_refusal(call.res, *refusal);
}

platform::Json DesktopHttpService::dispatch(const std::string& endpoint, const std::string& owner,
                                            const platform::Json& meta, const std::string& body,
                                            std::string& raw_reply) {
  // Reads a string field of the signed meta and throws a StoreError with the given reason when it
  // is missing or not a string.
  auto text_of = [&meta](const char* key, const char* reason) -> std::string {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) throw StoreError(reason);
    return it->get<std::string>();
  };
  if (endpoint == "config") return config_reply(owner);
  if (endpoint == "manifest") {
    std::optional<std::string> root;
    // root is optional for manifest, but when present it must be a string.
    if (meta.contains("root")) root = text_of("root", "bad_root");
    raw_reply = "{\"roots\": " + manifest_json(store_.manifest(owner, root)) + "}";
    return nullptr;
  }
  if (endpoint == "files") {
    std::string root = text_of("root", "bad_root");
    std::string path = text_of("path", "bad_path");
    auto it = meta.find("mtime");
    // An absent mtime reaches the store as JSON null; checking it is left to put.
    platform::Json mtime = it == meta.end() ? platform::Json(nullptr) : *it;
    PutResult r = store_.put(owner, root, path, body, mtime);
    return platform::Json{{"id", r.id}, {"changed", r.changed}};
  }
  if (endpoint == "delete") {
    std::string root = text_of("root", "bad_root");
    std::string path = text_of("path", "bad_path");
    return platform::Json{{"deleted", store_.remove(owner, root, path)}};
  }
  if (endpoint == "forget") {
    std::string root = text_of("root", "bad_root");
    return platform::Json{{"forgotten", store_.forget_root(owner, root)}};
  }
  // Only reached for a name not handled above; install registers only these five.
  throw std::logic_error("unknown endpoint");
}

}  // namespace ondrel::desktop_sync
