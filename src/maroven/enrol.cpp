#include "maroven/enrol.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "maroven/client.h"
#include "maroven/device_key.h"
#include "maroven/invite_link.h"
#include "maroven/lookup.h"
#include "platform/process.h"
#include "platform/text.h"

namespace maroven {
namespace {

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string clean_email(const std::string& email) {
  return platform::to_lower(platform::trim(email));
}

// The key this attempt uses, and whether this attempt made it (a damaged entry that the new key
// replaced counts as made here: nothing usable existed before).
struct AttemptKey {
  std::shared_ptr<const DeviceKey> key;
  bool created = false;
};

AttemptKey device_key_for(const std::string& firm_id, platform::Keychain* backend) {
  try {
    AttemptKey out;
    try {
      out.key = load_device_key(firm_id, backend);
    } catch (const DeviceKeyError& e) {
      if (e.reason() != "bad_key") throw;
    }
    if (!out.key) {
      out.key = load_or_create_device_key(firm_id, backend);
      out.created = true;
    }
    return out;
  } catch (const DeviceKeyError& e) {
    throw EnrolFailed(e.reason(), e.message());
  }
}

std::optional<int64_t> expires_at_of(const platform::Json& reply) {
  auto it = reply.find("expires_at");
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_float()) {
    double v = it->get<double>();
    // A fractional time is cut to its whole seconds; one beyond int64 is no time at all.
    if (!std::isfinite(v) || v <= 0 || v >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(v));
  }
  return platform::get_int(reply, "expires_at");
}

bool retry_while_waiting(const ServerError& e) {
  return e.reason() == "unknown_device" || e.status() == 0 || e.status() == 429 ||
         e.status() >= 500;
}

}  // namespace

OpenUrlFn default_opener() {
  return [](const std::string& url) {
#ifdef __APPLE__
    const std::vector<std::string> candidates = {"/usr/bin/open"};
#else
    const std::vector<std::string> candidates = {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open",
                                                 "/bin/xdg-open"};
#endif
    for (const auto& program : candidates) {
      std::error_code ec;
      if (!std::filesystem::exists(program, ec)) continue;
      try {
        // xdg-open may stay until the browser it started ends; the sign-in does not wait for it.
        platform::run_process({program, url}, std::chrono::seconds(10), 4096);
      } catch (const std::exception&) {
        spdlog::warn("browser could not be opened");
      }
      return;
    }
    spdlog::warn("browser could not be opened: no opener program");
  };
}

EnrolSleep stoppable_sleep(StopFn should_stop) {
  return [should_stop = std::move(should_stop)](double seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(seconds));
    for (auto now = clock::now(); now < deadline; now = clock::now()) {
      if (should_stop && should_stop()) return;
      std::this_thread::sleep_for(
          std::min<clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
  };
}

bool trusted_signin_url(const std::string& signin_url, const std::string& server_url) {
  // Control characters have no place in a link handed to the browser.
  for (char c : signin_url)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  auto parts = split_url(signin_url);
  if (!parts || !parts->authority) return false;
  if (platform::ascii_lower(parts->scheme) != "https") return false;
  // Any "@" in the authority is user information (a name, a password, or an empty one).
  if (parts->authority->find('@') != std::string::npos) return false;
  return "https://" + platform::ascii_lower(*parts->authority) == server_url;
}

StartReply start(const std::string& server_url, const std::string& key_text,
                 const std::string& email, const DeviceKey& device_key,
                 std::shared_ptr<platform::HttpSession> session) {
  platform::Json reply;
  try {
    reply = enrol_start(server_url, key_text, email, device_key.public_text(), std::move(session));
  } catch (const ServerError& e) {
    throw EnrolFailed(e.reason(), e.message());
  } catch (const std::invalid_argument&) {
    // The lookup only gives addresses of the client's form, so this means a broken caller.
    throw EnrolFailed("error");
  }

  StartReply out;
  auto enrol_id = platform::get_string(reply, "enrol_id");
  auto expires_at = expires_at_of(reply);
  auto signin_url = platform::get_string(reply, "signin_url");
  static const platform::Pattern enrol_id_re(ENROL_ID_RE);
  if (!enrol_id || !enrol_id_re.full_match(*enrol_id) || !expires_at || !signin_url ||
      !trusted_signin_url(*signin_url, server_url)) {
    spdlog::warn("enrolment start refused: untrusted reply");
    throw EnrolFailed("untrusted");
  }
  out.enrol_id = *enrol_id;
  out.expires_at = *expires_at;
  out.signin_url = *signin_url;
  return out;
}

platform::Json wait_until_enrolled(FirmClient& client, const std::string& email,
                                   int64_t expires_at, EnrolClock clock, EnrolSleep sleep,
                                   StopFn should_stop) {
  if (!clock) clock = system_seconds;
  if (!sleep) sleep = stoppable_sleep(should_stop);
  const std::string wanted = clean_email(email);
  for (;;) {
    if (should_stop && should_stop()) throw EnrolFailed("cancelled");
    if (clock() > static_cast<double>(expires_at)) throw EnrolFailed("timeout");
    platform::Json config;
    try {
      config = client.get_config();
    } catch (const ServerError& e) {
      if (retry_while_waiting(e)) {
        sleep(POLL_SECONDS);
        continue;
      }
      throw EnrolFailed(e.reason(), e.message());
    }
    auto got = platform::get_string(config, "email");
    if (!got || clean_email(*got) != wanted) throw EnrolFailed("email_mismatch");
    return config;
  }
}

std::pair<Settings, platform::Json> enrol(const std::string& key_text, const std::string& email,
                                          const std::filesystem::path& settings_dir,
                                          EnrolOptions options) {
  // The e-mail comes first, so a bad one never reaches the network or the keychain.
  const std::string clean = clean_email(email);
  if (!is_email(clean)) throw EnrolFailed("bad_email");

  std::string firm_id;
  std::string server_url;
  try {
    firm_id = parse_key(key_text).firm_id;
    server_url = options.find_server ? options.find_server(key_text) : find_server(key_text);
  } catch (const LookupFailed& e) {
    throw EnrolFailed(e.reason(), e.message());
  }

  AttemptKey device = device_key_for(firm_id, options.device_backend);
  StartReply started = start(server_url, key_text, clean, *device.key, options.session);

  try {
    (options.opener ? options.opener : default_opener())(started.signin_url);
  } catch (const std::exception&) {
    spdlog::warn("browser could not be opened");
  }

  std::unique_ptr<ServerClient> client;
  try {
    client = std::make_unique<ServerClient>(server_url, device.key, options.session);
  } catch (const ServerError& e) {
    throw EnrolFailed(e.reason(), e.message());
  } catch (const std::invalid_argument&) {
    throw EnrolFailed("error");
  }

  platform::Json config;
  try {
    config = wait_until_enrolled(*client, clean, started.expires_at, options.clock, options.sleep,
                                 options.should_stop);
  } catch (const EnrolFailed& e) {
    // The server has bound this key to another account; a key made by this attempt would only
    // repeat the mismatch on every later try, so it goes. A key from before stays.
    if (e.reason() == "email_mismatch" && device.created) {
      try {
        delete_device_key(firm_id, options.device_backend);
      } catch (const std::exception&) {
        spdlog::warn("device key could not be removed after a sign-in mismatch");
      }
    }
    throw;
  }

  Settings settings{firm_id, server_url, clean, {}};
  save(settings_dir, settings);
  return {settings, config};
}

}  // namespace maroven
