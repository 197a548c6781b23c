/*
 * Turns firm-server calls into HTTPS requests, and each reply into either a JSON object or a
 * ServerError. ServerClient::call builds the request path from API and the endpoint and adds the
 * headers from protocol::sign_headers. For POST it also attaches the body, then sends through
 * send_or_throw and hands the reply to read_reply. enrol_start uses the same send-and-read path
 * with an unsigned JSON body. The session comes from the caller or from make_session, which fixes
 * the time-outs, the reply size cap and the HTTPS-only rule.
 */
#include "maroven/client.h"

#include <cctype>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "maroven/device_key.h"
#include "maroven/settings.h"

namespace maroven {
namespace {

// Counted in characters (code points or stray bytes), not bytes, by clean_message; a run of white
// space counts as one.
constexpr size_t MAX_ERROR_CHARS = 300;
// Any parsed Retry-After outside 1..3600 is clamped to the nearer bound.
constexpr int MIN_RETRY_AFTER = 1;
constexpr int MAX_RETRY_AFTER = 3600;
// 64 << 20 bytes, that is 64 MiB, passed to the session as max_reply_bytes; transport_error turns
// a too_large failure into bad_reply.
constexpr size_t MAX_REPLY_BYTES = 64u << 20;

// One UTF-8 sequence starting at text[i]: its length and code point (a stray byte counts as
// one character of its own, so a cut never falls inside a sequence).
std::pair<size_t, char32_t> next_char(std::string_view text, size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  // 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4; a continuation byte
  // or any other lead counts as one character on its own.
  size_t len = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 1;
  // A sequence cut short by the end of the text falls back to the lone lead byte, so the caller
  // advances by at least one and never reads past the end.
  if (i + len > text.size()) return {1, byte};
  char32_t cp = len == 1 ? byte : len == 2 ? (byte & 0x1f) : len == 3 ? (byte & 0x0f) : (byte & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(text[i + k]);
    // A byte not of the form 10xxxxxx ends the sequence early: only the lead byte is consumed, and
    // the next call starts at that byte.
    if ((cont & 0xc0) != 0x80) return {1, byte};
    cp = (cp << 6) | (cont & 0x3f);
  }
  // Example: E2 80 A8 gives length 3 and code point (0x2 << 12) | 0x28 = 0x2028, the line
  // separator.
  return {len, cp};
}

// White space as the server's own language counts it (ASCII controls 9-13 and 28-31, the
// space, and Unicode's space separators and line breaks).
bool is_space(char32_t c) {
  // 0x1c..0x20 covers the four separator controls and the space in one range; 0x85 is NEL and 0xa0
  // is the no-break space.
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

// Every run of white space becomes one space, at most the first 300 characters are kept, and
// both ends are trimmed.
std::string clean_message(std::string_view text) {
  std::string out;
  size_t chars = 0;
  bool in_space = false;
  // The loop stops once 300 characters are out, so a long message is cut before trimming. Example:
  // "  bad\n\tinput " becomes " bad input " and then "bad input".
  for (size_t i = 0; i < text.size() && chars < MAX_ERROR_CHARS;) {
    auto [len, cp] = next_char(text, i);
    if (is_space(cp)) {
      if (!in_space) {
        out.push_back(' ');
        ++chars;
      }
      in_space = true;
    } else {
      // The original bytes are copied, not re-encoded, so a stray byte passes through unchanged.
      out.append(text.substr(i, len));
      ++chars;
      in_space = false;
    }
    i += len;
  }
  size_t start = out.find_first_not_of(' ');
  // Input made only of white space, or empty input, gives an empty string, which read_reply
  // replaces with a stock message.
  if (start == std::string::npos) return {};
  size_t end = out.find_last_not_of(' ');
  return out.substr(start, end - start + 1);
}

// Retry-After in whole seconds, clamped to 1..3600; an HTTP date or a fraction gives nothing.
std::optional<int> parse_retry_after(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  bool negative = false;
  // A leading sign is accepted, so "-5" clamps to 1 instead of being refused.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    // Any non-digit, such as the space in an HTTP date or the dot in "1.5", gives nothing.
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Saturate well above the upper clamp instead of overflowing.
    if (value <= MAX_RETRY_AFTER) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  // Example: "7200" stops growing past 3600 and clamps to 3600; "0" and "-3" clamp to 1.
  if (value < MIN_RETRY_AFTER) return MIN_RETRY_AFTER;
  if (value > MAX_RETRY_AFTER) return MAX_RETRY_AFTER;
  return static_cast<int>(value);
}

// Both callers run this before any default session is built, so a bad address fails with
// std::invalid_argument ahead of any transport error.
void check_server_url(const std::string& server_url) {
  if (!is_server_url(server_url)) {
    throw std::invalid_argument("server address must be https://host");
  }
}

// Transport failures reach callers as a ServerError with status 0, not as platform::HttpError.
platform::HttpReply send_or_throw(platform::HttpSession& session,
                                  const platform::HttpRequest& request) {
  try {
    return session.send(request);
  } catch (const platform::HttpError& e) {
    throw transport_error(e);
  }
}

// A null session means a fresh default one; if building it fails, for instance on the trust store,
// that becomes a ServerError.
std::shared_ptr<platform::HttpSession> session_or_default(
    std::shared_ptr<platform::HttpSession> session) {
  if (session) return session;
  try {
    return make_session();
  } catch (const platform::HttpError& e) {
    throw transport_error(e);
  }
}

}  // namespace

// The same TIMEOUT applies to connecting and to a stalled transfer.
std::shared_ptr<platform::HttpSession> make_session() {
  platform::HttpOptions options;
  options.connect_timeout_s = ServerClient::TIMEOUT;
  options.stall_timeout_s = ServerClient::TIMEOUT;
  options.max_reply_bytes = MAX_REPLY_BYTES;
  options.https_only = true;
  return std::make_shared<platform::HttpSession>(std::move(options));
}

ServerError transport_error(const platform::HttpError& error) {
  // Status 0 marks that no HTTP status was received; AppController::sync counts status 0 as
  // server_busy.
  if (error.reason() == "tls") return ServerError(0, "untrusted_cert", MSG_UNTRUSTED_CERT);
  // A reply larger than any the desktop interface sends is no reply it can use.
  if (error.reason() == "too_large") return ServerError(0, "bad_reply", MSG_UNEXPECTED_REPLY);
  return ServerError(0, "unreachable", MSG_NO_CONNECTION);
}

platform::Json read_reply(const platform::HttpReply& reply) {
  const int status = reply.status;
  // Any 3xx is an error, whatever its target, and the body is not read.
  if (status >= 300 && status <= 399) throw ServerError(status, "redirect", MSG_UNEXPECTED_REPLY);

  std::optional<platform::Json> body = platform::parse_json(reply.body);
  // A JSON value that is not an object counts as no body, so an array or bare string in a 200
  // becomes bad_reply.
  if (body && !body->is_object()) body.reset();

  // Only 200 succeeds; 201, 204 and other 2xx statuses fall through to the error path below.
  if (status == 200) {
    if (!body) throw ServerError(status, "bad_reply", MSG_UNEXPECTED_REPLY);
    return std::move(*body);
  }

  const bool busy = status == 429 || status >= 500;
  std::string reason;
  std::string message;
  if (body) {
    if (auto r = platform::get_string(*body, "reason")) reason = *r;
    if (auto m = platform::get_string(*body, "error")) message = clean_message(*m);
  }
  // Defaults when the body gives no reason: 429 is rate_limited, 5xx is unavailable, and anything
  // else (for example 404) is error.
  if (reason.empty()) reason = status == 429 ? "rate_limited" : status >= 500 ? "unavailable" : "error";
  // The server's cleaned message wins; otherwise 429 and 5xx read as busy and the rest as refused.
  if (message.empty()) message = busy ? MSG_SERVER_BUSY : MSG_SERVER_REFUSED;
  // Retry-After is attached to every error reply, not only 429 or 5xx; a missing or non-numeric
  // header gives none.
  throw ServerError(status, reason, message, parse_retry_after(reply.header("Retry-After")));
}

ServerClient::ServerClient(const std::string& server_url, std::shared_ptr<const DeviceKey> key,
                           std::shared_ptr<platform::HttpSession> session, protocol::Clock clock)
    : server_url_(server_url), key_(std::move(key)), clock_(std::move(clock)) {
  // The address is checked first, then the key, and only then is a default session built.
  check_server_url(server_url_);
  if (!key_) throw std::invalid_argument("a device key is needed");
  // A null clock falls back to the system clock, so sign_headers always gets a callable clock.
  if (!clock_) clock_ = protocol::system_clock;
  session_ = session_or_default(std::move(session));
}

platform::Json ServerClient::call(const char* method, const char* endpoint,
                                  const platform::Json& meta, const std::string& body) {
  // The same string is appended to the server address and passed to sign_headers, so the signed
  // path matches the one requested, e.g. "/api/desktop/v1/manifest".
  const std::string path = std::string(API) + "/" + endpoint;
  platform::HttpRequest request;
  request.method = method;
  request.url = server_url_ + path;
  for (auto& [name, value] : protocol::sign_headers(key_->private_key(), method, path, meta, body, clock_)) {
    request.headers.push_back({std::move(name), std::move(value)});
  }
  // Only POST carries the body; a GET passes an empty body, and that empty body is what gets
  // signed.
  if (request.method == "POST") {
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    request.body = body;
  }
  return read_reply(send_or_throw(*session_, request));
}

platform::Json ServerClient::get_config() {
  return call("GET", "config", platform::Json::object(), {});
}

platform::Json ServerClient::manifest(const std::string& root) {
  platform::Json meta = platform::Json::object();
  // An empty root sends no "root" key at all, not an empty string.
  if (!root.empty()) meta["root"] = root;
  return call("GET", "manifest", meta, {});
}

platform::Json ServerClient::put_file(const std::string& root, const std::string& path,
                                      const std::string& data, double mtime) {
  // The file's identity travels in the signed meta; its contents go as the raw POST body.
  platform::Json meta = {{"mtime", mtime}, {"path", path}, {"root", root}};
  return call("POST", "files", meta, data);
}

platform::Json ServerClient::delete_file(const std::string& root, const std::string& path) {
  platform::Json meta = {{"path", path}, {"root", root}};
  // A POST with an empty body; all its data is in meta.
  return call("POST", "delete", meta, {});
}

platform::Json ServerClient::forget(const std::string& root) {
  platform::Json meta = {{"root", root}};
  return call("POST", "forget", meta, {});
}

platform::Json enrol_start(const std::string& server_url, const std::string& key_text,
                           const std::string& email, const std::string& device_pubkey,
                           std::shared_ptr<platform::HttpSession> session) {
  check_server_url(server_url);
  session = session_or_default(std::move(session));
  // An ordered object keeps the fields in key, email, device_pubkey order in the body.
  platform::OrderedJson payload;
  payload["key"] = key_text;
  payload["email"] = email;
  payload["device_pubkey"] = device_pubkey;
  platform::HttpRequest request;
  request.method = "POST";
  request.url = server_url + "/api/enrol/v1/start";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  try {
    // dump_json rejects text that is not valid UTF-8 with std::invalid_argument; the replacement
    // message names the fields without repeating their content.
    request.body = platform::dump_json(payload);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("the key and the e-mail address must be UTF-8 text");
  }
  // Failures before sending surface as std::invalid_argument; replies, and transport failures,
  // follow read_reply and transport_error.
  return read_reply(send_or_throw(*session, request));
}

}  // namespace maroven
