// An HTTP client session over libcurl.
//
// TLS is always verified: against the operating system's trust store by default (the system
// CA bundle on Linux, the native store on macOS and Windows), or, for tests, against the
// certificates given in HttpOptions::ca_pem / ca_file instead. Nothing turns verification off.
// Redirects are never followed: a 3xx comes back as a reply like any other. Proxies come from
// the environment (https_proxy, no_proxy, ...) as libcurl reads them. Connecting may take at
// most connect_timeout seconds and each wait without progress at most stall_timeout seconds;
// the whole transfer has no limit, so a large upload on a slow link finishes. Replies larger
// than max_reply_bytes are refused.
//
// Failures before a complete reply throw HttpError with reason "tls" (untrusted or invalid
// certificate, failed handshake, unloadable trust store), "timeout", "too_large" or
// "unreachable" (anything else). Nothing logs a header or a body; curl's verbose mode is never
// on. One session may be shared between threads: requests are serialised by a mutex.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

class HttpError : public Error {
 public:
  using Error::Error;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE or HEAD
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpReply {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in the order received
  std::string body;
  // The first header of that name (case-insensitive), value trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpOptions {
  // Trust exactly these PEM certificates instead of the operating system's store (tests).
  std::optional<std::string> ca_pem;
  std::optional<std::filesystem::path> ca_file;
  long connect_timeout_s = 60;
  long stall_timeout_s = 60;
  size_t max_reply_bytes = 64u << 20;
  bool https_only = true;
};

class HttpSession {
 public:
  // Loads the trust store once to prove it is there; throws HttpError("tls") when it is not.
  explicit HttpSession(HttpOptions options = {});
  virtual ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends one request and gives the reply, whatever its status. Throws HttpError for a failure
  // before a complete reply, std::invalid_argument for a malformed request (bad method, a
  // header with a line break).
  virtual HttpReply send(const HttpRequest& request);

  const HttpOptions& options() const { return options_; }

 private:
  struct Handle;
  HttpOptions options_;
  std::mutex mu_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace platform
