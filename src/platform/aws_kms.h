// A small AWS KMS client: Encrypt, Decrypt and DescribeKey over the JSON 1.1 protocol
// (POST "/", Content-Type application/x-amz-json-1.1, X-Amz-Target TrentService.<Op>), signed
// with Signature Version 4 for service "kms".
//
// The endpoint is https://kms.<region>.amazonaws.com (".com.cn" in the China regions); the
// region's form is checked before it becomes part of a host name. Tests pass their own
// https endpoint. Nothing here logs; error messages carry the service's error type (a fixed
// name such as "AccessDeniedException") but never its message text, a key or a body.
// Plaintexts come back as SecretBytes and the reply buffers that held them are wiped.
// A KmsClient is safe from any thread (the HTTP session serialises requests).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws_credentials.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/http.h"

namespace platform {

// Reasons: "unavailable" (not reached, or a server-side failure: 5xx), "refused" (the service
// answered with an error: 4xx), "invalid_reply" (an answer that does not parse), "invalid_region",
// "credentials" (no usable AWS credentials).
class KmsError : public Error {
 public:
  KmsError(std::string reason, const std::string& message, int status = 0,
           std::string error_type = {})
      : Error(std::move(reason), message), status_(status), error_type_(std::move(error_type)) {}
  int status() const { return status_; }
  // The service's error type ("AccessDeniedException"), when it gave one.
  const std::string& error_type() const { return error_type_; }

 private:
  int status_;
  std::string error_type_;
};

using EncryptionContext = std::map<std::string, std::string>;

// True for a region name of the form "us-east-1", "eu-central-2", "us-gov-west-1".
bool valid_aws_region(std::string_view region);

// "https://kms.<region>.amazonaws.com" (or ".com.cn"); throws KmsError("invalid_region").
std::string kms_endpoint(std::string_view region);

// arn:<partition>:kms:<region>:<account>:<key|alias>/<id>
struct KmsArn {
  std::string partition;
  std::string region;
  std::string account;
  std::string resource_type;  // "key" or "alias"
  std::string resource_id;
};
std::optional<KmsArn> parse_kms_arn(std::string_view text);

struct KmsEncryptResult {
  std::string key_id;      // the key's ARN as KMS reports it
  std::string ciphertext;  // CiphertextBlob, raw bytes
};

struct KmsDecryptResult {
  std::string key_id;
  SecretBytes plaintext;
};

struct KmsKeyInfo {
  std::string arn;
  std::string account;
};

class KmsClient {
 public:
  // `session` defaults to an https-only session on the system's trust store; `endpoint` to
  // kms_endpoint(region). Throws KmsError("invalid_region") for a malformed region.
  KmsClient(std::string region, std::shared_ptr<AwsCredentialSource> credentials,
            std::shared_ptr<HttpSession> session = nullptr,
            std::optional<std::string> endpoint = std::nullopt, SystemClock clock = nullptr);

  KmsEncryptResult encrypt(const std::string& key_id, const SecretBytes& plaintext,
                           const EncryptionContext& context);
  KmsDecryptResult decrypt(std::string_view ciphertext, const std::optional<std::string>& key_id,
                           const EncryptionContext& context);
  KmsKeyInfo describe_key(const std::string& key_id);

  const std::string& region() const { return region_; }

 private:
  // Sends one signed call; the reply body when the status is 200, else throws KmsError.
  std::string call(std::string_view operation, std::string body);

  std::string region_;
  std::shared_ptr<AwsCredentialSource> credentials_;
  std::shared_ptr<HttpSession> session_;
  std::string endpoint_;
  std::string host_;
  SystemClock clock_;
};

}  // namespace platform
