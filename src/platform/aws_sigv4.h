// AWS Signature Version 4 for requests signed in the Authorization header.
//
// A request is given with its path and query parameters not yet percent-encoded; the signer
// encodes them once (RFC 3986 unreserved characters stay as they are), so the URL built by
// request_target() and the canonical request agree byte for byte. Header values are trimmed and
// inner runs of white space folded to one blank; repeated header names are joined with commas in
// the order given.
//
// The secret access key never leaves this module except inside the HMAC chain; nothing here
// logs. All functions are pure and safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/http.h"

namespace platform {

// Credentials of an AWS principal. Move-only: the secret lives in wiped memory.
struct AwsCredentials {
  std::string access_key_id;
  SecretBytes secret_access_key;
  std::optional<std::string> session_token;
  // When temporary credentials stop working; none for long-term keys.
  std::optional<std::chrono::system_clock::time_point> expires;

  AwsCredentials copy() const {
    return {access_key_id, secret_access_key.copy(), session_token, expires};
  }
};

struct SigV4Request {
  std::string method;  // upper case
  std::string path = "/";                                  // not percent-encoded
  std::vector<std::pair<std::string, std::string>> query;  // not percent-encoded
  std::vector<HttpHeader> headers;                         // must include Host
  std::string body;
};

struct SigV4Params {
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point time;
  // Remove "." and ".." segments and empty segments from the path before signing (every
  // service but S3 expects this).
  bool normalize_path = true;
  // Also send and sign x-amz-content-sha256 (the body's SHA-256 in hex).
  bool sign_body = false;
  // Add the session token after signing instead of signing it (a few services want that).
  bool omit_session_token = false;
};

// The pieces of one signature, exposed for the published test suite and for test fakes.
struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;       // 64 lower-case hex digits
  std::string signed_headers;  // "host;x-amz-date"
  std::string authorization;   // the Authorization header's value
};

struct SigV4Result {
  SigV4Signature signature;
  // The headers to send in addition to the request's own, Authorization last.
  std::vector<HttpHeader> added_headers;
};

// Signs a request: adds X-Amz-Date (and the token and content hash as configured), signs every
// header then present, and gives the headers to add.
SigV4Result sigv4_sign(const SigV4Request& request, const AwsCredentials& credentials,
                       const SigV4Params& params);

// Signs exactly the headers of the request with the given X-Amz-Date value ("YYYYMMDDTHHMMSSZ"),
// adding nothing. A test server uses it to check a signature it received.
SigV4Signature sigv4_compute(const SigV4Request& request, std::string_view access_key_id,
                             const SecretBytes& secret_access_key, std::string_view region,
                             std::string_view service, std::string_view amz_date,
                             bool normalize_path);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point time);

// RFC 3986 percent-encoding of everything but A-Z a-z 0-9 - . _ ~ (and "/" when keep_slash),
// with upper-case hex digits.
std::string aws_uri_encode(std::string_view text, bool keep_slash);

// The path and query as they go on the request line: encoded exactly as they were signed.
std::string request_target(const SigV4Request& request, bool normalize_path);

}  // namespace platform
