// One sync run against the firm server: forget the labels no longer chosen, scan and plan every
// chosen folder, then upload and delete one item at a time with retries, batch pauses, progress
// and a clear end state. The server's manifest is the only record of what it holds, so a run
// that ends early leaves nothing to repair: the next run plans afresh.
//
// An engine is built per run and used on one background worker from start to end. Every wait
// (retry backoff, batch pause) wakes as soon as should_stop answers true, and the run then ends
// "stopped", so closing the window never waits on a sleeping worker. Never logs a name or path.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "maroven/collaborators.h"
#include "maroven/firm_client.h"
#include "maroven/scanner.h"
#include "maroven/settings.h"
#include "maroven/sync_result.h"

namespace maroven {

inline constexpr int MAX_TRIES = 4;
inline constexpr int BACKOFF_SECONDS = 30;
// A server that asks for a longer wait than this is left alone until the next timer run.
inline constexpr int MAX_RETRY_WAIT_SECONDS = 300;

inline constexpr const char* STOPPED_TEXT = "Sync paused. It will continue next time.";
inline constexpr const char* BUSY_TEXT =
    "The firm server is busy or unreachable. Maroven will try again later.";
inline constexpr const char* CLOCK_TEXT =
    "Your computer's clock is wrong. Set it to the correct time and Maroven will try again.";
inline constexpr const char* DEPARTED_TEXT =
    "You were removed from Maroven, so this computer stopped syncing and forgot its sign-up.";

// Sleeps for the given seconds, or less when the run should stop.
using SleepFn = std::function<void(double seconds)>;

// A sleep that wakes within a few milliseconds of should_stop answering true.
SleepFn interruptible_sleep(StopFn should_stop);

class SyncEngine : public SyncRun {
 public:
  SyncEngine(FirmClient& client, Settings settings, std::filesystem::path settings_dir,
             platform::Json config, SleepFn sleep = {}, StopFn should_stop = {},
             ProgressFn on_progress = {}, int batch_size = 20, double batch_pause = 1.0,
             KeyDeleter delete_device_key = {});

  SyncResult run_once() override;

 private:
  struct Item {
    bool upload = true;
    LocalFile file;
    std::string path;  // for deletes
  };
  struct Work {
    Folder folder;
    ScanResult scanned;
    std::vector<Item> items;
    bool restarted = false;
  };

  platform::Json call(const std::function<platform::Json()>& fn);
  void pause(double seconds);
  void scan_and_plan(const platform::Json& roots);
  void replan(Work& work);
  static std::vector<Item> items_of(const Plan& plan);
  void perform(const Work& work, const Item& item);
  void report(int64_t done, int64_t total);

  FirmClient& client_;
  Settings settings_;
  std::filesystem::path dir_;
  std::set<std::string> extensions_;
  int64_t max_file_bytes_;
  int64_t max_total_bytes_;
  StopFn should_stop_;
  SleepFn sleep_;
  ProgressFn on_progress_;
  int batch_size_;
  double batch_pause_;
  KeyDeleter delete_device_key_;

  SyncResult result_;
  platform::Json cache_ = platform::Json::object();
  std::vector<Work> works_;
};

}  // namespace maroven
