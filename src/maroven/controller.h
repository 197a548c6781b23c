// The desktop app's brain without a window: which page to show, sign-up, the folder preview,
// adding and removing folders, sync runs and the status line.
//
// The window calls page(), settings(), status_line() and remove_folder() on the GUI thread and
// sign_up(), preview_folder(), add_folder() and sync() on background workers; every method may
// block. Settings edits are serialised by a mutex so that two overlapping edits cannot drop a
// folder; last_result and the remembered settings are guarded for reads from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "maroven/collaborators.h"
#include "maroven/settings.h"
#include "maroven/sync_result.h"

namespace maroven {

inline constexpr const char* SIGNED_OUT_TEXT =
    "This computer is no longer signed up. Open Maroven and sign up again.";
inline constexpr const char* SIGN_UP_CRASHED_TEXT =
    "Sign-up did not finish. Try again, and if this keeps happening, ask IT.";
inline constexpr const char* NO_SETTINGS_TEXT = "Sign up first.";
inline constexpr const char* NEVER_SYNCED_TEXT = "Not synced yet.";

struct Preview {
  std::optional<Folder> folder;
  int64_t count = 0;
  int64_t total = 0;
  std::string text;
  std::optional<std::string> error;
};

// Byte count as text: "1 byte", "512 bytes", "1.5 KB", "1024.0 KB", "3.5 GB".
std::string size_text(int64_t n);

class AppController {
 public:
  explicit AppController(std::filesystem::path settings_dir, EnrolFn enrol_fn = {},
                         KeyLoader load_key = {}, ClientFactory client_factory = {},
                         EngineFactory engine_factory = {},
                         std::optional<std::filesystem::path> home = std::nullopt,
                         KeyDeleter delete_key = {});

  std::optional<Settings> settings();
  std::string page();
  std::optional<std::string> sign_up(const std::string& key, const std::string& email,
                                     const StopFn& should_stop = {});
  Preview preview_folder(const std::string& path);
  std::optional<std::string> add_folder(const std::string& path);
  void remove_folder(const std::string& label);
  SyncResult sync(const StopFn& should_stop = {}, const ProgressFn& on_progress = {});
  std::string status_line();

  std::optional<SyncResult> last_result() const;
  const std::filesystem::path& settings_dir() const { return dir_; }

 private:
  struct ClientAndConfig {
    std::unique_ptr<FirmClient> client;
    platform::Json config;
  };
  ClientAndConfig client_and_config(const Settings& s);
  void forget(const Settings& s);
  void remember(const std::optional<Settings>& s);
  std::optional<Settings> remembered() const;
  void set_last(const SyncResult& r);

  std::filesystem::path dir_;
  EnrolFn enrol_;
  KeyLoader load_key_;
  ClientFactory client_factory_;
  EngineFactory engine_factory_;
  std::optional<std::filesystem::path> home_;
  KeyDeleter delete_key_;

  mutable std::mutex state_mu_;  // guards last_ and remembered_
  std::optional<SyncResult> last_;
  std::optional<Settings> remembered_;
  std::mutex edit_mu_;  // serialises load-change-save of the settings file
};

}  // namespace maroven
