/*
 * Finds AWS credentials by trying, in order, the environment, a profile file, the container
 * endpoint and the instance metadata service, and caches the result. Each source is a free
 * function that returns std::nullopt when it is not configured or has nothing, and throws
 * AwsCredentialError when it is configured but fails. AwsCredentialChain::get stops at the first
 * source that answers, so a failing container source throws instead of falling through to the
 * metadata service. Secret text held in temporary strings, parsed documents and request headers is
 * wiped as soon as it has been copied into SecretBytes or sent.
 */
#include "platform/aws_credentials.h"

#include <openssl/crypto.h>
#include <time.h>

#include <cstdint>
#include <sstream>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace platform {
namespace {

// Caps on how much of a profile file or a token file is read; larger limits are not needed for
// these small files.
constexpr uint64_t MAX_PROFILE_BYTES = 1u << 20;
constexpr uint64_t MAX_TOKEN_FILE_BYTES = 64u << 10;
constexpr auto REFRESH_MARGIN = std::chrono::minutes(5);

// A variable that is set but blank yields "" rather than `fallback`, so an empty AWS_PROFILE
// selects a section named "".
std::string env_or(const Environ& env, std::string_view name, std::string fallback) {
  auto v = env_value(env, name);
  return v ? trim(*v) : fallback;
}

// scheme://authority/rest split, enough to check where a request goes.
struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, without brackets
  std::string rest;  // path and query, "/" when empty
};

std::optional<UrlParts> split_url(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  p.rest = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = ascii_lower(authority.substr(1, close - 1));
  } else {
    p.host = ascii_lower(authority.substr(0, authority.find(':')));
  }
  if (p.host.empty()) return std::nullopt;
  return p;
}

// Takes the host as split_url returns it, lower case and without brackets; a 127.x.y.z address
// matches only with one to three digits in each of the last three fields.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  return host.rfind("127.", 0) == 0 && full_match(host, "127\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
}

// The credentials object of a container or metadata reply.
AwsCredentials parse_credentials_json(std::string& body) {
  // The reply body is wiped straight after parsing, whatever the outcome, so the caller's buffer
  // never keeps the secret.
  auto doc = parse_json(body);
  wipe(body);
  if (!doc || !doc->is_object()) {
    throw AwsCredentialError("invalid", "The AWS credential service gave an unreadable answer.");
  }
  auto code = get_string(*doc, "Code");
  // A reply without "Code" is accepted; only a "Code" other than "Success" is refused.
  if (code && *code != "Success") {
    throw AwsCredentialError("unavailable", "The AWS credential service refused to give credentials.");
  }
  auto id = get_string(*doc, "AccessKeyId");
  auto secret = get_string(*doc, "SecretAccessKey");
  auto token = get_string(*doc, "Token");
  auto expiration = get_string(*doc, "Expiration");
  if (!id || id->empty() || !secret || secret->empty()) {
    throw AwsCredentialError("invalid", "The AWS credential service gave incomplete credentials.");
  }
  AwsCredentials c{*id, SecretBytes(*secret), std::nullopt, std::nullopt};
  wipe(*secret);
  if (token && !token->empty()) c.session_token = *token;
  // Expiration is optional (no expiry means the chain caches the credentials for good), but one
  // that is present and unreadable is an error rather than being ignored.
  if (expiration) {
    c.expires = parse_iso8601_utc(*expiration);
    if (!c.expires) {
      throw AwsCredentialError("invalid", "The AWS credential service gave an unreadable expiry time.");
    }
  }
  // Wipe what is left of the parsed document's copy of the secret.
  if (doc->contains("SecretAccessKey") && (*doc)["SecretAccessKey"].is_string()) {
    wipe((*doc)["SecretAccessKey"].get_ref<std::string&>());
  }
  return c;
}

// Static keys of one section of an INI-style profile file.
std::optional<AwsCredentials> profile_keys(const fs::path& path, const std::string& section) {
  // A missing or unreadable file and a missing section both give std::nullopt, so the caller moves
  // on to the next file or source.
  std::optional<std::string> text;
  try {
    text = read_file(path, MAX_PROFILE_BYTES);
  } catch (const FileError&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  wipe(*text);
  std::string line, current, id, secret, token;
  bool found = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    wipe(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      current = trim(std::string_view(t).substr(1, t.size() - 2));
      // A section that appears more than once keeps collecting keys, and a later value for the
      // same key replaces an earlier one.
      found = found || current == section;
      continue;
    }
    if (current != section) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Key names are matched case-insensitively; lines without "=", blank lines and "#" or ";"
    // comments are skipped.
    std::string key = ascii_lower(trim(std::string_view(t).substr(0, eq)));
    std::string value = trim(std::string_view(t).substr(eq + 1));
    if (key == "aws_access_key_id") id = value;
    if (key == "aws_secret_access_key") secret = value;
    if (key == "aws_session_token") token = value;
    wipe(value);
    wipe(t);
  }
  // The section must exist and have both an id and a secret; a session token alone does not count.
  if (!found || id.empty() || secret.empty()) {
    wipe(secret);
    return std::nullopt;
  }
  AwsCredentials c{id, SecretBytes(secret), std::nullopt, std::nullopt};
  wipe(secret);
  if (!token.empty()) c.session_token = token;
  return c;
}

