/*
 * Holds the desktop app's logic apart from any window. It reads and writes the settings in dir_,
 * and calls the injected collaborators for enrolment, the device key, a server client and a sync
 * engine. It turns their results and errors into pages, messages and SyncResult values. settings()
 * rereads the file on each call and copies a successful read into remembered_, which sync falls
 * back to; last_ holds the latest sync outcome that drives page() and status_line(). state_mu_
 * guards those two fields, and edit_mu_ serialises the load, change and save of folder edits.
 */
#include "maroven/controller.h"

#include <cstdio>
#include <set>

#include "maroven/enrol_failed.h"
#include "maroven/scanner.h"
#include "maroven/server_error.h"
#include "platform/text.h"

namespace maroven {

// Units are powers of 1024, and one decimal is shown from 1024 up. Example: 1536 gives "1.5 KB".
// 1048575 gives "1024.0 KB" because the unit is chosen before rounding.
std::string size_text(int64_t n) {
  if (n == 1) return "1 byte";
  if (n < 1024) return std::to_string(n) + " bytes";
  auto one_decimal = [](double v, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    return std::string(buf);
  };
  if (n < 1048576) return one_decimal(double(n) / 1024, "KB");
  if (n < 1073741824) return one_decimal(double(n) / 1048576, "MB");
  return one_decimal(double(n) / 1073741824, "GB");
}

AppController::AppController(std::filesystem::path settings_dir, EnrolFn enrol_fn,
                             KeyLoader load_key, ClientFactory client_factory,
                             EngineFactory engine_factory,
                             std::optional<std::filesystem::path> home, KeyDeleter delete_key)
    : dir_(std::move(settings_dir)),
      enrol_(enrol_fn ? std::move(enrol_fn) : default_enrol()),
      load_key_(load_key ? std::move(load_key) : default_key_loader()),
      client_factory_(client_factory ? std::move(client_factory) : default_client_factory()),
      engine_factory_(engine_factory ? std::move(engine_factory) : default_engine_factory()),
      home_(std::move(home)),
      delete_key_(delete_key ? std::move(delete_key) : default_key_deleter()) {
  // Read once here, so sync has a fallback before any later read.
  remembered_ = load(dir_);
}

void AppController::remember(const std::optional<Settings>& s) {
  std::lock_guard lock(state_mu_);
  remembered_ = s;
}

std::optional<Settings> AppController::remembered() const {
  std::lock_guard lock(state_mu_);
  return remembered_;
}

void AppController::set_last(const SyncResult& r) {
  std::lock_guard lock(state_mu_);
  last_ = r;
}

std::optional<SyncResult> AppController::last_result() const {
  std::lock_guard lock(state_mu_);
  return last_;
}

// A failed read leaves the old remembered copy in place.
std::optional<Settings> AppController::settings() {
  auto s = load(dir_);
  if (s) remember(s);
  return s;
}

std::string AppController::page() {
  auto s = settings();
  // The key is looked up on each call, so a key removed from the keychain sends the window to
  // sign-up at once.
  if (!s || !load_key_(s->firm_id)) return "signup";
  // A run that ended signed out leaves key and settings in place, but the lawyer must sign up
  // again before anything can sync, so the window offers the sign-up page.
  if (auto last = last_result(); last && last->state == "signed_out") return "signup";
  return s->folders.empty() ? "folders" : "status";
}

std::optional<std::string> AppController::sign_up(const std::string& key,
                                                  const std::string& email,
                                                  const StopFn& should_stop) {
  try {
    // A missing stop callback becomes one that never stops, so enrolment can call it without a
    // check.
    enrol_(key, email, dir_, should_stop ? should_stop : StopFn([] { return false; }));
  } catch (const EnrolFailed& e) {
    return e.message();
  } catch (...) {
    // Any exception other than EnrolFailed gets a fixed message, so no internal text reaches the
    // window.
    return std::string(SIGN_UP_CRASHED_TEXT);
  }
  // Reloads so that remembered_ holds the settings enrolment just saved.
  settings();
  // A new sign-up replaces whatever the last run said about the old one.
  std::lock_guard lock(state_mu_);
  if (last_ && last_->state == "signed_out") last_.reset();
  return std::nullopt;
}

AppController::ClientAndConfig AppController::client_and_config(const Settings& s) {
  std::shared_ptr<const DeviceKey> key;
  try {
    key = load_key_(s.firm_id);
  } catch (...) {
    key = nullptr;
  }
  if (!key) throw ServerError(401, "unknown_device", SIGNED_OUT_TEXT);
  ClientAndConfig out;
  out.client = client_factory_(s.server_url, key);
  // Each preview and each sync fetches the configuration anew; failures throw ServerError to the
  // caller.
  out.config = out.client->get_config();
  return out;
}

namespace {

std::set<std::string> config_extensions(const platform::Json& config) {
  // at() throws if the key is absent, and non-array or non-string entries throw; lower-casing
  // merges entries that differ only in case.
  const auto& ext = config.at("extensions");
  if (!ext.is_array()) throw std::runtime_error("bad configuration");
  std::set<std::string> out;
  for (const auto& e : ext) {
    if (!e.is_string()) throw std::runtime_error("bad configuration");
    out.insert(platform::ascii_lower(e.get<std::string>()));
  }
  return out;
}

int64_t config_int(const platform::Json& config, const char* key) {
  auto v = platform::get_int(config, key);
  // A missing or non-integer value counts as a bad configuration.
  if (!v) throw std::runtime_error("bad configuration");
  return *v;
}

}  // namespace

Preview AppController::preview_folder(const std::string& path) {
  Preview p;
  auto s = settings();
  if (!s) {
    p.error = NO_SETTINGS_TEXT;
    return p;
  }
  platform::Json config;
  // The server is asked first, so an unreachable server or a lost sign-up is reported before the
  // folder is examined.
  try {
    config = client_and_config(*s).config;
  } catch (const ServerError& e) {
    p.error = e.message();
    return p;
  }
  Folder folder;
  try {
    folder = check_folder(path, s->folders, home_);
  } catch (const FolderError& e) {
    p.error = e.message();
    return p;
  }
  FolderStats stats;
  try {
    // Counting uses the server's extension list and per-file size limit; a folder that vanished
    // meanwhile is reported as not_a_folder.
    stats = folder_stats(folder.path, config_extensions(config), config_int(config, "max_file_bytes"));
  } catch (const FolderMissing&) {
    p.error = FolderError("not_a_folder").message();
    return p;
  }
  p.count = stats.count;
  p.total = stats.total;
  int64_t limit = config_int(config, "max_total_bytes");
  // Count and total are filled in even when the folder is too large. Example: 3 GB against a limit
  // of 2 GB reports "3.0 GB" and "2.0 GB".
  if (stats.total > limit) {
    p.error = "This folder holds " + size_text(stats.total) +
              " of files, which is larger than the firm server allows (" + size_text(limit) +
              "). Choose a smaller folder.";
    return p;
  }
  p.folder = folder;
  // Example: one file of 512 bytes reads "1 file, 512 bytes".
  p.text = platform::with_thousands(stats.count) + (stats.count == 1 ? " file" : " files") + ", " +
           size_text(stats.total);
  return p;
}

std::optional<std::string> AppController::add_folder(const std::string& path) {
  // The preview talks to the server and walks the folder without edit_mu_; only the recheck and
  // save below hold it.
  Preview p = preview_folder(path);
  if (p.error) return p.error;
  std::lock_guard edit(edit_mu_);
  auto s = settings();
  if (!s) return std::string(NO_SETTINGS_TEXT);
  // Check again against the list as it is now: another edit may have landed since the preview.
  Folder folder;
  try {
    folder = check_folder(path, s->folders, home_);
  } catch (const FolderError& e) {
    return e.message();
  }
  s->folders.push_back(folder);
  // Saved before remember, so remembered_ is updated only after the file write returns.
  save(dir_, *s);
  remember(s);
  return std::nullopt;
}

void AppController::remove_folder(const std::string& label) {
  std::lock_guard edit(edit_mu_);
  auto s = settings();
  if (!s) return;
  auto before = s->folders.size();
  // Every folder with that label goes; an unknown label changes nothing and writes nothing.
  std::erase_if(s->folders, [&](const Folder& f) { return f.label == label; });
  if (s->folders.size() == before) return;
  save(dir_, *s);
  remember(s);
}

// Clears remembered_ after the wipe, so a later sync cannot fall back to the old settings.
void AppController::forget(const Settings& s) {
  try {
    delete_key_(s.firm_id);
  } catch (...) {
    // The wipe below still happens: without settings the app asks to sign up again.
  }
  wipe(dir_);
  remember(std::nullopt);
}

SyncResult AppController::sync(const StopFn& should_stop, const ProgressFn& on_progress) {
  auto s = settings();
  // If the file cannot be read now, the last good copy is used, so a passing read failure does not
  // sign the app out.
  if (!s) s = remembered();
  SyncResult result;
  if (!s) {
    result.state = "signed_out";
    result.message = SIGNED_OUT_TEXT;
    set_last(result);
    return result;
  }
  ClientAndConfig cc;
  try {
    cc = client_and_config(*s);
  } catch (const ServerError& e) {
    result.message = e.message();
    const std::string& r = e.reason();
    // Key and settings stay in place; page() shows sign-up because of this result.
    if (r == "unknown_device" || r == "bad_signature") {
      result.state = "signed_out";
    } else if (r == "departed") {
      result.state = "departed";
      // The key and the settings are erased, and remembered_ is cleared.
      forget(*s);
    } else if (e.status() == 0 || e.status() == 429 || e.status() >= 500) {
      result.state = "server_busy";
    } else {
      result.state = "error";
    }
    set_last(result);
    return result;
  }
  // Null callbacks become no-op ones, so the engine can call them without checks.
  auto engine = engine_factory_(*cc.client, *s, dir_, cc.config,
                                should_stop ? should_stop : StopFn([] { return false; }),
                                on_progress ? on_progress : ProgressFn([](int64_t, int64_t) {}));
  result = engine->run_once();
  // A departed result from the engine clears remembered_, so a later sync cannot fall back to it;
  // forget is not called on this path.
  if (result.state == "departed") remember(std::nullopt);
  set_last(result);
  return result;
}

std::string AppController::status_line() {
  auto last = last_result();
  if (!last) return NEVER_SYNCED_TEXT;
  // Example: 3 uploaded, 1 deleted, 0 failed reads "Last sync: 3 sent, 1 removed, 0 skipped.";
  // every other state shows the result's own message.
  if (last->state == "ok")
    return "Last sync: " + std::to_string(last->uploaded) + " sent, " +
           std::to_string(last->deleted) + " removed, " + std::to_string(last->failed) +
           " skipped.";
  return last->message;
}

}  // namespace maroven
