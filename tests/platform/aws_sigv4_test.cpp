// AWS Signature Version 4 against the published header-signing test suite (tests/platform/data/
// aws-sigv4, one folder per case): the canonical request, the string to sign, the signature and
// the Authorization header must match byte for byte.
#include "platform/aws_sigv4.h"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// MAROVEN_SOURCE_DIR is a compile-time definition, so the suite is read from the source tree
// wherever the test binary runs.
const fs::path SUITE = fs::path(MAROVEN_SOURCE_DIR) / "tests/platform/data/aws-sigv4";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Decodes %XX escapes; a percent sign without two characters after it is copied as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads a case's request.txt: request line, headers (a line starting with white space
// continues the previous header), a blank line, the body.
SigV4Request parse_request(const std::string& text) {
  SigV4Request r;
  size_t eol = text.find('\n');
  std::string line = text.substr(0, eol);
  // The method ends at the first space and the target at the last " HTTP/", so a target containing
  // spaces stays whole.
  size_t sp = line.find(' ');
  size_t http = line.rfind(" HTTP/");
  r.method = line.substr(0, sp);
  std::string target = line.substr(sp + 1, http - sp - 1);
  size_t q = target.find('?');
  r.path = percent_decode(target.substr(0, q));
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    size_t start = 0;
    // Using <= yields one pair per &-separated piece, including an empty one after a trailing &; a
    // piece without = gets an empty value.
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      std::string pair = query.substr(start, amp - start);
      size_t eq = pair.find('=');
      r.query.emplace_back(percent_decode(pair.substr(0, eq)),
                           eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
      start = amp + 1;
    }
  }
  size_t pos = eol + 1;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string h = text.substr(pos, end - pos);
    pos = end + 1;
    // The first empty line ends the headers, and everything after it is the body.
    if (h.empty()) {
      r.body = pos < text.size() ? text.substr(pos) : "";
      break;
    }
    // A continuation line is appended to the previous header after a newline, with its leading
    // white space kept.
    if (h[0] == ' ' || h[0] == '\t') {
      r.headers.back().value += "\n" + h;
    } else {
      size_t colon = h.find(':');
      // The value keeps everything after the first colon, leading spaces included.
      r.headers.push_back({h.substr(0, colon), h.substr(colon + 1)});
    }
  }
  return r;
}

std::chrono::system_clock::time_point parse_time(const std::string& iso) {
  struct tm tm {};
  // The Z is matched literally and timegm reads the fields as UTC, so the local time zone does not
  // affect the result.
  strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string authorization_line(const std::string& signed_request) {
  std::istringstream in(signed_request);
  std::string line;
  while (std::getline(in, line)) {
    // Returns what follows the 14-character "Authorization:" prefix, spaces included, from the
    // expected signed request.
    if (line.rfind("Authorization:", 0) == 0) return line.substr(14);
  }
  return "";
}

TEST(AwsSigV4, EveryHeaderSigningCaseOfThePublishedSuiteMatches) {
  size_t cases = 0;
  for (const auto& dir : fs::directory_iterator(SUITE)) {
    if (!dir.is_directory()) continue;
    SCOPED_TRACE(dir.path().filename().string());
    // context.json holds the credentials, region, service, time and flags of the case; token and
    // omit_session_token may be absent.
    Json ctx = *parse_json(slurp(dir.path() / "context.json"));
    const Json& cred = ctx["credentials"];
    AwsCredentials creds{cred["access_key_id"].get<std::string>(),
                         SecretBytes(cred["secret_access_key"].get<std::string>()),
                         get_string(cred, "token"), std::nullopt};
    SigV4Params params;
    params.region = ctx["region"].get<std::string>();
    params.service = ctx["service"].get<std::string>();
    params.time = parse_time(ctx["timestamp"].get<std::string>());
    params.normalize_path = ctx["normalize"].get<bool>();
    params.sign_body = ctx["sign_body"].get<bool>();
    params.omit_session_token = get_bool(ctx, "omit_session_token").value_or(false);

    SigV4Request request = parse_request(slurp(dir.path() / "request.txt"));
    SigV4Result result = sigv4_sign(request, creds, params);
    EXPECT_EQ(result.signature.canonical_request,
              slurp(dir.path() / "header-canonical-request.txt"));
    EXPECT_EQ(result.signature.string_to_sign, slurp(dir.path() / "header-string-to-sign.txt"));
    EXPECT_EQ(result.signature.signature, slurp(dir.path() / "header-signature.txt"));
    // The Authorization header is the last one sigv4_sign adds.
    EXPECT_EQ(result.added_headers.back().name, "Authorization");
    EXPECT_EQ(result.added_headers.back().value,
              authorization_line(slurp(dir.path() / "header-signed-request.txt")));
    // The token is sent either way; signed only when it is not to be omitted.
    bool has_token = false;
    for (const auto& h : result.added_headers) has_token |= h.name == "X-Amz-Security-Token";
    EXPECT_EQ(has_token, creds.session_token.has_value());
    ++cases;
  }
  // The suite folder holds 38 cases, so a different count means a folder was skipped or one was
  // added.
  EXPECT_EQ(cases, 38u);
}

TEST(AwsSigV4, RequestTargetIsEncodedAsSignedAndAServerCanRecomputeTheSignature) {
  SigV4Request r{"POST", "/a b/./c", {{"x y", "1/2"}, {"a", ""}}, {{"Host", "h.example"}}, "{}"};
  // With normalization the ./ segment is removed; either way spaces become %20, the slash in a
  // query value becomes %2F, and the pairs are sorted by name so a= comes first.
  EXPECT_EQ(request_target(r, true), "/a%20b/c?a=&x%20y=1%2F2");
  EXPECT_EQ(request_target(r, false), "/a%20b/./c?a=&x%20y=1%2F2");

  AwsCredentials creds{"AKID", SecretBytes(std::string("secret")), "tok", std::nullopt};
  SigV4Params params{"eu-west-1", "kms", std::chrono::system_clock::from_time_t(1700000000)};
  SigV4Result result = sigv4_sign(r, creds, params);
  SigV4Request received = r;
  // The receiver sees every added header except Authorization, which is what it recomputes.
  for (const auto& h : result.added_headers) {
    if (h.name != "Authorization") received.headers.push_back(h);
  }
  // The timestamp string is the params time in the signing format, so the recomputed header must
  // match.
  SigV4Signature again = sigv4_compute(received, "AKID", SecretBytes(std::string("secret")),
                                       "eu-west-1", "kms", "20231114T221320Z", true);
  EXPECT_EQ(again.authorization, result.signature.authorization);
  // Another secret or a changed body gives another signature.
  EXPECT_NE(sigv4_compute(received, "AKID", SecretBytes(std::string("secreT")), "eu-west-1",
                          "kms", "20231114T221320Z", true)
                .signature,
            result.signature.signature);
  // One changed byte of the body changes the signature, showing the body is part of what is
  // signed.
  received.body = "{ }";
  EXPECT_NE(sigv4_compute(received, "AKID", SecretBytes(std::string("secret")), "eu-west-1",
                          "kms", "20231114T221320Z", true)
                .signature,
            result.signature.signature);
}

}  // namespace
}  // namespace platform
