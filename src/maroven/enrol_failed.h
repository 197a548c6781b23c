// The error of enrolment: a stable reason and the sentence shown on the sign-up page.
//
// An explicit, non-empty message wins; otherwise the reason's sentence from the table below;
// any other reason gets "Something went wrong. Try again." Failures of the lookup, the device
// key and the firm server are passed on with their own reason and message unchanged.
#pragma once

#include <string>

#include "platform/error.h"

namespace maroven {

class EnrolFailed : public platform::Error {
 public:
  explicit EnrolFailed(std::string reason, const std::string& message = {})
      : platform::Error(reason, message.empty() ? message_for(reason) : message) {}

  static std::string message_for(const std::string& reason) {
    if (reason == "untrusted")
      return "The firm server sent a sign-in link Maroven does not trust. Ask IT.";
    if (reason == "timeout") return "This sign-up took too long. Start again.";
    if (reason == "cancelled") return "Sign-up was cancelled.";
    if (reason == "email_mismatch")
      return "You signed in with a different Microsoft account than the email you entered. "
             "Start again.";
    if (reason == "bad_email") return "Enter your work email address.";
    if (reason == "departed") return "This lawyer was removed from Maroven. Ask IT.";
    if (reason == "unreachable")
      return "Maroven could not reach the firm server. Check your connection.";
    if (reason == "untrusted_cert")
      return "The firm server's certificate is not trusted on this computer. Ask IT.";
    return "Something went wrong. Try again.";
  }
};

}  // namespace maroven
