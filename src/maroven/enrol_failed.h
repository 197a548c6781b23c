// The error of enrolment: a stable reason and the sentence shown on the sign-up page.
#pragma once

#include <string>

#include "platform/error.h"

namespace maroven {

class EnrolFailed : public platform::Error {
 public:
  EnrolFailed(std::string reason, const std::string& message)
      : platform::Error(std::move(reason), message) {}
};

}  // namespace maroven
