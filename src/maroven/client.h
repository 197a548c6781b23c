// The firm-server client: every call to the desktop interface under /api/desktop/v1 is one
// request signed with the device key, and every reply becomes either a JSON object or a
// ServerError with a stable reason and a sentence for the user. Redirects are never followed.
// Also the one unsigned request of enrolment (POST /api/enrol/v1/start), read by the same rules.
//
// TLS is always verified against the operating system's trust store (make_session); only a
// session passed in, as tests do with a CA made for the run, changes what is trusted.
// A ServerClient keeps no state between calls besides its session and is used by one worker at
// a time. No path, label, meta value or key material is put into an error or a log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "maroven/firm_client.h"
#include "maroven/server_error.h"
#include "platform/http.h"
#include "platform/json.h"
#include "protocol/signing.h"

namespace maroven {

class DeviceKey;

inline constexpr const char* MSG_UNEXPECTED_REPLY = "The firm server sent an unexpected reply. Ask IT.";
inline constexpr const char* MSG_SERVER_BUSY = "The firm server is busy. Try again in a few minutes.";
inline constexpr const char* MSG_SERVER_REFUSED = "The firm server refused the request. Ask IT.";
inline constexpr const char* MSG_NO_CONNECTION =
    "Maroven could not reach the firm server. Check your connection.";
inline constexpr const char* MSG_UNTRUSTED_CERT =
    "The firm server's certificate is not trusted on this computer. Ask IT.";

// A session on the operating system's trust store, with the client's time-outs. Throws
// platform::HttpError("tls") when the trust store cannot be loaded.
std::shared_ptr<platform::HttpSession> make_session();

// Reads a reply by the client's rules: the JSON object of a 200, else a ServerError.
platform::Json read_reply(const platform::HttpReply& reply);
// The ServerError for a request that got no usable reply.
ServerError transport_error(const platform::HttpError& error);

class ServerClient : public FirmClient {
 public:
  static constexpr int TIMEOUT = 60;
  static constexpr const char* API = "/api/desktop/v1";

  // Throws std::invalid_argument("server address must be https://host") for an address that is
  // not https://host[:port] (lower-case, at most 200 characters, nothing after the port), and
  // ServerError untrusted_cert when no session is given and the trust store cannot be loaded.
  ServerClient(const std::string& server_url, std::shared_ptr<const DeviceKey> key,
               std::shared_ptr<platform::HttpSession> session = nullptr,
               protocol::Clock clock = protocol::system_clock);

  platform::Json get_config() override;
  platform::Json manifest(const std::string& root = {}) override;
  platform::Json put_file(const std::string& root, const std::string& path,
                          const std::string& data, double mtime) override;
  platform::Json delete_file(const std::string& root, const std::string& path) override;
  platform::Json forget(const std::string& root) override;

  const std::string& server_url() const { return server_url_; }

 private:
  platform::Json call(const char* method, const char* endpoint, const platform::Json& meta,
                      const std::string& body);

  std::string server_url_;
  std::shared_ptr<const DeviceKey> key_;
  std::shared_ptr<platform::HttpSession> session_;
  protocol::Clock clock_;
};

// The unsigned enrolment start request: POST server_url + "/api/enrol/v1/start" with the JSON
// object {key, email, device_pubkey}, read by the client's rules. The key is sent exactly as
// given; the caller passes the e-mail already trimmed and lower-cased and the device text.
// Throws std::invalid_argument for a bad server address, ServerError for every failure.
platform::Json enrol_start(const std::string& server_url, const std::string& key_text,
                           const std::string& email, const std::string& device_pubkey,
                           std::shared_ptr<platform::HttpSession> session = nullptr);

}  // namespace maroven