// Maps transport failures to "unavailable" and an unusable URL (std::invalid_argument from the
// session) to "invalid", so callers only see AwsCredentialError.
HttpReply send_metadata(HttpSession& session, const HttpRequest& request) {
  try {
    return session.send(request);
  } catch (const HttpError&) {
    throw AwsCredentialError("unavailable", "The AWS credential service could not be reached.");
  } catch (const std::invalid_argument&) {
    throw AwsCredentialError("invalid", "The AWS credential endpoint is not a usable address.");
  }
}

std::string strip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Worked example: "2024-01-02T03:04:05.123Z" passes the fixed fields, the fraction loop stops at n
// = 4, leaving rest "Z". At most nine fraction digits are consumed, so a longer fraction leaves
// digits in rest and is rejected. The fraction is dropped from the result.
std::optional<std::chrono::system_clock::time_point> parse_iso8601_utc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, optional fraction, then "Z" or "+00:00". Fixed-width digit fields
  // cannot overflow.
  if (text.size() < 20) return std::nullopt;
  auto digits = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
      !digits(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, h) ||
      text[13] != ':' || !digits(14, 2, mi) || text[16] != ':' || !digits(17, 2, s)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9' && n < 10) ++n;
    if (n == 1) return std::nullopt;
    rest = rest.substr(n);
  }
  if (rest != "Z" && rest != "z" && rest != "+00:00") return std::nullopt;
  // Only coarse range checks are made here; the day is not checked against the month.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm treats the fields as UTC.
  time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

std::optional<AwsCredentials> aws_credentials_from_env(const Environ& env) {
  auto id = env_value(env, "AWS_ACCESS_KEY_ID");
  auto secret = env_value(env, "AWS_SECRET_ACCESS_KEY");
  // Both the id and the secret must be set; the session token is optional.
  if (!id || !secret) return std::nullopt;
  AwsCredentials c{trim(*id), SecretBytes(trim(*secret)), std::nullopt, std::nullopt};
  wipe(*secret);
  if (auto token = env_value(env, "AWS_SESSION_TOKEN")) c.session_token = trim(*token);
  return c;
}

std::optional<AwsCredentials> aws_credentials_from_profile(const Environ& env) {
  // AWS_PROFILE wins over AWS_DEFAULT_PROFILE, which wins over "default".
  std::string profile = env_or(env, "AWS_PROFILE", env_or(env, "AWS_DEFAULT_PROFILE", "default"));
  fs::path credentials_file = expand_user(env_or(env, "AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials"), env);
  if (auto c = profile_keys(credentials_file, profile)) return c;
  fs::path config_file = expand_user(env_or(env, "AWS_CONFIG_FILE", "~/.aws/config"), env);
  // In the config file, named profiles live in sections "[profile x]" while the default one stays
  // "[default]".
  return profile_keys(config_file, profile == "default" ? profile : "profile " + profile);
}

