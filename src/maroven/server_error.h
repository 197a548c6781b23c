// The error every firm-server call raises: the HTTP status (0 when no reply came), a stable
// reason code, the user's sentence, and the seconds to wait before a retry when the server said.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace maroven {

class ServerError : public platform::Error {
 public:
  ServerError(int status, std::string reason, const std::string& message,
              std::optional<int> retry_after = std::nullopt)
      : platform::Error(std::move(reason), message), status_(status), retry_after_(retry_after) {}
  int status() const noexcept { return status_; }
  std::optional<int> retry_after() const noexcept { return retry_after_; }

 private:
  int status_;
  std::optional<int> retry_after_;
};

}  // namespace maroven
