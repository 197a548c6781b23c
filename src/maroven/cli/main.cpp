// maroven-cli: the desktop app's controller without a window, for scripted use. Each command
// is one controller call; the exit status is 0 on success and 1 with the controller's sentence
// on standard error otherwise (2 for a command line that does not parse).
//
// It trusts a firm server exactly as the window does: through the operating system's trust
// store. There is deliberately no option that changes what is trusted. SIGINT and SIGTERM stop
// a sign-up or a sync run at its next check, as closing the window does.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "maroven/controller.h"
#include "maroven/settings.h"
#include "maroven/sync_result.h"

namespace {

std::atomic<bool> g_stop{false};

extern "C" void on_signal(int) { g_stop.store(true); }

bool stop_requested() { return g_stop.load(); }

int fail(const std::string& sentence) {
  std::cerr << sentence << "\n";
  return 1;
}

int cmd_signup(maroven::AppController& c, const std::string& key, const std::string& email) {
  std::cerr << "Signing up. Finish the sign-in in your browser.\n";
  if (auto err = c.sign_up(key, email, stop_requested)) return fail(*err);
  auto s = c.settings();
  if (!s) return fail(maroven::NO_SETTINGS_TEXT);
  std::cout << "Signed up as " << s->email << " with " << s->server_url << ".\n";
  return 0;
}

int cmd_status(maroven::AppController& c) {
  auto s = c.settings();
  if (!s || c.page() == "signup") {
    std::cout << "Not signed up.\n";
    return 0;
  }
  std::cout << "Signed up as " << s->email << " with " << s->server_url << ".\n";
  std::cout << s->folders.size() << (s->folders.size() == 1 ? " folder" : " folders")
            << " chosen.\n";
  return 0;
}

int cmd_folders(maroven::AppController& c) {
  auto s = c.settings();
  if (!s) return fail(maroven::NO_SETTINGS_TEXT);
  for (const auto& f : s->folders) std::cout << f.label << "\t" << f.path << "\n";
  return 0;
}

int cmd_add(maroven::AppController& c, const std::string& path) {
  auto preview = c.preview_folder(path);
  if (preview.error) return fail(*preview.error);
  if (auto err = c.add_folder(path)) return fail(*err);
  std::cout << "Added " << preview.folder->label << ": " << preview.text << ".\n";
  return 0;
}

int cmd_remove(maroven::AppController& c, const std::string& label) {
  auto s = c.settings();
  if (!s) return fail(maroven::NO_SETTINGS_TEXT);
  bool known = false;
  for (const auto& f : s->folders) known = known || f.label == label;
  if (!known) return fail("No chosen folder has that name.");
  c.remove_folder(label);
  std::cout << "Removed. The firm server forgets its files at the next sync.\n";
  return 0;
}

int cmd_sync(maroven::AppController& c) {
  int64_t last_done = -1;
  auto progress = [&last_done](int64_t done, int64_t total) {
    if (done == last_done) return;
    last_done = done;
    std::cerr << "Syncing: " << maroven::progress_text(done, total) << "\n";
  };
  maroven::SyncResult r = c.sync(stop_requested, progress);
  if (r.state != "ok") return fail(c.status_line());
  std::cout << c.status_line() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Maroven without a window: sign up, choose folders and sync."};
  app.require_subcommand(1);
  std::string key, email, path, label;
  auto* signup = app.add_subcommand("signup", "Sign this computer up with the firm server");
  signup->add_option("KEY", key, "The lawyer key from IT")->required();
  signup->add_option("EMAIL", email, "Your work email address")->required();
  auto* status = app.add_subcommand("status", "Show whether this computer is signed up");
  auto* folders = app.add_subcommand("folders", "List the chosen folders (name, then path)");
  auto* add = app.add_subcommand("add", "Choose a folder to sync");
  add->add_option("PATH", path, "The folder")->required();
  auto* remove = app.add_subcommand("remove", "Stop syncing a folder");
  remove->add_option("LABEL", label, "The folder's name as `folders` lists it")->required();
  auto* sync = app.add_subcommand("sync", "Sync the chosen folders now");
  CLI11_PARSE(app, argc, argv);

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  try {
    maroven::AppController controller(maroven::prepare_app_dir());
    if (*signup) return cmd_signup(controller, key, email);
    if (*status) return cmd_status(controller);
    if (*folders) return cmd_folders(controller);
    if (*add) return cmd_add(controller, path);
    if (*remove) return cmd_remove(controller, label);
    if (*sync) return cmd_sync(controller);
  } catch (const std::exception&) {
    // The text of an unexpected failure may name a path; the sentence is generic.
    return fail("Something went wrong. Try again, and if this keeps happening, ask IT.");
  }
  return 2;
}
