// The outcome of one sync run, shared by the engine, the controller and the window.
#pragma once

#include <cstdint>
#include <string>

namespace maroven {

struct SyncResult {
  std::string state = "ok";  // ok, stopped, server_busy, signed_out, clock, departed, quota,
                             // folder_missing, too_big, and the controller's own error
  std::string message;       // sentence for the user; empty for ok
  int64_t uploaded = 0;
  int64_t deleted = 0;
  int64_t failed = 0;
};

// One sync run object, built per run by the controller's engine factory.
class SyncRun {
 public:
  virtual ~SyncRun() = default;
  virtual SyncResult run_once() = 0;
};

// "Up to date" when total is 0, else "done of total" with thousands separators.
std::string progress_text(int64_t done, int64_t total);

}  // namespace maroven
