/*
 * Checks a desktop's start request and holds the resulting pending enrolments until the sign-in
 * takes them. start parses the body, normalises the address, canonicalises the device key, then
 * checks the lawyer key against the stored digest and the departed check. It then records an entry
 * under a random id, and take hands that entry out once. Both drop expired entries under the mutex
 * first, so the busy limit counts only live entries.
 */
#include "ondrel/desktop_sync/enrolment.h"

#include <chrono>

#include "ondrel/security/walls.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/text.h"
#include "protocol/enrolment.h"
#include "protocol/signing.h"

namespace ondrel::desktop_sync {

namespace {

// Maps a reason to the sentence shown to the user; any reason not listed, such as bad_request,
// gets the not-understood text.
std::string message_for(const std::string& reason) {
  if (reason == "bad_key") return "That key does not belong to this email address. Ask IT.";
  if (reason == "bad_email") return "Enter your work email address.";
  if (reason == "bad_device") return "This request from the desktop app was not understood. Update the app.";
  if (reason == "departed") return "This lawyer was removed from Maroven. Ask IT.";
  if (reason == "busy") return "The firm server is busy. Try again in a few minutes.";
  return "This request from the desktop app was not understood. Update the app.";
}

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

EnrolError::EnrolError(const std::string& reason) : platform::Error(reason, message_for(reason)) {}

// bad_request, bad_email, bad_device and any unlisted reason all give 400.
int EnrolError::status() const {
  const std::string& r = reason();
  if (r == "bad_key" || r == "departed") return 403;
  if (r == "busy") return 503;
  return 400;
}

std::string secret_digest(std::string_view normalised_secret) {
  return platform::sha256_hex(normalised_secret);
}

// Without a clock, seconds since the epoch from the system clock are used.
Enrolments::Enrolments(std::string firm_id, SecretDigestOf secrets, DepartedOf departed,
                       EnrolClock clock)
    : firm_id_(std::move(firm_id)),
      secrets_(std::move(secrets)),
      departed_(std::move(departed)),
      clock_(clock ? std::move(clock) : EnrolClock(system_now)) {}

StartResult Enrolments::start(std::string_view body) {
  if (body.size() > MAX_START_BODY) throw EnrolError("bad_request");
  auto doc = platform::parse_json(body);
  if (!doc || !doc->is_object()) throw EnrolError("bad_request");
  auto key = platform::get_string(*doc, "key");
  auto email_text = platform::get_string(*doc, "email");
  auto device_text = platform::get_string(*doc, "device_pubkey");
  if (!key || !email_text || !device_text) throw EnrolError("bad_request");

  std::string email;
  try {
    // The address is whatever security::lawyer returns for the trimmed text; any exception it
    // throws becomes bad_email.
    email = security::lawyer(platform::trim(*email_text)).email;
  } catch (...) {
    throw EnrolError("bad_email");
  }

  // Re-encoding the 32 decoded bytes gives one device text per key, whichever spelling
  // decode_b64url accepted.
  auto raw_device = protocol::decode_b64url(*device_text);
  if (!raw_device || raw_device->size() != 32) throw EnrolError("bad_device");
  std::string device = platform::b64url_encode(*raw_device);

  // Every key, well-formed or not and for a known lawyer or not, costs one digest and one
  // constant-time comparison, so the reply's timing tells nothing about which part was wrong.
  auto parsed = protocol::read_lawyer_key(*key);
  std::optional<std::string> stored = secrets_(email);
  std::string offered = secret_digest(parsed ? parsed->secret : std::string(64, '-'));
  std::string expected = stored ? *stored : std::string(64, '0');
  bool match = platform::constant_time_equal(offered, expected);
  // The comparison has always run by this point. The key is accepted only when it parsed, a digest
  // is stored, its firm matches and the digests are equal.
  if (!parsed || !stored || parsed->firm_id != firm_id_ || !match) throw EnrolError("bad_key");

  // Reached only with a valid key, so a wrong key is never answered with departed.
  if (departed_ && departed_(email)) throw EnrolError("departed");

  std::lock_guard lock(mu_);
  double now = clock_();
  drop_expired_locked(now);
  if (pending_.size() >= MAX_PENDING) throw EnrolError("busy");
  StartResult out;
  // 24 random bytes encode to a 32-character id.
  out.enrol_id = platform::b64url_encode(platform::random_bytes(24));
  // Whole seconds: at now 1000.7 the entry expires at 1600, and since removal needs expires_at <
  // now, it survives until just after 1600.0.
  out.expires_at = static_cast<int64_t>(now) + ENROL_TTL;
  pending_[out.enrol_id] = PendingEnrolment{email, device, out.expires_at};
  return out;
}

std::optional<PendingEnrolment> Enrolments::take(std::string_view enrol_id) {
  std::lock_guard lock(mu_);
  drop_expired_locked(clock_());
  auto it = pending_.find(enrol_id);
  if (it == pending_.end()) return std::nullopt;
  PendingEnrolment out = it->second;
  pending_.erase(it);
  return out;
}

void Enrolments::drop_expired_locked(double now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (static_cast<double>(it->second.expires_at) < now)
      it = pending_.erase(it);
    else
      ++it;
  }
}

}  // namespace ondrel::desktop_sync
