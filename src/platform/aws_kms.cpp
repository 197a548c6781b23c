/*
 * Calls the AWS KMS JSON API (Encrypt, Decrypt, DescribeKey) over an https-only session with
 * SigV4-signed POST requests. The constructor checks the region and fixes the host and endpoint;
 * each operation builds a JSON body, hands it to call, which fetches credentials, signs, sends and
 * turns non-200 replies into KmsError, then parses the reply. Plaintext and secret-bearing buffers
 * are wiped once used. Also validates region names and parses KMS key ARNs.
 */
#include "platform/aws_kms.h"

#include <openssl/crypto.h>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr size_t MAX_REPLY_BYTES = 1u << 20;

// The authority (host and port) of an https URL without path, query or user part.
std::optional<std::string> https_authority(std::string_view url) {
  if (url.substr(0, 8) != "https://") return std::nullopt;
  std::string_view rest = url.substr(8);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ \\") != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

std::string json_text(const Json& body) {
  return dump_json(body, DumpOptions{-1, ",", ":", true, false});
}

}  // namespace

bool valid_aws_region(std::string_view region) {
  // Shape of names like "us-east-1": two letters, one to three dash-separated letter groups, then
  // a dash and one or two digits.
  static const Pattern REGION("[a-z]{2}(-[a-z]{1,16}){1,3}-[0-9]{1,2}");
  return region.size() <= 40 && REGION.full_match(region);
}

std::string kms_endpoint(std::string_view region) {
  if (!valid_aws_region(region)) {
    throw KmsError("invalid_region", "The AWS region is not a valid region name.");
  }
  std::string host = "kms." + std::string(region) + ".amazonaws.com";
  if (region.substr(0, 3) == "cn-") host += ".cn";
  return "https://" + host;
}

