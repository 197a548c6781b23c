// What the desktop and a firm server must agree on for sign-up: the lawyer key's form and how a
// typed key is read, and the text the owner console signs in a lookup reply.
//
// A lawyer key is "HK1", the firm id ("firm_" and 24 lower-case hex digits) and a 24-character
// secret of the alphabet below, joined by "."; IT writes the secret in six dashed groups of
// four. Reading forgives white space around the key, a lower-case prefix or secret, dashes and
// white space inside the secret, and "O", "I", "L" typed for "0", "1", "1".
//
// Pure functions, safe from any thread. Nothing here logs, and no error carries the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace protocol {

inline constexpr std::string_view LAWYER_KEY_PREFIX = "HK1";
inline constexpr std::string_view FIRM_ID_PATTERN = "firm_[0-9a-f]{24}";
inline constexpr std::string_view KEY_SECRET_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t KEY_SECRET_LENGTH = 24;
inline constexpr std::string_view LOOKUP_SCHEME = "HEL1";

struct ParsedLawyerKey {
  std::string firm_id;
  std::string secret;  // normalised: KEY_SECRET_LENGTH characters of KEY_SECRET_ALPHABET
};

// The (firm id, normalised secret) of a typed key, or std::nullopt for a malformed one.
std::optional<ParsedLawyerKey> read_lawyer_key(std::string_view text);

// The key in the form IT hands out: "HK1.<firm id>.XXXX-XXXX-XXXX-XXXX-XXXX-XXXX".
std::string format_lawyer_key(std::string_view firm_id, std::string_view secret);

// A new random secret of KEY_SECRET_LENGTH characters.
std::string new_key_secret();

// "HEL1", the firm id, the enrol URL and issued_at in decimal, joined by line feeds.
std::string lookup_signed_text(std::string_view firm_id, std::string_view enrol_url,
                               int64_t issued_at);

}  // namespace protocol
