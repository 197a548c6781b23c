/*
 * Turns a typed lawyer key into the firm server's verified address. find_server parses the key and
 * picks the console and its trusted keys, either the built-in pair or a development pair on this
 * computer. It then sends one GET carrying only the firm id and maps the HTTP status to a
 * LookupFailed reason. check_reply accepts the reply only when a trusted key signed the firm id,
 * enrol_url and issued_at, and issued_at lies within MAX_AGE of the clock. Failures are logged by
 * reason, status or kind only, and always reach the caller as LookupFailed.
 */
#include "maroven/lookup.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>

#include "maroven/invite_link.h"
#include "maroven/settings.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/text.h"

#ifndef MAROVEN_CONSOLE_URL
#define MAROVEN_CONSOLE_URL "https://console.maroven.invalid"
#endif
#ifndef MAROVEN_CONSOLE_KEYS
#define MAROVEN_CONSOLE_KEYS ""
#endif

namespace maroven {
namespace {

constexpr const char* GENERIC_TEXT = "Something went wrong. Try again.";
constexpr size_t MAX_LOOKUP_REPLY = 64 * 1024;

// Space plus the C0 controls 9 to 13 (tab through carriage return) and 0x1c to 0x1f, so a pasted
// key broken by these still reads.
bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// An empty string is not a number here, so a port of "" is handled apart by the caller.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A development console address, rebuilt from its parsed parts as scheme://host[:port]path,
// when its scheme is http or https and its host is exactly localhost or 127.0.0.1; otherwise
// nothing. User information, query and fragment are dropped, so the address the HTTP client
// later reads cannot name another host than the one checked here.
std::optional<std::string> local_console_url(std::string_view url) {
  // Any control character, space or backslash rejects the address before splitting, since HTTP
  // clients may read such characters differently from split_url.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 32 || c == 127 || c == '\\') return std::nullopt;
  auto parts = split_url(url);
  if (!parts || !parts->authority) return std::nullopt;
  std::string scheme = platform::ascii_lower(parts->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = *parts->authority;
  // Only the text after the last "@" is the host, so user information with its own "@" cannot hide
  // another host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // At most five digits, so stoi cannot overflow. An empty port ("localhost:") is kept out of
    // the rebuilt address.
    if (!port.empty() &&
        (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535))
      return std::nullopt;
  }
  std::string lower_host = platform::ascii_lower(host);
  if (lower_host != "localhost" && lower_host != "127.0.0.1") return std::nullopt;
  std::string out = scheme + "://" + lower_host;
  if (!port.empty()) out += ":" + std::string(port);
  out += parts->path;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Comma-separated, each item trimmed, empties skipped: " a, ,b" gives ["a", "b"]. An empty list
// gives no keys.
std::vector<std::string> split_keys(std::string_view list) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string key = platform::trim(list.substr(pos, comma == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : comma - pos));
    if (!key.empty()) keys.push_back(std::move(key));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return keys;
}

// A failure inside the reply check that is not a LookupFailed of its own; logged by kind only.
struct CheckFailure {
  const char* kind;
};

// Distance in seconds between two instants, without overflow for any pair of int64 values.
uint64_t distance(int64_t a, int64_t b) {
  // Subtracting as unsigned gives the exact gap even when the signed difference would overflow.
  // For example a = 5, b = 10 gives 5.
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Whole seconds of a clock reading, clamped into int64.
int64_t whole_seconds(double t) {
  // floor sends -0.5 to -1. The ±9.2e18 bounds sit inside the int64 range, so the cast never
  // overflows, and infinities clamp to the ends.
  if (std::isnan(t)) return 0;
  double f = std::floor(t);
  if (f >= 9.2e18) return INT64_MAX;
  if (f <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(f);
}

std::string check_reply(const std::string& body, const std::string& firm_id,
                        const std::vector<std::string>& trusted, int64_t now) {
  auto doc = platform::parse_json(body);
  // Only an unparsable body is a CheckFailure; every well-formed JSON that fails a rule is
  // "untrusted".
  if (!doc) throw CheckFailure{"not_json"};
  if (!doc->is_object()) throw LookupFailed("untrusted");
  auto ok = doc->find("ok");
  if (ok == doc->end() || !ok->is_boolean() || !ok->get<bool>()) throw LookupFailed("untrusted");

  // The reply names its own key, but it is used only when it equals one of the trusted keys, so an
  // empty trusted list rejects every reply.
  auto public_key = platform::get_string(*doc, "public_key");
  if (!public_key) throw LookupFailed("untrusted");
  const std::string* chosen = nullptr;
  for (const auto& k : trusted)
    if (k == *public_key) chosen = &k;
  if (!chosen) throw LookupFailed("untrusted");
  auto raw_key = platform::b64decode(*chosen);
  if (!raw_key || raw_key->size() != platform::ED25519_PUBLIC_BYTES)
    throw CheckFailure{"bad_pinned_key"};
  auto verifying_key = platform::Ed25519PublicKey::from_raw(*raw_key);
  if (!verifying_key) throw CheckFailure{"bad_pinned_key"};

  auto reply_firm = platform::get_string(*doc, "firm_id");
  // The firm id must be the one asked for, so a reply signed for another firm cannot be replayed
  // here.
  if (!reply_firm || *reply_firm != firm_id) throw LookupFailed("untrusted");

  auto enrol_url = platform::get_string(*doc, "enrol_url");
  if (!enrol_url || enrol_url->size() > MAX_ENROL_URL || !is_server_url(*enrol_url))
    throw LookupFailed("untrusted");

  auto issued_at = platform::get_int(*doc, "issued_at");
  // The window covers both directions. With now = 1000, issued_at 400 passes, while 1700 fails
  // (700 > 600).
  if (!issued_at || distance(*issued_at, now) > static_cast<uint64_t>(MAX_AGE))
    throw LookupFailed("untrusted");

  auto signature_text = platform::get_string(*doc, "signature");
  if (!signature_text) throw LookupFailed("untrusted");
  auto signature = platform::b64decode(*signature_text);
  if (!signature || signature->size() != platform::ED25519_SIGNATURE_BYTES)
    throw LookupFailed("untrusted");

  // Checked last, over the firm id, URL and time already validated. The text must match
  // lookup_signed_text byte for byte.
  if (!verifying_key->verify(lookup_signed_text(firm_id, *enrol_url, *issued_at), *signature))
    throw CheckFailure{"bad_signature"};
  return *enrol_url;
}

}  // namespace

const std::string& console_url() {
  // Function-local statics are built once, on first call, and C++ makes that initialisation
  // thread-safe.
  static const std::string url = MAROVEN_CONSOLE_URL;
  return url;
}

const std::vector<std::string>& pinned_console_keys() {
  static const std::vector<std::string> keys = split_keys(MAROVEN_CONSOLE_KEYS);
  return keys;
}

std::string LookupFailed::message_for(const std::string& reason) {
  if (reason == "malformed") return "That key doesn't look right. Check it and try again.";
  if (reason == "not_found") return "This key is not set up yet. Ask IT.";
  if (reason == "rate_limited") return "Too many tries. Wait a minute and try again.";
  if (reason == "unreachable")
    return "Maroven could not reach its sign-up service. Check your internet connection and "
           "try again.";
  if (reason == "untrusted")
    return "Maroven could not confirm your firm's server address safely. Try again, and if this "
           "keeps happening, ask IT.";
  return GENERIC_TEXT;
}

// An empty message selects the reason's fixed sentence; unknown reasons get GENERIC_TEXT.
LookupFailed::LookupFailed(const std::string& reason, const std::string& message)
    : platform::Error(reason, message.empty() ? message_for(reason) : message) {}

LawyerKey parse_key(const std::string& text) {
  std::string key = platform::trim(text);
  size_t first = key.find('.');
  if (first == std::string::npos) throw LookupFailed("malformed");
  size_t second = key.find('.', first + 1);
  if (second == std::string::npos) throw LookupFailed("malformed");

  // The prefix is trimmed and upper-cased before comparing, so "hk1 .firm_..." is accepted.
  if (ascii_upper(platform::trim(std::string_view(key).substr(0, first))) != KEY_PREFIX)
    throw LookupFailed("malformed");
  std::string firm_id = key.substr(first + 1, second - first - 1);
  if (!is_firm_id(firm_id)) throw LookupFailed("malformed");

  std::string secret;
  // Dashes and white space are dropped, letters are upper-cased, and O, I, L become 0, 1, 1.
  // "ab-o1" becomes "AB01". U is not in SECRET_ALPHABET, so it still fails.
  for (char c : std::string_view(key).substr(second + 1)) {
    if (is_ascii_space(c) || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    secret += c;
  }
  if (secret.size() != SECRET_LENGTH ||
      secret.find_first_not_of(SECRET_ALPHABET) != std::string::npos)
    throw LookupFailed("malformed");
  return {firm_id, secret};
}

ConsoleSettings console_settings(const platform::Environ& environ) {
  std::string url = platform::trim(platform::env_get(environ, DEV_CONSOLE_URL_ENV).value_or(""));
  std::string key = platform::trim(platform::env_get(environ, DEV_PUBKEY_ENV).value_or(""));
  // Both variables must be set. A non-local address, or any exception, silently falls through to
  // the built-in console and keys.
  if (!url.empty() && !key.empty()) {
    try {
      if (auto local = local_console_url(url)) return {*local, {key}};
    } catch (...) {
      // any failure while reading the override falls back to the built-in console
    }
  }
  std::string base = console_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {base, pinned_console_keys()};
}

std::string lookup_signed_text(const std::string& firm_id, const std::string& enrol_url,
                               int64_t issued_at) {
  return "HEL1\n" + firm_id + "\n" + enrol_url + "\n" + std::to_string(issued_at);
}

LookupFetch default_lookup_fetch() {
  return [](const std::string& url) -> std::pair<int, std::string> {
    platform::HttpOptions options;
    options.connect_timeout_s = LOOKUP_TIMEOUT;
    options.stall_timeout_s = LOOKUP_TIMEOUT;
    options.max_reply_bytes = MAX_LOOKUP_REPLY;
    // Plain http is for a development console on this computer only.
    options.https_only = !(url.rfind("http://", 0) == 0 && local_console_url(url).has_value());
    platform::HttpSession session(options);
    platform::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.push_back({"Accept", "application/json"});
    auto reply = session.send(request);
    return {reply.status, std::move(reply.body)};
  };
}

std::string find_server(const std::string& key_text, LookupFetch fetch,
                        const platform::Environ* environ, LookupClock clock) {
  // The key is parsed first, so a malformed key throws before any environment read or network
  // call.
  LawyerKey key = parse_key(key_text);
  ConsoleSettings console =
      environ ? console_settings(*environ) : console_settings(platform::process_environ());
  if (!fetch) fetch = default_lookup_fetch();
  if (!clock) {
    clock = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }

  std::pair<int, std::string> reply;
  try {
    reply = fetch(console.base_url + "/api/enrol-lookup?firm=" + key.firm_id);
  } catch (const platform::Error& e) {
    spdlog::warn("enrol lookup failed: unreachable ({})", e.reason());
    throw LookupFailed("unreachable");
  } catch (const std::exception&) {
    spdlog::warn("enrol lookup failed: unreachable ({})", "error");
    throw LookupFailed("unreachable");
  }
  auto& [status, body] = reply;
  // Only 404 and 429 have their own reasons; any other non-200 status is "unreachable" and logs
  // the status.
  if (status == 404) throw LookupFailed("not_found");
  if (status == 429) throw LookupFailed("rate_limited");
  if (status != 200) {
    spdlog::warn("enrol lookup failed: unreachable (status {})", status);
    throw LookupFailed("unreachable");
  }

  try {
    // A LookupFailed from check_reply keeps its reason, while a CheckFailure or any other
    // exception becomes "untrusted" with only its kind logged.
    return check_reply(body, key.firm_id, console.keys, whole_seconds(clock()));
  } catch (const LookupFailed& e) {
    spdlog::warn("enrol lookup failed: {}", e.reason());
    throw;
  } catch (const CheckFailure& f) {
    spdlog::warn("enrol lookup failed: untrusted ({})", f.kind);
    throw LookupFailed("untrusted");
  } catch (const std::exception&) {
    spdlog::warn("enrol lookup failed: untrusted ({})", "error");
    throw LookupFailed("untrusted");
  }
}

}  // namespace maroven
