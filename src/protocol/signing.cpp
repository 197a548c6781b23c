/*
 * Builds signed requests on the desktop and checks them on the server. The desktop truncates the
 * clock to whole seconds, draws a 16-byte nonce, serialises meta canonically and signs the text
 * from canonical, sending those same values as headers. On the server, check_headers picks exactly
 * one header set and validates each value. It also checks the clock window, not_before and the
 * device's owner. precheck stops there, while verify and verify_digest continue to finish, which
 * checks the signature and only then records the device and nonce pair. The replay cache pairs a
 * map with a heap ordered by timestamp under one mutex.
 */
#include "protocol/signing.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/base64.h"
#include "platform/text.h"

namespace protocol {

namespace {

// Shared by both header-shape reasons and by any reason the table lacks.
constexpr std::string_view UNDERSTOOD =
    "This request from the desktop app was not understood. Update the app.";

struct ReasonText {
  std::string_view reason, message;
};
// Searched linearly by signature_message, so the order of entries does not matter.
constexpr ReasonText MESSAGES[] = {
    {"missing_header", UNDERSTOOD},
    {"bad_header", UNDERSTOOD},
    {"stale", "Your computer's clock is wrong. Set it to the correct time and try again."},
    {"replay", "This request was already received."},
    {"unknown_device", "This computer is not signed up. Open the Maroven app and sign up again."},
    {"bad_signature",
     "This request could not be verified. Open the Maroven app and sign up again."},
    {"unavailable", "The firm server is busy. Try again in a few minutes."},
};

// Marked noreturn so callers can go on after a refusal without an else branch; the message comes
// from the reason.
[[noreturn]] void refuse(const char* reason) { throw SignatureError(reason); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// At most 12 digits and no sign, so std::stoll later cannot throw: the largest value,
// 999999999999, is far below the int64 limit.
bool time_text_ok(std::string_view s) {
  if (s.empty() || s.size() > 12) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The desktop's 16 random bytes encode to 22 unpadded base64url characters, inside this 16 to 64
// range.
bool nonce_ok(std::string_view s) {
  if (s.size() < 16 || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The lower-cased names of both sets, by role: [0] current, [1] legacy.
struct LowerNames {
  // Indexed [set][role] and built once through the function-local static in check_headers.
  std::string names[2][5];
  LowerNames() {
    const HeaderSet* sets[2] = {&CURRENT_HEADERS, &LEGACY_HEADERS};
    for (int s = 0; s < 2; ++s) {
      const std::string_view roles[5] = {sets[s]->device, sets[s]->time, sets[s]->nonce,
                                         sets[s]->meta, sets[s]->signature};
      for (int i = 0; i < 5; ++i) names[s][i] = platform::ascii_lower(roles[i]);
    }
  }
};

}  // namespace

// An explicit message wins; otherwise the reason selects its sentence.
SignatureError::SignatureError(const std::string& reason, const std::optional<std::string>& message)
    : platform::Error(reason, message ? *message : signature_message(reason)) {}

std::string signature_message(std::string_view reason) {
  for (const auto& m : MESSAGES)
    if (m.reason == reason) return std::string(m.message);
  return std::string(UNDERSTOOD);
}

double system_clock() {
  using namespace std::chrono;
  // Fractional seconds since the epoch, as Clock expects.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> decode_b64url(std::string_view text) {
  std::string s(text);
  // Example: "ab-_" becomes "ab+/". A 43-character device text gets one "=" to reach 44 characters
  // before decoding.
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  while (s.size() % 4) s += '=';
  return platform::b64decode(s);
}

// ---- desktop side ----

std::string public_key_text(const platform::Ed25519PrivateKey& key) {
  return platform::b64url_encode(key.public_raw());
}

std::string meta_json(const platform::Json& meta) {
  return platform::dump_json(meta, platform::compact_sorted_ascii());
}

std::string canonical(std::string_view method, std::string_view path, int64_t ts,
                      std::string_view nonce, std::string_view meta_json,
                      std::string_view body_sha256_hex) {
  std::string out;
  // The extra 32 bytes cover the six line feeds plus up to 20 characters of a decimal int64, sign
  // included.
  out.reserve(SCHEME.size() + method.size() + path.size() + nonce.size() + meta_json.size() +
              body_sha256_hex.size() + 32);
  out.append(SCHEME).append("\n");
  // Upper-casing means "post" and "POST" produce the same signed text.
  out.append(ascii_upper(method)).append("\n");
  out.append(path).append("\n");
  out.append(std::to_string(ts)).append("\n");
  out.append(nonce).append("\n");
  out.append(meta_json).append("\n");
  out.append(body_sha256_hex);
  return out;
}

HeaderList sign_headers_for_digest(const platform::Ed25519PrivateKey& key, std::string_view method,
                                   std::string_view path, const platform::Json& meta,
                                   std::string_view body_sha256_hex, const Clock& clock) {
  // A wrong meta throws std::invalid_argument rather than SignatureError. The throw happens before
  // the clock is read or a nonce is drawn.
  if (!meta.is_object()) throw std::invalid_argument("the meta must be a JSON object");
  // Truncation toward zero: 1700000000.9 becomes 1700000000, which is the value sent and the value
  // signed.
  const auto ts = static_cast<int64_t>(std::trunc(clock()));
  const std::string nonce = platform::b64url_encode(platform::random_bytes(16));
  const std::string meta_text = meta_json(meta);
  // The signature covers the exact meta_text that is sent, because the server verifies the
  // received text rather than a re-serialisation of it.
  const std::string sig = key.sign(canonical(method, path, ts, nonce, meta_text, body_sha256_hex));
  return {
      {std::string(CURRENT_HEADERS.device), public_key_text(key)},
      {std::string(CURRENT_HEADERS.time), std::to_string(ts)},
      {std::string(CURRENT_HEADERS.nonce), nonce},
      {std::string(CURRENT_HEADERS.meta), meta_text},
      {std::string(CURRENT_HEADERS.signature), platform::b64url_encode(sig)},
  };
}

HeaderList sign_headers(const platform::Ed25519PrivateKey& key, std::string_view method,
                        std::string_view path, const platform::Json& meta, std::string_view body,
                        const Clock& clock) {
  // The whole body is hashed here on the caller's thread.
  return sign_headers_for_digest(key, method, path, meta, platform::sha256_hex(body), clock);
}

// ---- server side ----

struct Verifier::Checked {
  // The raw 32 key bytes, needed to build the public key in finish.
  std::string device_raw;
  std::string device;  // canonical text
  int64_t ts = 0;
  std::string nonce;
  // Kept beside the parsed meta because the signature covers this exact text.
  std::string meta_text;
  platform::Json meta;
  std::string signature;
  std::string owner;
};

size_t Verifier::PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  size_t a = std::hash<std::string>{}(p.first);
  size_t b = std::hash<std::string>{}(p.second);
  // Mixes the second hash with shifts of the first, so (x, y) and (y, x) usually differ and (x, x)
  // does not collapse to zero as a plain XOR would.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

Verifier::Verifier(OwnerOf owner_of, Clock clock, size_t max_nonces,
                   std::optional<double> not_before)
    : owner_of_(std::move(owner_of)),
      clock_(std::move(clock)),
      max_nonces_(max_nonces),
      not_before_(not_before) {}

Verifier::Checked Verifier::check_headers(const HeaderList& headers) const {
  // 1. Which set: names are matched without regard to case.
  static const LowerNames lower;
  // Each slot points at the last header with that role's name; counts records how many such
  // headers there were.
  const std::string* values[2][5] = {};
  int counts[2][5] = {};
  // A header whose name matches none of the ten names is ignored.
  for (const auto& [name, value] : headers) {
    std::string lname = platform::ascii_lower(name);
    for (int s = 0; s < 2; ++s)
      for (int i = 0; i < 5; ++i)
        if (lname == lower.names[s][i]) {
          values[s][i] = &value;
          ++counts[s][i];
        }
  }
  auto any = [&](int set) {
    for (int i = 0; i < 5; ++i)
      if (counts[set][i]) return true;
    return false;
  };
  const bool has_current = any(0), has_legacy = any(1);
  // Any header from each set is enough to refuse, even when one of the sets is complete.
  if (has_current && has_legacy) refuse("bad_header");
  if (!has_current && !has_legacy) refuse("missing_header");
  const int set = has_current ? 0 : 1;

  // 2. Every role present and non-empty. A role given twice is ambiguous (which value was
  // signed?), so it is refused rather than resolved by position.
  for (int i = 0; i < 5; ++i) {
    if (!values[set][i] || values[set][i]->empty()) refuse("missing_header");
    if (counts[set][i] > 1) refuse("bad_header");
  }
  const std::string& device_v = *values[set][0];
  const std::string& time_v = *values[set][1];
  const std::string& nonce_v = *values[set][2];
  const std::string& meta_v = *values[set][3];
  const std::string& sig_v = *values[set][4];

  Checked c;
  // 3. Device: 32 bytes; its canonical text names it from here on.
  auto device = decode_b64url(device_v);
  // Re-encoding gives one text per key, so padded or standard-alphabet spellings of a key share
  // one owner lookup and one replay entry.
  if (!device || device->size() != platform::ED25519_PUBLIC_BYTES) refuse("bad_header");
  c.device_raw = std::move(*device);
  c.device = platform::b64url_encode(c.device_raw);
  // 4, 5. Time and nonce shapes.
  if (!time_text_ok(time_v)) refuse("bad_header");
  if (!nonce_ok(nonce_v)) refuse("bad_header");
  c.nonce = nonce_v;
  // 6. Meta: bounded, a JSON object. The received text is what was signed.
  if (meta_v.size() > 4 * MAX_META_CHARS || !platform::valid_utf8(meta_v) ||
      platform::code_points(meta_v) > MAX_META_CHARS)
    refuse("bad_header");
  auto meta = platform::parse_json(meta_v);
  if (!meta || !meta->is_object()) refuse("bad_header");
  c.meta_text = meta_v;
  c.meta = std::move(*meta);
  // 7. Signature: 64 bytes.
  auto sig = decode_b64url(sig_v);
  if (!sig || sig->size() != platform::ED25519_SIGNATURE_BYTES) refuse("bad_header");
  c.signature = std::move(*sig);
  // 8. Clock: a distance of exactly MAX_SKEW passes.
  c.ts = std::stoll(time_v);
  const double now = clock_();
  // Example: with now at 1000.0, a ts of 700 passes and a ts of 699 is stale.
  if (std::fabs(double(c.ts) - now) > double(MAX_SKEW)) refuse("stale");
  // 9. Requests from before the server's chosen moment.
  if (not_before_ && double(c.ts) < *not_before_) refuse("unavailable");
  // 10. Known device. A failing lookup is a busy server, never a signed-out device.
  std::optional<std::string> owner;
  try {
    // The catch-all turns any exception from the lookup into unavailable.
    owner = owner_of_(c.device);
  } catch (...) {
    refuse("unavailable");
  }
  // A missing owner and an empty owner are both treated as not enrolled.
  if (!owner || owner->empty()) refuse("unknown_device");
  c.owner = std::move(*owner);
  return c;
}

Prechecked Verifier::precheck(const HeaderList& headers) const {
  // verify repeats every check, including the owner lookup, so a request that is prechecked and
  // then verified looks its device up twice.
  Checked c = check_headers(headers);
  return {std::move(c.device), std::move(c.owner)};
}

Verified Verifier::verify(std::string_view method, std::string_view path, const HeaderList& headers,
                          std::string_view body) {
  Checked c = check_headers(headers);
  // Hashed only once the headers passed, so a refused request costs no pass over its body.
  return finish(std::move(c), method, path, platform::sha256_hex(body));
}

Verified Verifier::verify_digest(std::string_view method, std::string_view path,
                                 const HeaderList& headers, std::string_view body_sha256_hex) {
  // The digest is used as given; nothing here rehashes a body.
  return finish(check_headers(headers), method, path, body_sha256_hex);
}

Verified Verifier::finish(Checked c, std::string_view method, std::string_view path,
                          std::string_view body_sha256_hex) {
  // The text is rebuilt from the server's own method and path, so a request replayed on another
  // route fails the signature.
  const std::string text = canonical(method, path, c.ts, c.nonce, c.meta_text, body_sha256_hex);
  auto key = platform::Ed25519PublicKey::from_raw(c.device_raw);
  // A bad key or signature is refused before the lock, so unsigned requests never enter or disturb
  // the replay cache.
  if (!key || !key->verify(text, c.signature)) refuse("bad_signature");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropped entries are older than now minus 600. A request carrying one of them is already more
    // than MAX_SKEW old and fails as stale.
    purge_locked(clock_());
    std::pair<std::string, std::string> id(c.device, c.nonce);
    if (seen_.count(id)) refuse("replay");
    // At capacity, the oldest timestamps go first: a cache holding 3 with max_nonces 3 loses one
    // entry, then gains this one.
    while (!heap_.empty() && seen_.size() >= max_nonces_) {
      const auto& [t, d, n] = heap_.top();
      // d and n refer into the heap's top, so the erase has to come before the pop.
      seen_.erase({d, n});
      heap_.pop();
    }
    // std::greater makes the heap a min-heap, so top is the earliest timestamp; equal timestamps
    // order by device, then nonce.
    heap_.emplace(c.ts, c.device, c.nonce);
    seen_.emplace(std::move(id), c.ts);
  }
  return {std::move(c.owner), std::move(c.meta), std::move(c.device)};
}

void Verifier::purge_locked(double now) {
  // Example: at now 10000 the horizon is 9400, so an entry with ts 9399 is removed and one with ts
  // 9400 stays.
  const double horizon = now - 2.0 * double(MAX_SKEW);
  while (!heap_.empty() && double(std::get<0>(heap_.top())) < horizon) {
    const auto& [t, d, n] = heap_.top();
    seen_.erase({d, n});
    heap_.pop();
  }
}

void Verifier::purge() {
  // The clock is read before the lock is taken, so the clock call runs outside the mutex.
  const double now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  purge_locked(now);
}

size_t Verifier::nonce_count() const {
  // The mutex is mutable, so this const reader can still lock it.
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_.size();
}

}  // namespace protocol
