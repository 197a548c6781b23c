/*
 * Applies the shared rules for folder labels, file names and relative paths.
 * normalize_relative_path turns backslashes into slashes, normalises to NFC and refuses absolute
 * or drive-prefixed forms. It then defers to path_within_limits. For a path already in that form,
 * upload_refusal decides whether a dot-led component, a "~$" prefix, a skipped name or the
 * extension keeps it from upload. Lower-casing takes the ASCII route unless a byte is non-ASCII.
 */
#include "protocol/folder_rules.h"

#include "platform/text.h"

namespace protocol {

namespace {

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string_view last_component(std::string_view path) {
  // "a/b.txt" gives "b.txt"; a path without a slash is its own last component.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Full Unicode lower-casing only when it can matter (ICU is the slow path).
std::string lower(std::string_view text) {
  // Any byte of 0x80 or above means the text holds a non-ASCII character.
  for (unsigned char c : text)
    if (c >= 0x80) return platform::to_lower(text);
  return platform::ascii_lower(text);
}

}  // namespace

const std::set<std::string>& allowed_extensions() {
  // A function-local static is initialised once, and C++11 makes that initialisation thread-safe,
  // so every caller shares this set.
  static const std::set<std::string> exts = {
      ".docx", ".doc", ".pdf", ".txt", ".rtf",  ".md",  ".odt", ".xlsx", ".xls", ".csv",
      ".pptx", ".msg", ".eml", ".htm", ".html", ".png", ".jpg", ".jpeg", ".tif", ".tiff"};
  return exts;
}

bool valid_root(std::string_view label) {
  // The size counts bytes, which equals characters here because every accepted character is ASCII.
  if (label.empty() || label.size() > 64 || label == "..") return false;
  if (!ascii_alnum(label[0])) return false;
  for (char c : label.substr(1))
    if (!ascii_alnum(c) && c != ' ' && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  // "report." and "report" give ""; "notes.TXT" gives ".txt"; "a.tar.gz" gives ".gz"; ".docx"
  // alone gives ".docx" because its dot is at index 0.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  return lower(name.substr(dot));
}

bool is_skip_name(std::string_view name) {
  bool ascii = true;
  // A non-ASCII name skips the length shortcut because Unicode lower-casing can change the byte
  // length; the Kelvin sign, three bytes, lowers to ASCII "k".
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  // An ASCII name can only match at the skipped names' own lengths.
  if (ascii && name.size() != SKIP_NAMES[0].size() && name.size() != SKIP_NAMES[1].size())
    return false;
  std::string lowered = lower(name);
  for (auto skip : SKIP_NAMES)
    if (lowered == skip) return true;
  return false;
}

bool path_within_limits(std::string_view p) {
  // Empty or malformed UTF-8 is refused before code points are counted.
  if (p.empty() || !platform::valid_utf8(p)) return false;
  if (platform::code_points(p) > MAX_PATH_CHARS) return false;
  // UTF-8 lead and continuation bytes are all 0x80 or above, so this rejects only ASCII control
  // bytes.
  for (unsigned char c : p)
    if (c < 32 || c == 127) return false;
  size_t depth = 0;
  size_t start = 0;
  // Walks components between slashes: "a/b/c" gives a, b and c at depth 3. "a//b" and "a/" each
  // yield an empty component and are refused.
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view part =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (++depth > MAX_DEPTH) return false;
    if (part.empty() || part == "." || part == "..") return false;
    if (platform::code_points(part) > MAX_COMPONENT_CHARS) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::optional<std::string> normalize_relative_path(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  // A text the normaliser cannot handle is refused.
  auto norm = platform::nfc(slashed);
  if (!norm) return std::nullopt;
  const std::string& p = *norm;
  // These tests run after backslashes are replaced, so "\\server\x" becomes "//server/x" and is
  // refused as absolute.
  if (!p.empty() && p[0] == '/') return std::nullopt;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return std::nullopt;
  if (!path_within_limits(p)) return std::nullopt;
  // The caller receives the NFC text, not the text as received.
  return norm;
}

std::optional<std::string> upload_refusal(std::string_view nfc_path,
                                          const std::set<std::string>& extensions) {
  size_t start = 0;
  // Visits the first character of each component, so both ".git/x" and "a/.hidden" are skipped.
  // The index test guards a start that has reached the end after a trailing slash.
  while (start <= nfc_path.size()) {
    size_t slash = nfc_path.find('/', start);
    if (start < nfc_path.size() && nfc_path[start] == '.') return "skipped";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view name = last_component(nfc_path);
  // A name such as "~$report.docx" is skipped even though its extension is allowed.
  if (name.substr(0, 2) == "~$" || is_skip_name(name)) return "skipped";
  // A name without an extension looks up "", which matches only if the given set holds an empty
  // string.
  if (!extensions.count(extension_of(name))) return "unsupported_type";
  return std::nullopt;
}

}  // namespace protocol
