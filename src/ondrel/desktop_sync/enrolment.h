// The firm server's side of a desktop sign-up, up to the sign-in: the start request reads the
// lawyer key, checks its secret against the named lawyer's in constant time, canonicalises the
// device text and records a pending enrolment that the sign-in may take once within
// ENROL_TTL seconds. What happens at the sign-in (which lawyer a device is bound to) belongs to
// the server's sign-in, which calls take().
//
// Secrets are compared as SHA-256 digests; the key, its secret and the device text never reach
// a log or an error text. Thread-safe: one mutex guards the pending map; expired entries are
// dropped on every start and take.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ondrel::desktop_sync {

inline constexpr int64_t ENROL_TTL = 600;  // seconds a pending enrolment waits for the sign-in
inline constexpr size_t MAX_PENDING = 10000;
inline constexpr size_t MAX_START_BODY = 16384;

// A refused start. Reasons: bad_request (400), bad_key (403), bad_email (400), bad_device
// (400), departed (403), busy (503).
class EnrolError : public platform::Error {
 public:
  explicit EnrolError(const std::string& reason);
  int status() const;
};

struct PendingEnrolment {
  std::string email;   // trimmed, lower-case, as the lawyer typed it
  std::string device;  // canonical device text
  int64_t expires_at = 0;
};

struct StartResult {
  std::string enrol_id;
  int64_t expires_at = 0;
};

// The SHA-256 (lower-case hex) of a lawyer's normalised key secret, or std::nullopt when the
// address is not a lawyer of this firm.
using SecretDigestOf = std::function<std::optional<std::string>(const std::string& email)>;
using DepartedOf = std::function<bool(const std::string& email)>;
using EnrolClock = std::function<double()>;

// The digest stored for a normalised secret.
std::string secret_digest(std::string_view normalised_secret);

class Enrolments {
 public:
  Enrolments(std::string firm_id, SecretDigestOf secrets, DepartedOf departed,
             EnrolClock clock = nullptr);

  // Reads a start request body ({key, email, device_pubkey}). Throws EnrolError.
  StartResult start(std::string_view body);

  // The pending enrolment, removed so it is used once; std::nullopt when unknown or expired.
  std::optional<PendingEnrolment> take(std::string_view enrol_id);

 private:
  void drop_expired_locked(double now);

  std::string firm_id_;
  SecretDigestOf secrets_;
  DepartedOf departed_;
  EnrolClock clock_;
  std::mutex mu_;
  std::map<std::string, PendingEnrolment, std::less<>> pending_;
};

}  // namespace ondrel::desktop_sync
