/*
 * Parses invite links into a lawyer key and an e-mail address, and splits URLs for other callers
 * such as the sign-in link check. split_url breaks a URL into scheme, authority, path, query and
 * fragment without percent-decoding. parse_form turns the query into decoded name/value pairs.
 * parse applies the invite rules on top of both, and find_link picks a link out of the program's
 * arguments. A rejected input answers std::nullopt rather than throwing.
 */
#include "maroven/invite_link.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "platform/text.h"

namespace maroven {
namespace {

// The e-mail rule shared with the settings file and enrolment.
constexpr const char* EMAIL_PATTERN = "[^@\\s]+@[^@\\s]+\\.[^@\\s]+";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives the value of one hex digit in either case, or -1, which form_decode treats as "not an
// escape".
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A scheme is a letter followed by letters, digits, "+", "-" or "."; "1http" fails, so split_url
// leaves that text unsplit.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Checks the bracket rule of an authority: an IP literal "[...]" may only stand where the host
// starts (after any user information) and must be closed, followed by nothing or ":" port.
bool valid_authority(std::string_view a) {
  // rfind makes the last "@" the separator, so in "a@b@host" the user part is "a@b".
  size_t at = a.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? a : a.substr(at + 1);
  std::string_view userinfo = at == std::string_view::npos ? std::string_view{} : a.substr(0, at);
  if (userinfo.find_first_of("[]") != std::string_view::npos) return false;
  if (!host_port.empty() && host_port[0] == '[') {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    // Example: "[::1]:8443" gives inside "::1" and after ":8443". "[::1]x" and "[]" both fail.
    std::string_view inside = host_port.substr(1, close - 1);
    if (inside.empty() || inside.find('[') != std::string_view::npos) return false;
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    return after.find_first_of("[]") == std::string_view::npos;
  }
  return host_port.find_first_of("[]") == std::string_view::npos;
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal ill-formed subpart).
std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto len = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

// "+" becomes a space and "%XX" becomes a byte; a "%" without two hex digits after it stays as it
// is ("%41" gives "A", "%4" stays "%4"). The decoded bytes may not be UTF-8, hence the repair at
// the end.
std::string form_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
               hex_value(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return repair_utf8(bytes);
}

// Only C0 controls and DEL count; every byte of a multibyte UTF-8 sequence is 128 or above, so
// those bytes pass.
bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127) return true;
  return false;
}

}  // namespace

// A scheme is taken only when a colon comes before any "/", "?" or "#" and the text before it is a
// valid scheme; otherwise the scheme stays empty. The fragment is cut before the query, so a "?"
// after "#" belongs to the fragment.
std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  size_t colon = rest.find(':');
  size_t first_delim = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && colon < first_delim &&
      valid_scheme(rest.substr(0, colon))) {
    parts.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!valid_authority(authority)) return std::nullopt;
    parts.authority = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  parts.path = std::string(rest);
  return parts;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The loop uses <= so an empty query, or one ending in "&", still looks at its last empty piece.
  // Pieces without "=" or with an empty value are dropped. Example: "k=1&e=&x" gives only
  // ("k","1").
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view pair =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size())
      out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::optional<Invite> parse(std::string_view url) {
  // Code points are counted on the raw input, before any cleaning.
  if (platform::code_points(url) > MAX_LINK_CHARS) return std::nullopt;

  // Leading control characters and spaces go, and so do tabs and line breaks anywhere: a link
  // pasted from a wrapped e-mail arrives with them.
  size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 32) ++start;
  // Tabs, CR and LF are dropped everywhere, while other leading bytes up to space are only skipped
  // at the start.
  std::string cleaned;
  cleaned.reserve(url.size() - start);
  for (char c : url.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') cleaned += c;

  auto parts = split_url(cleaned);
  if (!parts) return std::nullopt;
  // The scheme is compared in lower case with SCHEME. The authority must be "enrol" in any case,
  // and the path must be empty or "/".
  if (platform::ascii_lower(parts->scheme) != SCHEME) return std::nullopt;
  if (!parts->authority || platform::ascii_lower(*parts->authority) != "enrol") return std::nullopt;
  if (!parts->path.empty() && parts->path != "/") return std::nullopt;
  // A "#" with nothing after it is allowed; any fragment text refuses the link.
  if (parts->fragment && !parts->fragment->empty()) return std::nullopt;

  std::optional<std::string> key, email;
  int others = 0;
  // An unknown name or a repeated k or e refuses the whole link, even when both k and e are
  // present. A pair dropped for an empty value counts as absent, so "k=" leaves the key missing.
  for (auto& [name, value] : parse_form(parts->query.value_or(""))) {
    std::optional<std::string>* slot = name == "k" ? &key : name == "e" ? &email : nullptr;
    if (!slot || *slot) {
      ++others;  // an unknown name, or a name given twice
      continue;
    }
    *slot = std::move(value);
  }
  if (others || !key || !email) return std::nullopt;

  // Values are trimmed after decoding. A control character left in either value, such as a decoded
  // "%0A", refuses the link.
  std::string k = platform::trim(*key);
  std::string e = platform::trim(*email);
  if (has_control(k) || has_control(e)) return std::nullopt;

  static const platform::Pattern key_re(INVITE_KEY_RE);
  static const platform::Pattern email_re(EMAIL_PATTERN);
  if (!key_re.full_match(k)) return std::nullopt;
  // The e-mail length is counted in code points. Only the e-mail is lowered; the key keeps its
  // case.
  if (platform::code_points(e) > MAX_INVITE_EMAIL_CHARS || !email_re.full_match(e))
    return std::nullopt;
  return Invite{k, platform::to_lower(e)};
}

// The search starts at 1 to skip the program name. The prefix match ignores case, and the first
// matching argument is returned unchanged.
std::optional<std::string> find_link(const std::vector<std::string>& argv) {
  static constexpr std::string_view PREFIX = "maroven:";
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i].size() >= PREFIX.size() &&
        platform::ascii_lower(std::string_view(argv[i]).substr(0, PREFIX.size())) == PREFIX)
      return argv[i];
  return std::nullopt;
}

}  // namespace maroven
