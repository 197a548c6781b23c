/*
 * Builds AWS Signature Version 4 signatures. The request's path, query and headers are put in
 * canonical form and hashed into a string to sign. That string is signed with a key derived from
 * the secret through four chained HMACs. sigv4_sign adds the date header, and the content hash and
 * session token headers when configured, then calls sigv4_compute, which signs exactly the headers
 * it is given. request_target reuses the same path and query encoders, so the URL sent and the
 * text signed are built by one code path.
 */
#include "platform/aws_sigv4.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "platform/text.h"

namespace platform {
namespace {

// The RFC 3986 unreserved set: aws_uri_encode copies these bytes unchanged and percent-encodes
// every other byte, including each byte of a multi-byte UTF-8 character.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// Removes "." and ".." segments and empty segments; keeps a leading and a trailing slash.
std::string normalize(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The loop runs once past the last slash so a final segment without a trailing slash is still
  // seen; "/a/./b/../c//" yields segments a, b (popped by ".."), c, and the result "/a/c/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped instead of climbing above it.
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = "/";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  // A path that ended in a slash keeps it.
  if (!out.empty() && path.back() == '/') result += '/';
  return result;
}

// An empty path becomes "/" and a missing leading slash is added; normalisation runs on the raw
// path before percent-encoding, and slashes are kept by the encoder.
std::string canonical_path(std::string_view path, bool normalize_path) {
  std::string p(path.empty() ? "/" : path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (normalize_path) p = normalize(p);
  return aws_uri_encode(p, true);
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) {
    encoded.emplace_back(aws_uri_encode(k, false), aws_uri_encode(v, false));
  }
  // Pairs are sorted after encoding, by name then value, so the order follows the signed bytes;
  // {("b","2"),("a","x y")} gives "a=x%20y&b=2".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims the value and folds every inner run of white space (including folded lines) to one
// blank.
std::string fold_value(std::string_view v) {
  std::string out;
  bool pending = false;
  // pending is set only once output exists and is flushed only before a later character, so
  // leading and trailing white space vanish: "  a \t\r\n b " gives "a b".
  for (char c : v) {
    if (is_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

std::string hex_sha256(std::string_view data) { return sha256_hex(data); }

}  // namespace

std::string aws_uri_encode(std::string_view text, bool keep_slash) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble then low nibble as upper-case hex: a space becomes "%20", and "/" becomes
      // "%2F" unless keep_slash is set.
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  time_t t = std::chrono::system_clock::to_time_t(time);
  struct tm tm {};
  // gmtime_r converts in UTC; a time it cannot represent is rejected.
  if (!gmtime_r(&t, &tm)) throw std::invalid_argument("time out of range");
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  // The format yields exactly 16 characters only for four-digit years; any other length is
  // rejected rather than returned.
  if (n != 16) throw std::invalid_argument("time out of range");
  return std::string(buf, n);
}

std::string request_target(const SigV4Request& request, bool normalize_path) {
  std::string target = canonical_path(request.path, normalize_path);
  std::string q = canonical_query(request.query);
  if (!q.empty()) target += "?" + q;
  return target;
}

SigV4Signature sigv4_compute(const SigV4Request& request, std::string_view access_key_id,
                             const SecretBytes& secret_access_key, std::string_view region,
                             std::string_view service, std::string_view amz_date_text,
                             bool normalize_path) {
  // Only the length is checked; the first eight characters become the credential scope date below.
  if (amz_date_text.size() != 16) throw std::invalid_argument("malformed signing time");
  // Lower-case names, values folded; repeated names joined in the order given.
  std::map<std::string, std::string> headers;
  for (const auto& h : request.headers) {
    std::string name = ascii_lower(h.name);
    std::string value = fold_value(h.value);
    // std::map keeps names sorted, which gives the canonical header order; a repeated name appends
    // its value after a comma with no space.
    auto [it, fresh] = headers.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  SigV4Signature s;
  s.signed_headers = signed_headers;
  s.canonical_request = request.method + "\n" + canonical_path(request.path, normalize_path) +
                        "\n" + canonical_query(request.query) + "\n" + canonical_headers + "\n" +
                        signed_headers + "\n" + hex_sha256(request.body);
  std::string date(amz_date_text.substr(0, 8));
  std::string scope = date + "/" + std::string(region) + "/" + std::string(service) +
                      "/aws4_request";
  s.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date_text) + "\n" + scope + "\n" +
                     hex_sha256(s.canonical_request);

  // The key chain: the secret never appears outside wiped buffers except inside HMAC.
  SecretBytes seed(std::string("AWS4") + std::string(secret_access_key.view()));
  // Each HMAC result keys the next step (date, region, service, then the fixed "aws4_request"),
  // and every intermediate key is held in SecretBytes.
  SecretBytes k_date(hmac_sha256(seed.view(), date));
  SecretBytes k_region(hmac_sha256(k_date.view(), region));
  SecretBytes k_service(hmac_sha256(k_region.view(), service));
  SecretBytes k_signing(hmac_sha256(k_service.view(), "aws4_request"));
  s.signature = hmac_sha256_hex(k_signing.view(), s.string_to_sign);
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + std::string(access_key_id) + "/" + scope +
                    ", SignedHeaders=" + signed_headers + ", Signature=" + s.signature;
  return s;
}

SigV4Result sigv4_sign(const SigV4Request& request, const AwsCredentials& credentials,
                       const SigV4Params& params) {
  // A copy receives the added headers so they are signed, while the caller's request stays
  // untouched.
  SigV4Request signed_request = request;
  SigV4Result result;
  std::string date = amz_date(params.time);
  result.added_headers.push_back({"X-Amz-Date", date});
  if (params.sign_body) {
    result.added_headers.push_back({"x-amz-content-sha256", hex_sha256(request.body)});
  }
  // An empty token counts as no token.
  bool token = credentials.session_token && !credentials.session_token->empty();
  if (token && !params.omit_session_token) {
    result.added_headers.push_back({"X-Amz-Security-Token", *credentials.session_token});
  }
  for (const auto& h : result.added_headers) signed_request.headers.push_back(h);
  result.signature = sigv4_compute(signed_request, credentials.access_key_id,
                                   credentials.secret_access_key, params.region, params.service,
                                   date, params.normalize_path);
  // With omit_session_token the token is appended after signing, so it is sent but not listed in
  // SignedHeaders.
  if (token && params.omit_session_token) {
    result.added_headers.push_back({"X-Amz-Security-Token", *credentials.session_token});
  }
  // Authorization goes last, after every header it covers.
  result.added_headers.push_back({"Authorization", result.signature.authorization});
  return result;
}

}  // namespace platform