std::optional<AwsCredentials> aws_credentials_from_container(
    const Environ& env, HttpSession& session, const AwsMetadataEndpoints& endpoints) {
  std::string url;
  // The relative URI takes precedence over the full URI when both are set.
  if (auto relative = env_value(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    std::string rel = trim(*relative);
    if (rel.empty() || rel[0] != '/') {
      throw AwsCredentialError("invalid", "The container credential path is not a path.");
    }
    url = strip_slash(endpoints.container_host) + rel;
  } else if (auto full = env_value(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    url = trim(*full);
    auto parts = split_url(url);
    // https is accepted for any host; plain http only for loopback or the fixed container
    // credential addresses listed here.
    bool allowed = parts && (parts->scheme == "https" ||
                             (parts->scheme == "http" &&
                              (is_loopback_host(parts->host) || parts->host == "169.254.170.2" ||
                               parts->host == "169.254.170.23" || parts->host == "fd00:ec2::23")));
    if (!allowed) {
      throw AwsCredentialError("invalid",
                               "The container credential address must use https, or http to "
                               "this machine or the container credential service.");
    }
  } else {
    return std::nullopt;
  }
  HttpRequest request{"GET", url, {}, ""};
  std::string token;
  // The token file takes precedence over the token variable; a configured file that cannot be read
  // throws rather than sending no Authorization.
  if (auto file = env_value(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    std::optional<std::string> text;
    try {
      text = read_file(expand_user(trim(*file), env), MAX_TOKEN_FILE_BYTES);
    } catch (const FileError&) {
    }
    if (!text) {
      throw AwsCredentialError("unavailable", "The container credential token file could not be read.");
    }
    token = trim(*text);
    wipe(*text);
  } else if (auto value = env_value(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    token = trim(*value);
  }
  if (!token.empty()) request.headers.push_back({"Authorization", token});
  wipe(token);
  HttpReply reply = send_metadata(session, request);
  // Header values are wiped after sending because the Authorization token was copied into them.
  for (auto& h : request.headers) wipe(h.value);
  if (reply.status != 200) {
    wipe(reply.body);
    throw AwsCredentialError("unavailable", "The container credential service refused to give credentials.");
  }
  return parse_credentials_json(reply.body);
}

std::optional<AwsCredentials> aws_credentials_from_imds(const Environ& env, HttpSession& session,
                                                        const AwsMetadataEndpoints& endpoints) {
  // Only the exact value "true", in any case, disables this source.
  if (ascii_lower(env_or(env, "AWS_EC2_METADATA_DISABLED", "")) == "true") return std::nullopt;
  std::string base = strip_slash(env_or(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoints.imds));
  auto parts = split_url(base);
  // The override address must still be http or https.
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    throw AwsCredentialError("invalid", "The instance metadata address is not a usable address.");
  }
  // No metadata service at all (not on an instance) means "no credentials here".
  HttpReply token_reply;
  try {
    // The session token is requested with PUT before any metadata read, as the metadata service's
    // version 2 protocol needs; the header value is the token's lifetime in seconds.
    token_reply = session.send({"PUT",
                                base + "/latest/api/token",
                                {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                                ""});
  } catch (const HttpError&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    throw AwsCredentialError("invalid", "The instance metadata address is not a usable address.");
  }
  // Once a metadata service has answered, a refusal or an empty token is an error, not "no
  // credentials".
  if (token_reply.status != 200 || token_reply.body.empty()) {
    throw AwsCredentialError("unavailable", "The instance metadata service refused a session.");
  }
  std::string token = trim(token_reply.body);
  wipe(token_reply.body);
  HttpReply role_reply = send_metadata(
      session, {"GET", base + "/latest/meta-data/iam/security-credentials/",
                {{"X-aws-ec2-metadata-token", token}}, ""});
  if (role_reply.status == 404) {
    wipe(token);
    return std::nullopt;  // an instance without a role
  }
  // The role list is read only up to its first line, and the role name must match a restricted
  // character set before it is appended to a URL path.
  std::string role = trim(role_reply.body.substr(0, role_reply.body.find('\n')));
  if (role_reply.status != 200 || !full_match(role, "[A-Za-z0-9+=,.@_-]{1,128}")) {
    wipe(token);
    throw AwsCredentialError("invalid", "The instance metadata service named no usable role.");
  }
  HttpReply reply = send_metadata(
      session, {"GET", base + "/latest/meta-data/iam/security-credentials/" + role,
                {{"X-aws-ec2-metadata-token", token}}, ""});
  wipe(token);
  if (reply.status != 200) {
    wipe(reply.body);
    throw AwsCredentialError("unavailable", "The instance metadata service refused to give credentials.");
  }
  return parse_credentials_json(reply.body);
}

// With no clock given, the wall clock is used; tests can inject one to drive expiry.
AwsCredentialChain::AwsCredentialChain(Environ env, std::shared_ptr<HttpSession> metadata_session,
                                       AwsMetadataEndpoints endpoints, SystemClock clock)
    : env_(std::move(env)),
      session_(std::move(metadata_session)),
      endpoints_(std::move(endpoints)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

AwsCredentials AwsCredentialChain::get() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = clock_();
  // Cached credentials are reused until five minutes before expiry: expires at 12:00 and now 11:56
  // gives 11:55 > 11:56, false, so they are fetched again. Credentials without an expiry are
  // reused for good.
  if (cached_ && (!cached_->expires || *cached_->expires - REFRESH_MARGIN > now)) {
    return cached_->copy();
  }
  std::optional<AwsCredentials> found = aws_credentials_from_env(env_);
  if (!found) found = aws_credentials_from_profile(env_);
  if (!found) {
    // The http-allowing metadata session is made lazily, only when neither the environment nor a
    // profile had credentials.
    if (!session_) {
      HttpOptions options;
      options.https_only = false;
      options.connect_timeout_s = 2;
      options.stall_timeout_s = 5;
      options.max_reply_bytes = 64u << 10;
      session_ = std::make_shared<HttpSession>(options);
    }
    found = aws_credentials_from_container(env_, *session_, endpoints_);
    if (!found) found = aws_credentials_from_imds(env_, *session_, endpoints_);
  }
  if (!found) {
    throw AwsCredentialError("not_found",
                             "No AWS credentials were found (environment, profile, container or "
                             "instance role).");
  }
  // Only a successful lookup replaces the cache; a throw leaves the previous entry in place.
  cached_ = std::move(found);
  return cached_->copy();
}

}  // namespace platform
