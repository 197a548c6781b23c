// Finding the firm's server: reading a lawyer key, and asking the owner console where that
// firm's server is, trusting the answer only when a pinned console key signed it.
//
// Only the firm id goes to the console; the key's secret stays here. Nothing logs the key, its
// secret, the reply body or the signature: warnings carry a reason, a status or the kind of a
// failure only. Every function is safe from any thread and keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environ.h"
#include "platform/error.h"

namespace maroven {

// The console the desktop asks, and its current and next signing keys (standard base64, 44
// characters each). Both are set when the app is built (MAROVEN_CONSOLE_URL and
// MAROVEN_CONSOLE_KEYS); an empty key list trusts no reply at all.
const std::string& console_url();
const std::vector<std::string>& pinned_console_keys();

inline constexpr const char* DEV_CONSOLE_URL_ENV = "MAROVEN_CONSOLE_URL_DEV";
inline constexpr const char* DEV_PUBKEY_ENV = "MAROVEN_CONSOLE_PUBKEY_DEV";
inline constexpr int64_t MAX_AGE = 600;        // seconds between issued_at and our clock
inline constexpr long LOOKUP_TIMEOUT = 15;     // seconds, connecting and each wait
inline constexpr const char* KEY_PREFIX = "HK1";
inline constexpr size_t MAX_ENROL_URL = 200;   // characters
inline constexpr const char* SECRET_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t SECRET_LENGTH = 24;

// Reasons: malformed, not_found, rate_limited, unreachable, untrusted. Without a message, the
// reason's sentence; any other reason gets "Something went wrong. Try again."
class LookupFailed : public platform::Error {
 public:
  explicit LookupFailed(const std::string& reason, const std::string& message = {});
  static std::string message_for(const std::string& reason);
};

struct LawyerKey {
  std::string firm_id;
  std::string secret;  // normalised: 24 characters of SECRET_ALPHABET
};

// Reads a key typed by a lawyer ("HK1.firm_<24 hex>.XXXX-XXXX-..."): white space around it,
// a lower-case prefix or secret, dashes and white space inside the secret, and O, I, L for 0,
// 1, 1 are forgiven. Throws LookupFailed("malformed") for anything else.
LawyerKey parse_key(const std::string& text);

struct ConsoleSettings {
  std::string base_url;           // no trailing "/"
  std::vector<std::string> keys;  // trusted keys, standard base64
};

// The console to ask. The development pair (both variables set) is honoured only for an http
// or https address whose host is exactly localhost or 127.0.0.1; anything else gives the
// built-in console and pinned keys, silently. Never throws.
ConsoleSettings console_settings(const platform::Environ& environ);

// One GET of a URL: the status and the body. Throws (any exception) when no reply came; a
// platform::HttpError's reason is taken as the kind of that failure.
using LookupFetch = std::function<std::pair<int, std::string>(const std::string& url)>;
using LookupClock = std::function<double()>;  // seconds since the Unix epoch

// The real fetch: HTTPS against the system trust store (plain http only to localhost or
// 127.0.0.1), Accept "application/json", 15 s time-outs, no redirects, a small reply bound.
LookupFetch default_lookup_fetch();

// The firm server's verified address ("https://host[:port]") for a lawyer key. Throws
// LookupFailed. Defaults: the real fetch, the process environment and the system clock.
std::string find_server(const std::string& key_text, LookupFetch fetch = {},
                        const platform::Environ* environ = nullptr, LookupClock clock = {});

// The text the console signs for a lookup reply.
std::string lookup_signed_text(const std::string& firm_id, const std::string& enrol_url,
                               int64_t issued_at);

}  // namespace maroven
