// What the desktop asks of the firm server after enrolment. ServerClient (client.h) is the real
// one: every call is one signed request and every failure a ServerError. Tests pass fakes.
#pragma once

#include <string>

#include "maroven/server_error.h"
#include "platform/json.h"

namespace maroven {

class FirmClient {
 public:
  virtual ~FirmClient() = default;
  // GET /api/desktop/v1/config: extensions, max_file_bytes, max_total_bytes, email.
  virtual platform::Json get_config() = 0;
  // GET /api/desktop/v1/manifest, for every root or for one.
  virtual platform::Json manifest(const std::string& root = {}) = 0;
  virtual platform::Json put_file(const std::string& root, const std::string& path,
                                  const std::string& data, double mtime) = 0;
  virtual platform::Json delete_file(const std::string& root, const std::string& path) = 0;
  virtual platform::Json forget(const std::string& root) = 0;
};

}  // namespace maroven
