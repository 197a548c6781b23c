// Running a child program: an argument vector handed straight to the operating system (never
// through a shell), standard input from /dev/null, standard output and error captured together,
// and a time-out after which the child is killed.
//
// run_process blocks the calling thread until the child has ended or been killed; it is safe
// from any thread. The child inherits the environment and no open descriptor except its
// standard streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// The program could not be started at all (missing, not executable, no resources).
class ProcessError : public Error {
 public:
  explicit ProcessError(const std::string& reason)
      : Error(reason, "A helper program could not be started.") {}
};

struct ProcessResult {
  bool timed_out = false;  // killed because the time-out passed
  int exit_status = -1;    // the child's exit status, or -1 when it did not exit normally
  int signal = 0;          // the signal that ended the child, or 0
  std::string output;      // standard output and error, at most max_output bytes
  bool ok() const { return !timed_out && exit_status == 0; }
};

// Runs argv[0] (a path; the search path is not consulted) with the given arguments.
// Throws ProcessError ("spawn_failed", "bad_argv") when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          size_t max_output = size_t{1} << 20);

}  // namespace platform
