// Invite links: the strict parser of `maroven://enrol?k=KEY&e=EMAIL` and the search for a link
// among the program's arguments.
//
// A link only ever fills the sign-up form; it never enrols by itself. Parsing is pure, never
// throws, and is safe from any thread. Links, keys and e-mail addresses are never logged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace maroven {

inline constexpr const char* SCHEME = "maroven";
inline constexpr size_t MAX_LINK_CHARS = 512;
inline constexpr size_t MAX_INVITE_EMAIL_CHARS = 254;
inline constexpr const char* INVITE_KEY_RE =
    "HK1\\.firm_[0-9a-f]{24}\\.[0-9A-Za-z]{4}(-?[0-9A-Za-z]{4}){5}";

struct Invite {
  std::string key;
  std::string email;  // lower case
  bool operator==(const Invite&) const = default;
};

// The key and the lower-cased e-mail of a valid invite link; std::nullopt for anything else,
// including text that is not a URL at all.
std::optional<Invite> parse(std::string_view url);

// The first argument after the program name that begins with "maroven:" in any case. Does not
// validate the link.
std::optional<std::string> find_link(const std::vector<std::string>& argv);

// The generic split of a URI reference (scheme ":" "//" authority path "?" query "#" fragment),
// without any rewriting of its parts. std::nullopt when the authority is malformed (a bracketed
// host that is not closed, or a bracket outside one).
struct UrlParts {
  std::string scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
std::optional<UrlParts> split_url(std::string_view url);

// Form decoding of a query: pairs split at "&", name and value at the first "=", "+" read as a
// space, percent escapes decoded and invalid UTF-8 replaced by U+FFFD. Pairs without "=" and
// pairs with an empty value are dropped.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

}  // namespace maroven
