// The base of every reason-coded error in Maroven and Ondrel.
//
// reason() is a stable snake_case code that callers branch on; message() is the one sentence a
// user may see, and is also what(). Neither ever holds a path, a name, a key or a secret.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class Error : public std::runtime_error {
 public:
  Error(std::string reason, const std::string& message)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }
  std::string message() const { return what(); }

 private:
  std::string reason_;
};

}  // namespace platform
