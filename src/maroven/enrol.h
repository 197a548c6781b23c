// Enrolment: turns a lawyer key and a work e-mail address into a signed-up computer. It finds
// the firm server through the owner console, makes or reuses the device key, starts an
// enrolment on the firm server, opens the server's sign-in page in the browser, waits until the
// server knows the device and checks that the lawyer signed in as the address given; only then
// are the settings saved.
//
// The flow runs on one worker thread and blocks it; should_stop may be set from any other
// thread and is looked at before each poll, and the default wait between polls wakes on it.
// The lawyer key goes to the firm server in the start request and nowhere else: it is never
// saved, logged or put into an error. Every failure is an EnrolFailed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "maroven/collaborators.h"
#include "maroven/enrol_failed.h"
#include "maroven/firm_client.h"
#include "maroven/settings.h"
#include "platform/http.h"
#include "platform/json.h"

namespace platform {
class Keychain;
class Ed25519PrivateKey;
}  // namespace platform

namespace maroven {

class DeviceKey;

inline constexpr double POLL_SECONDS = 5;
inline constexpr const char* ENROL_ID_RE = "[A-Za-z0-9_-]{16,64}";

using FindServerFn = std::function<std::string(const std::string& key_text)>;
using OpenUrlFn = std::function<void(const std::string& url)>;
using EnrolClock = std::function<double()>;         // seconds since the Unix epoch
using EnrolSleep = std::function<void(double seconds)>;

// Opens a URL in the default web browser without a shell: xdg-open (Linux) or open (macOS) is
// started with the URL as its one argument. Failures are ignored; the caller does not look.
OpenUrlFn default_opener();

// A sleep that returns within a few milliseconds once should_stop answers true.
EnrolSleep stoppable_sleep(StopFn should_stop);

struct StartReply {
  std::string enrol_id;
  int64_t expires_at = 0;  // seconds since the epoch: when the server stops waiting
  std::string signin_url;
};

// True when the sign-in URL is https, carries no user information, and names exactly the
// server's host and port (the host in any case).
bool trusted_signin_url(const std::string& signin_url, const std::string& server_url);

// POST /api/enrol/v1/start, unsigned. The key is sent exactly as entered; the e-mail as
// cleaned by enrol. Throws EnrolFailed: untrusted_cert, unreachable, the server's own reason
// and message, or untrusted for a reply that fails the checks.
StartReply start(const std::string& server_url, const std::string& key_text,
                 const std::string& email, const DeviceKey& device_key,
                 std::shared_ptr<platform::HttpSession> session = nullptr);

// Polls get_config every POLL_SECONDS until the device is enrolled and gives the config reply.
// Throws EnrolFailed: cancelled, timeout (once the clock is past expires_at), email_mismatch,
// or the server's own reason and message for a failure that waiting will not cure.
platform::Json wait_until_enrolled(FirmClient& client, const std::string& email,
                                   int64_t expires_at, EnrolClock clock = {},
                                   EnrolSleep sleep = {}, StopFn should_stop = {});

struct EnrolOptions {
  FindServerFn find_server;                        // default: the console lookup
  platform::Keychain* device_backend = nullptr;    // default: the platform keychain
  std::shared_ptr<platform::HttpSession> session;  // default: a new session per request kind
  OpenUrlFn opener;                                // default: the default web browser
  EnrolClock clock;                                // default: the system clock
  EnrolSleep sleep;                                // default: stoppable_sleep(should_stop)
  StopFn should_stop;                              // default: never
};

// The whole flow; gives the saved settings and the firm server's config reply.
std::pair<Settings, platform::Json> enrol(const std::string& key_text, const std::string& email,
                                          const std::filesystem::path& settings_dir,
                                          EnrolOptions options = {});

}  // namespace maroven
