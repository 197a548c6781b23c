// AWS credentials, found the way AWS's own tools look for them, in this order:
//   1. the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//   2. a named profile (AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default") with static keys
//      in the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials),
//      then in the config file (AWS_CONFIG_FILE, else ~/.aws/config, sections "[profile x]");
//   3. the container endpoint: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI on the container host, or
//      AWS_CONTAINER_CREDENTIALS_FULL_URI (https, or http only to loopback or the container
//      addresses), with AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE / _TOKEN as its Authorization;
//   4. the instance metadata service, version 2 only (a session token is fetched with PUT
//      first), unless AWS_EC2_METADATA_DISABLED is "true"; AWS_EC2_METADATA_SERVICE_ENDPOINT
//      overrides its address.
// The metadata endpoints are plain-HTTP link-local services, so they are reached through a
// session that allows http; every other AWS call goes through an https-only session.
// Endpoints and the session are injectable so tests run against loopback fakes.
//
// Secrets never reach a log line or an error message. Temporary credentials are cached and
// fetched again five minutes before they expire. AwsCredentialChain is safe from any thread
// (a mutex serialises refreshes).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/aws_sigv4.h"
#include "platform/environ.h"
#include "platform/error.h"
#include "platform/http.h"

namespace platform {

// Reasons: "not_found" (no source has credentials), "unavailable" (a configured source could
// not be reached or refused), "invalid" (a source answered with something malformed, or a
// configured endpoint is not allowed).
class AwsCredentialError : public Error {
 public:
  using Error::Error;
};

class AwsCredentialSource {
 public:
  virtual ~AwsCredentialSource() = default;
  // Current credentials; throws AwsCredentialError.
  virtual AwsCredentials get() = 0;
};

class StaticAwsCredentials : public AwsCredentialSource {
 public:
  explicit StaticAwsCredentials(AwsCredentials credentials) : credentials_(std::move(credentials)) {}
  AwsCredentials get() override { return credentials_.copy(); }

 private:
  AwsCredentials credentials_;
};

struct AwsMetadataEndpoints {
  std::string imds = "http://169.254.169.254";
  std::string container_host = "http://169.254.170.2";
};

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// The sources one by one (each std::nullopt when it is not configured or has nothing).
std::optional<AwsCredentials> aws_credentials_from_env(const Environ& env);
std::optional<AwsCredentials> aws_credentials_from_profile(const Environ& env);
std::optional<AwsCredentials> aws_credentials_from_container(const Environ& env,
                                                             HttpSession& session,
                                                             const AwsMetadataEndpoints& endpoints);
std::optional<AwsCredentials> aws_credentials_from_imds(const Environ& env, HttpSession& session,
                                                        const AwsMetadataEndpoints& endpoints);

// "2024-01-02T03:04:05Z" (fraction of a second and "+00:00" accepted) as a time; std::nullopt
// for anything else.
std::optional<std::chrono::system_clock::time_point> parse_iso8601_utc(std::string_view text);

class AwsCredentialChain : public AwsCredentialSource {
 public:
  // `metadata_session` defaults to a session that allows http, with short timeouts.
  explicit AwsCredentialChain(Environ env, std::shared_ptr<HttpSession> metadata_session = nullptr,
                              AwsMetadataEndpoints endpoints = {}, SystemClock clock = nullptr);
  AwsCredentials get() override;

 private:
  Environ env_;
  std::shared_ptr<HttpSession> session_;
  AwsMetadataEndpoints endpoints_;
  SystemClock clock_;
  std::mutex mu_;
  std::optional<AwsCredentials> cached_;
};

}  // namespace platform
