// The signed request protocol between the desktop app and the firm server, both sides.
//
// The desktop signs every request to the desktop interface with its device's Ed25519 key: five
// headers (device, time, nonce, meta, signature) over a seven-line canonical string that
// covers the method, the path, the time, the nonce, the meta text and the body's SHA-256. The
// server's Verifier checks them, looks the device up, verifies the signature, refuses stale
// requests and refuses a nonce it has already seen from that device.
//
// Nothing here logs, and no SignatureError carries keys, signatures, nonces or meta values.
// Thread rules: the free functions are safe from any thread. One Verifier serves all request
// threads; its mutex guards only the replay cache, and owner_of must be thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/json.h"

namespace protocol {

inline constexpr std::string_view SCHEME = "HDS1";
inline constexpr int64_t MAX_SKEW = 300;        // seconds either way
inline constexpr size_t MAX_META_CHARS = 8192;  // characters of the meta header
inline constexpr size_t DEFAULT_MAX_NONCES = 100000;

// Header names by role, in the order device, time, nonce, meta, signature.
struct HeaderSet {
  std::string_view device, time, nonce, meta, signature;
};
inline constexpr HeaderSet CURRENT_HEADERS = {"X-Maroven-Device", "X-Maroven-Time",
                                              "X-Maroven-Nonce", "X-Maroven-Meta",
                                              "X-Maroven-Signature"};
// Sent by desktop apps of version 0.2.x; the server accepts it, the desktop never sends it.
inline constexpr HeaderSet LEGACY_HEADERS = {"X-Halvorne-Device", "X-Halvorne-Time",
                                             "X-Halvorne-Nonce", "X-Halvorne-Meta",
                                             "X-Halvorne-Signature"};

// Reasons: missing_header, bad_header, stale, replay, unknown_device, bad_signature,
// unavailable. Without a message, the message is the reason's sentence (an unknown reason gets
// bad_header's).
class SignatureError : public platform::Error {
 public:
  explicit SignatureError(const std::string& reason,
                          const std::optional<std::string>& message = std::nullopt);
};
std::string signature_message(std::string_view reason);

// Header name and value pairs, names in any case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
template <class Map>
HeaderList header_list(const Map& headers) {
  return HeaderList(headers.begin(), headers.end());
}

using Clock = std::function<double()>;  // seconds since the Unix epoch, fractional
double system_clock();

// Strict base64url as the protocol reads it: padded with "=" to a multiple of four and
// decoded with "-" and "_" standing for "+" and "/" (so standard base64, padded or not, also
// reads). Anything else, including non-zero leftover bits, is std::nullopt.
std::optional<std::string> decode_b64url(std::string_view text);

// ---- desktop side ----

// The device text: the 32 raw public-key bytes in base64url without padding (43 characters).
std::string public_key_text(const platform::Ed25519PrivateKey& key);

// Canonical meta: keys sorted at every level, no white space, ASCII with \u escapes, reals
// as their shortest round-trip form (Python's repr).
std::string meta_json(const platform::Json& meta);

// The seven lines, joined by "\n", the method upper-cased.
std::string canonical(std::string_view method, std::string_view path, int64_t ts,
                      std::string_view nonce, std::string_view meta_json,
                      std::string_view body_sha256_hex);

// The five current headers, in role order. `meta` must be a JSON object.
HeaderList sign_headers(const platform::Ed25519PrivateKey& key, std::string_view method,
                        std::string_view path, const platform::Json& meta, std::string_view body,
                        const Clock& clock = system_clock);
// Same, for a body whose SHA-256 (lower-case hex) the caller already has.
HeaderList sign_headers_for_digest(const platform::Ed25519PrivateKey& key, std::string_view method,
                                   std::string_view path, const platform::Json& meta,
                                   std::string_view body_sha256_hex,
                                   const Clock& clock = system_clock);

// ---- server side ----

struct Prechecked {
  std::string device;  // canonical device text
  std::string owner;
};

struct Verified {
  std::string owner;
  platform::Json meta;  // the parsed meta object
  std::string device;   // canonical device text
};

// Device lookup: the owner of an enrolled device, or std::nullopt / "" when it is not
// enrolled. May throw (its storage unreadable); that is reported as `unavailable`.
using OwnerOf = std::function<std::optional<std::string>(const std::string& device)>;

class Verifier {
 public:
  explicit Verifier(OwnerOf owner_of, Clock clock = system_clock,
                    size_t max_nonces = DEFAULT_MAX_NONCES,
                    std::optional<double> not_before = std::nullopt);

  // Every check that needs no body: header set, shapes, clock, not_before, known device.
  // The server calls it before reading a body. Throws SignatureError.
  Prechecked precheck(const HeaderList& headers) const;

  // The header checks again, then the signature and the replay test. `path` is the request
  // path without the query; an absent body is the empty body. Throws SignatureError.
  Verified verify(std::string_view method, std::string_view path, const HeaderList& headers,
                  std::string_view body = {});
  // Same, for a body whose SHA-256 (lower-case hex) the server computed while reading it.
  Verified verify_digest(std::string_view method, std::string_view path, const HeaderList& headers,
                         std::string_view body_sha256_hex);

  void purge();                // drops entries older than the clock minus twice MAX_SKEW
  size_t nonce_count() const;  // entries in the replay cache

 private:
  struct Checked;
  Checked check_headers(const HeaderList& headers) const;
  Verified finish(Checked c, std::string_view method, std::string_view path,
                  std::string_view body_sha256_hex);
  void purge_locked(double now);

  struct PairHash {
    size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
  };
  using HeapEntry = std::tuple<int64_t, std::string, std::string>;  // time, device, nonce

  OwnerOf owner_of_;
  Clock clock_;
  size_t max_nonces_;
  std::optional<double> not_before_;
  mutable std::mutex mutex_;
  std::unordered_map<std::pair<std::string, std::string>, int64_t, PairHash> seen_;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap_;
};

}  // namespace protocol
