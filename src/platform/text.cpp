/*
 * Wraps RE2 for whole-text regular-expression matching and ICU for UTF-8 checking, NFC and
 * lower-casing, alongside byte-level helpers for trimming, counting code points and grouping
 * digits. Pattern owns one compiled RE2, and the free full_match builds a throwaway Pattern on
 * each call. nfc and to_lower run valid_utf8 first, so ICU only receives well-formed input. trim
 * decodes with the same U8_NEXT macro and treats a bad sequence as non-space.
 */
#include "platform/text.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <stdexcept>

namespace platform {

Pattern::Pattern(std::string_view pattern) {
  RE2::Options opts;
  // With logging off, a bad pattern is reported only through the exception below.
  opts.set_log_errors(false);
  re_ = new re2::RE2(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re_->ok()) {
    // Freed by hand, because the destructor does not run when a constructor throws.
    delete re_;
    throw std::invalid_argument("bad pattern");
  }
}

Pattern::~Pattern() { delete re_; }

bool Pattern::full_match(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool full_match(std::string_view text, std::string_view pattern) {
  return Pattern(pattern).full_match(text);
}

bool valid_utf8(std::string_view text) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  // ICU's macros index with int32_t, so text too long for that range is rejected.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
  while (i < len) {
    UChar32 c;
    // U8_NEXT advances i past the sequence and sets c negative for an ill-formed one, such as a
    // truncated or overlong sequence or a surrogate.
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> nfc(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return std::nullopt;
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // Text that is already NFC is returned unchanged. err is reset because the check may have set
  // it.
  if (n->isNormalized(in, err) && U_SUCCESS(err)) return std::string(text);
  err = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(in, err);
  if (U_FAILURE(err)) return std::nullopt;
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string to_lower(std::string_view text) {
  if (!valid_utf8(text)) return ascii_lower(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // The root locale applies no language-specific rules.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

size_t code_points(std::string_view text) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx); for example, "é" (C3 A9) counts
  // as 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

namespace {
// Decodes one code point at i (advancing i), or returns -1 for a bad sequence.
int32_t next_cp(std::string_view t, size_t& i) {
  UChar32 c;
  int32_t idx = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), idx, static_cast<int32_t>(t.size()), c);
  i = static_cast<size_t>(idx);
  return c;
}
bool is_space_cp(int32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t j = start;
    int32_t c = next_cp(text, j);
    if (c < 0 || !is_space_cp(c)) break;
    start = j;
  }
  size_t end = start;
  size_t last_non_space = start;
  while (end < text.size()) {
    size_t j = end;
    int32_t c = next_cp(text, j);
    // An invalid sequence counts as non-space, so it is kept. For example, "  a b \t" gives start
    // = 2 and last_non_space = 5, so the result is "a b". All-space input leaves both at the end
    // and gives "".
    if (c < 0 || !is_space_cp(c)) last_non_space = j;
    end = j;
  }
  return std::string(text.substr(start, last_non_space - start));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string with_thousands(long long n) {
  // The magnitude is taken in unsigned arithmetic, so LLONG_MIN does not overflow.
  unsigned long long m = n < 0 ? 0ULL - static_cast<unsigned long long>(n)
                               : static_cast<unsigned long long>(n);
  std::string digits = std::to_string(m);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the number of digits left is a multiple of 3. For "1234567"
    // that happens at i = 1 (6 left) and i = 4 (3 left), giving "1,234,567".
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace platform