std::optional<KmsArn> parse_kms_arn(std::string_view text) {
  static const Pattern ARN(
      "arn:aws(-[a-z]{1,10}){0,2}:kms:[a-z0-9-]{1,40}:[0-9]{12}:(key|alias)/[A-Za-z0-9/_-]{1,256}");
  if (text.size() > 400 || !ARN.full_match(text)) return std::nullopt;
  KmsArn arn;
  std::vector<std::string> parts;
  size_t start = 0;
  // The pattern has already guaranteed five colons here, so the split fields are "arn", partition,
  // service, region and account.
  for (int i = 0; i < 5; ++i) {
    size_t colon = text.find(':', start);
    parts.emplace_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  std::string_view resource = text.substr(start);
  // Only the first slash separates type from id, so an id keeps any further slashes, as alias
  // names may have.
  size_t slash = resource.find('/');
  arn.partition = parts[1];
  arn.region = parts[3];
  arn.account = parts[4];
  arn.resource_type = std::string(resource.substr(0, slash));
  arn.resource_id = std::string(resource.substr(slash + 1));
  // The ARN pattern allows a looser region, so it is checked again against the region rule.
  if (!valid_aws_region(arn.region)) return std::nullopt;
  return arn;
}

KmsClient::KmsClient(std::string region, std::shared_ptr<AwsCredentialSource> credentials,
                     std::shared_ptr<HttpSession> session, std::optional<std::string> endpoint,
                     SystemClock clock)
    : region_(std::move(region)),
      credentials_(std::move(credentials)),
      session_(std::move(session)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {
  // Without an explicit endpoint, an invalid region throws from kms_endpoint with the same reason
  // before the check below.
  endpoint_ = endpoint ? *endpoint : kms_endpoint(region_);
  if (!valid_aws_region(region_)) {
    throw KmsError("invalid_region", "The AWS region is not a valid region name.");
  }
  auto authority = https_authority(endpoint_);
  if (!authority) throw KmsError("invalid_region", "The AWS KMS address must be an https address.");
  host_ = *authority;
  // The endpoint is rebuilt from the host so every request goes to path "/", matching the signed
  // path.
  endpoint_ = "https://" + host_ + "/";
  if (!session_) {
    HttpOptions options;
    options.max_reply_bytes = MAX_REPLY_BYTES;
    options.connect_timeout_s = 10;
    options.stall_timeout_s = 30;
    session_ = std::make_shared<HttpSession>(options);
  }
}

std::string KmsClient::call(std::string_view operation, std::string body) {
  // Credentials are asked for on each call; a credential failure keeps its message but gets reason
  // "credentials".
  AwsCredentials creds = [&] {
    try {
      return credentials_->get();
    } catch (const AwsCredentialError& e) {
      throw KmsError("credentials", e.message());
    }
  }();
  SigV4Request request;
  request.method = "POST";
  request.path = "/";
  request.headers = {{"Host", host_},
                     {"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", "TrentService." + std::string(operation)}};
  request.body = std::move(body);
  SigV4Params params{region_, "kms", clock_()};
  // Signing must happen before the body is moved into the HTTP request, and the sent headers are
  // the signed headers plus those the signer adds.
  SigV4Result signed_request = sigv4_sign(request, creds, params);

  HttpRequest http{"POST", endpoint_, request.headers, std::move(request.body)};
  for (auto& h : signed_request.added_headers) http.headers.push_back(std::move(h));
  HttpReply reply;
  try {
    reply = session_->send(http);
  } catch (const HttpError&) {
    wipe(http.body);
    throw KmsError("unavailable", "AWS KMS could not be reached.");
  }
  wipe(http.body);
  // A successful reply body is returned as is; callers parse and wipe it.
  if (reply.status == 200) return std::move(reply.body);

  // An error: keep only the service's error type, a fixed name.
  std::string type;
  if (auto doc = parse_json(reply.body); doc && doc->is_object()) {
    type = get_string(*doc, "__type").value_or("");
  }
  wipe(reply.body);
  if (type.empty()) type = reply.header("x-amzn-ErrorType").value_or("");
  // Keeps the text between any "#" and the first ":", so "prefix#NotFoundException:detail" gives
  // "NotFoundException"; anything outside the allowed pattern is dropped so no service text
  // reaches the message.
  type = type.substr(type.find('#') == std::string::npos ? 0 : type.find('#') + 1);
  type = type.substr(0, type.find(':'));
  if (!full_match(type, "[A-Za-z0-9_.]{1,100}")) type.clear();
  std::string what = type.empty() ? "" : " (" + type + ")";
  // Server errors and throttling are "unavailable", which callers can retry; every other status is
  // "refused".
  if (reply.status >= 500 || type == "ThrottlingException") {
    throw KmsError("unavailable", "AWS KMS failed to answer" + what + ".", reply.status, type);
  }
  throw KmsError("refused", "AWS KMS refused the request" + what + ".", reply.status, type);
}

KmsEncryptResult KmsClient::encrypt(const std::string& key_id, const SecretBytes& plaintext,
                                    const EncryptionContext& context) {
  Json body = Json::object();
  body["KeyId"] = key_id;
  body["Plaintext"] = b64encode(plaintext.view());
  body["EncryptionContext"] = Json(context);
  std::string text = json_text(body);
  // The base64 plaintext in the JSON tree is wiped after serialising; the serialised copy is wiped
  // inside call.
  wipe(body["Plaintext"].get_ref<std::string&>());
  std::string reply = call("Encrypt", std::move(text));
  auto doc = parse_json(reply);
  if (!doc || !doc->is_object()) throw KmsError("invalid_reply", "AWS KMS gave an unreadable answer.");
  auto id = get_string(*doc, "KeyId");
  auto blob = get_string(*doc, "CiphertextBlob");
  std::optional<std::string> raw = blob ? b64decode(*blob) : std::nullopt;
  // Both the key id and a non-empty decodable ciphertext are required.
  if (!id || id->empty() || !raw || raw->empty()) {
    throw KmsError("invalid_reply", "AWS KMS gave an incomplete answer.");
  }
  return {*id, *raw};
}

KmsDecryptResult KmsClient::decrypt(std::string_view ciphertext,
                                    const std::optional<std::string>& key_id,
                                    const EncryptionContext& context) {
  Json body = Json::object();
  body["CiphertextBlob"] = b64encode(ciphertext);
  // KeyId is sent only when given; the encryption context must match the one used to encrypt.
  if (key_id) body["KeyId"] = *key_id;
  body["EncryptionContext"] = Json(context);
  std::string reply = call("Decrypt", json_text(body));
  auto doc = parse_json(reply);
  wipe(reply);
  if (!doc || !doc->is_object()) throw KmsError("invalid_reply", "AWS KMS gave an unreadable answer.");
  auto id = get_string(*doc, "KeyId");
  auto plain = get_string(*doc, "Plaintext");
  // The decrypted data is wiped from the reply text, the parsed tree, the extracted string and the
  // decoded copy before returning, leaving it only in SecretBytes.
  if (doc->contains("Plaintext") && (*doc)["Plaintext"].is_string()) {
    wipe((*doc)["Plaintext"].get_ref<std::string&>());
  }
  std::optional<std::string> raw = plain ? b64decode(*plain) : std::nullopt;
  if (plain) wipe(*plain);
  if (!id || !raw) {
    if (raw) wipe(*raw);
    throw KmsError("invalid_reply", "AWS KMS gave an incomplete answer.");
  }
  KmsDecryptResult result{*id, SecretBytes(*raw)};
  wipe(*raw);
  return result;
}

KmsKeyInfo KmsClient::describe_key(const std::string& key_id) {
  Json body = Json::object();
  body["KeyId"] = key_id;
  std::string reply = call("DescribeKey", json_text(body));
  auto doc = parse_json(reply);
  // Arn and AWSAccountId are read from the nested KeyMetadata object, which must be present.
  if (!doc || !doc->is_object() || !doc->contains("KeyMetadata") ||
      !(*doc)["KeyMetadata"].is_object()) {
    throw KmsError("invalid_reply", "AWS KMS gave an unreadable answer.");
  }
  const Json& meta = (*doc)["KeyMetadata"];
  auto arn = get_string(meta, "Arn");
  auto account = get_string(meta, "AWSAccountId");
  if (!arn || !account) throw KmsError("invalid_reply", "AWS KMS gave an incomplete answer.");
  return {*arn, *account};
}

}  // namespace platform
