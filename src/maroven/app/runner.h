// The window's background runner: runs slow work on Qt's global thread pool and hands its
// value, or its failure, back to the GUI thread through a queued call.
//
// default_runner must be called on the GUI thread. drain_runner waits for every job and drops
// deliveries that never ran; main calls it after the event loop returns, before the window and
// controller are destroyed, so no worker outlives what it touches.
#pragma once

#include <any>
#include <exception>
#include <functional>

namespace maroven {

struct Outcome {
  std::any value;
  std::exception_ptr failure;
  bool failed() const { return static_cast<bool>(failure); }
};

using Work = std::function<std::any()>;
using Done = std::function<void(const Outcome&)>;
using Runner = std::function<void(Work, Done)>;

void default_runner(Work work, Done done);
void drain_runner();

}  // namespace maroven
