/*
 * Reads, writes and generates lawyer keys, and builds the text signed in a lookup reply.
 * read_lawyer_key trims the key and splits it at its first two dots. It checks the prefix and the
 * firm id, then normalises the secret before testing its length and alphabet. format_lawyer_key
 * writes the dashed form, which read_lawyer_key accepts back for a well-formed firm id and secret.
 * No function keeps state.
 */
#include "protocol/enrolment.h"

#include "platform/crypto.h"
#include "platform/text.h"

namespace protocol {

namespace {

// The six ASCII white-space characters; no locale is consulted.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// ASCII-only upper-casing; other bytes pass through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::optional<ParsedLawyerKey> read_lawyer_key(std::string_view text) {
  std::string key = platform::trim(text);
  size_t first = key.find('.');
  if (first == std::string::npos) return std::nullopt;
  // Only the first two dots split the key; a third dot lands in the secret, where "." is outside
  // the alphabet, so the key is refused.
  size_t second = key.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  // The prefix is trimmed and upper-cased, so " hk1 " passes, but the firm id is not trimmed, so a
  // space beside it fails the pattern.
  if (upper(platform::trim(std::string_view(key).substr(0, first))) != LAWYER_KEY_PREFIX)
    return std::nullopt;
  std::string firm_id = key.substr(first + 1, second - first - 1);
  static const platform::Pattern firm_re(FIRM_ID_PATTERN);
  if (!firm_re.full_match(firm_id)) return std::nullopt;
  std::string secret;
  // Example: "0o-Il" gives "0011"; a typed "u" becomes "U", which the alphabet lacks, so the
  // length-and-alphabet test below refuses the key.
  for (char c : std::string_view(key).substr(second + 1)) {
    if (is_space(c) || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    secret += c;
  }
  if (secret.size() != KEY_SECRET_LENGTH ||
      secret.find_first_not_of(KEY_SECRET_ALPHABET) != std::string::npos)
    return std::nullopt;
  return ParsedLawyerKey{firm_id, secret};
}

std::string format_lawyer_key(std::string_view firm_id, std::string_view secret) {
  std::string out = std::string(LAWYER_KEY_PREFIX) + "." + std::string(firm_id) + ".";
  for (size_t i = 0; i < secret.size(); ++i) {
    // A dash before characters 4, 8, 12 and so on, so 24 characters give six groups of four with
    // no trailing dash.
    if (i > 0 && i % 4 == 0) out += '-';
    out += secret[i];
  }
  return out;
}

std::string new_key_secret() {
  // 32 symbols: the low five bits of each random byte pick one without bias.
  std::string bytes = platform::random_bytes(KEY_SECRET_LENGTH);
  std::string out;
  for (unsigned char b : bytes) out += KEY_SECRET_ALPHABET[b & 31u];
  return out;
}

std::string lookup_signed_text(std::string_view firm_id, std::string_view enrol_url,
                               int64_t issued_at) {
  // Signer and checker must build the same bytes: four fields in this order, with no trailing line
  // feed.
  return std::string(LOOKUP_SCHEME) + "\n" + std::string(firm_id) + "\n" +
         std::string(enrol_url) + "\n" + std::to_string(issued_at);
}

}  // namespace protocol
