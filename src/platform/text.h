// Text helpers over RE2 and ICU: whole-text regular-expression matching (linear time, safe on
// hostile input), Unicode NFC, lower-casing, trimming and code-point counting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace platform {

// A compiled pattern that must match the whole text. Thread-safe once built.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  bool full_match(std::string_view text) const;
  const re2::RE2& re() const { return *re_; }

 private:
  re2::RE2* re_;
};

// Whole-text match of a pattern given as text; compiles on every call, for rare use.
bool full_match(std::string_view text, std::string_view pattern);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view text);
// NFC form of UTF-8 text; std::nullopt when the text is not well-formed UTF-8.
std::optional<std::string> nfc(std::string_view text);
// Full Unicode lower case (ICU, root locale). Invalid UTF-8 is lowered byte for byte in ASCII.
std::string to_lower(std::string_view text);
std::string ascii_lower(std::string_view text);
// Number of code points in well-formed UTF-8 text.
size_t code_points(std::string_view text);
// Trims Unicode-ish white space the way Python's str.strip() does for ASCII and common spaces.
std::string trim(std::string_view text);
bool is_blank(std::string_view text);
// Decimal with a comma between thousands: 1234567 -> "1,234,567".
std::string with_thousands(long long n);

}  // namespace platform
