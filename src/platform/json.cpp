/*
 * Parses JSON text without exceptions, reads typed members strictly, and writes JSON bytes either
 * from a parsed tree (dump_json) or streamed piece by piece (JsonLineWriter). Both writers send
 * strings through append_json_string, which validates UTF-8 with decode_utf8, and reals through
 * format_real, so strings and reals follow the same rules in both. dump_value recurses over the
 * tree and handles indentation and key order. JsonLineWriter keeps only a stack of per-container
 * flags plus an after-key flag, and leaves the nesting to its caller.
 */
#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace platform {

// With allow_exceptions false, the parser returns a discarded value on malformed text instead of
// throwing, and that value is mapped to std::nullopt. The null callback keeps every parsed
// element.
std::optional<Json> parse_json(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Same as parse_json, but into ordered_json, which keeps object members in input order.
std::optional<OrderedJson> parse_ordered_json(std::string_view text) {
  OrderedJson j = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool is_int(const Json& v) { return v.is_number_integer(); }

std::optional<int64_t> get_int(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // A value stored as unsigned above INT64_MAX, such as 9223372036854775808, gives std::nullopt
  // instead of wrapping to a negative number.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // A real fails both checks and gives std::nullopt, so 1.0 is not read as the integer 1.
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// is_number also accepts integers, so 3 reads as 3.0, and a large integer becomes the nearest
// double.
std::optional<double> get_number(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Special values are spelled "NaN", "Infinity" and "-Infinity", and a zero keeps its sign as "0.0"
// or "-0.0".
std::string format_real(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]x.
  char buf[64];
  // to_chars with a format but no precision gives the shortest digits that round-trip, e.g. 1.5 as
  // "1.5e+00" and 1e16 as "1e+16". The sign, mantissa digits and exponent are then split apart so
  // the layout below can be chosen.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // For 1.5, digits is "15" and exp10 is 0, so decpt is 1 and the point goes after the first
  // digit.
  int decpt = exp10 + 1;  // value = 0.digits * 10^decpt
  std::string out;
  // The exponent form is used below 1e-4 and from 1e16 up. 1e-5 has decpt -4 and prints "1e-05";
  // 1e16 has decpt 17 and prints "1e+16". The exponent always has a sign and at least two digits.
  if (decpt <= -4 || decpt > 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    int x = decpt - 1;
    std::snprintf(eb, sizeof eb, "e%c%02d", x < 0 ? '-' : '+', x < 0 ? -x : x);
    out += eb;
  } else if (decpt <= 0) {
    // Below 1, zeros fill the gap: 0.00012 has digits "12" and decpt -3, giving "0." + "000" +
    // "12".
    out = "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
  } else if (static_cast<size_t>(decpt) >= digits.size()) {
    // Whole values get trailing zeros and ".0": 1e15 has digits "1" and decpt 16, giving "1",
    // fifteen zeros and ".0".
    out = digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
  } else {
    // Otherwise the point splits the digits: 123.45 has decpt 3, giving "123" + "." + "45".
    out = digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
  }
  return negative ? "-" + out : out;
}

namespace {

void append_u(std::string& out, unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "\\u%04x", v);
  out += b;
}

// Decodes one UTF-8 sequence at i; throws on malformed input.
uint32_t decode_utf8(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  uint32_t cp;
  size_t len;
  if (c < 0x80) { cp = c; len = 1; }
  else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
  else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
  else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
  else throw std::invalid_argument("invalid UTF-8");
  // A sequence cut off by the end of the text is rejected before any continuation byte is read.
  if (i + len > s.size()) throw std::invalid_argument("invalid UTF-8");
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) throw std::invalid_argument("invalid UTF-8");
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest code point each length may encode, indexed by len. A smaller result is an
  // overlong form and is rejected (C0 80 decodes to 0, below 0x80), as are code points past
  // U+10FFFF and UTF-16 surrogates.
  static constexpr uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    throw std::invalid_argument("invalid UTF-8");
  i += len;
  return cp;
}

}  // namespace

// Each step handles one of three cases: a run of printable ASCII copied at once, one ASCII
// character that needs escaping, or one multi-byte UTF-8 character, which is decoded and
// validated. Every step advances i, so the loop ends.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // A run of characters written as they are goes out in one piece.
    size_t run = i;
    while (run < text.size()) {
      auto r = static_cast<unsigned char>(text[run]);
      // A run stops at control characters, DEL, quote, backslash and any non-ASCII byte, which all
      // need the handling below.
      if (r < 0x20 || r >= 0x7F || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (ensure_ascii && c == 0x7F)) append_u(out, c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    size_t start = i;
    uint32_t cp = decode_utf8(text, i);
    // Without ensure_ascii the original bytes are copied, but only after decode_utf8 has accepted
    // them, so malformed text throws either way.
    if (!ensure_ascii) {
      out.append(text.substr(start, i - start));
    } else if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      append_u(out, 0xD800 + (v >> 10));
      append_u(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u(out, cp);
    }
  }
  out += '"';
}

namespace {

// Serves both Json and OrderedJson. level is the nesting depth and is used only for indentation,
// when indent is at least 0.
template <typename J>
void dump_value(std::string& out, const J& v, const DumpOptions& o, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<size_t>(o.indent * lvl), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return;
    case nlohmann::json::value_t::number_float: out += format_real(v.template get<double>()); return;
    case nlohmann::json::value_t::string:
      append_json_string(out, v.template get_ref<const std::string&>(), o.ensure_ascii);
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        // The separator comes before the newline, and an empty container stays "[]" or "{}" with
        // no newline inside. With indent 2 and separator ",", [1,2] at depth 0 becomes "[\n  1,\n
        // 2\n]".
        if (!first) out += o.item_separator;
        first = false;
        if (o.indent >= 0) newline(level + 1);
        dump_value(out, e, o, level + 1);
      }
      if (o.indent >= 0) newline(level);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out += '{';
      // Iterators are collected so the keys can be reordered without copying the member values.
      std::vector<typename J::const_iterator> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
      // Keys compare byte by byte with std::string's operator<. stable_sort otherwise keeps the
      // iteration order.
      if (o.sort_keys)
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return a.key() < b.key(); });
      bool first = true;
      for (const auto& it : items) {
        if (!first) out += o.item_separator;
        first = false;
        if (o.indent >= 0) newline(level + 1);
        append_json_string(out, it.key(), o.ensure_ascii);
        out += o.key_separator;
        dump_value(out, it.value(), o, level + 1);
      }
      if (o.indent >= 0) newline(level);
      out += '}';
      return;
    }
    // Binary and discarded values have no JSON text, so they throw.
    default:
      throw std::invalid_argument("value cannot be written as JSON");
  }
}

}  // namespace

std::string dump_json(const Json& value, const DumpOptions& options) {
  std::string out;
  dump_value(out, value, options, 0);
  return out;
}

std::string dump_json(const OrderedJson& value, const DumpOptions& options) {
  std::string out;
  dump_value(out, value, options, 0);
  return out;
}

// Every item except the first in its container is preceded by ", ". A value written just after
// key() needs nothing, because the key already ended with ": ".
void JsonLineWriter::before_item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level no container is open, so consecutive top-level values are written with nothing
  // between them.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ", ";
    first_.back() = false;
  }
}

JsonLineWriter& JsonLineWriter::begin_object() {
  before_item();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

// Closing writes no separator and pops this container's flag, so the parent's next item gets its
// ", ".
JsonLineWriter& JsonLineWriter::end_object() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonLineWriter& JsonLineWriter::begin_array() {
  before_item();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonLineWriter& JsonLineWriter::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

// The key is written without escaping non-ASCII, and after_key_ makes the next call place its
// value directly after ": ".
JsonLineWriter& JsonLineWriter::key(std::string_view k) {
  before_item();
  append_json_string(out_, k, false);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

JsonLineWriter& JsonLineWriter::string(std::string_view v) {
  before_item();
  append_json_string(out_, v, false);
  return *this;
}

// to_chars writes no plus sign or leading zeros; the 24-byte buffer holds the 20 characters of
// INT64_MIN.
JsonLineWriter& JsonLineWriter::integer(int64_t v) {
  before_item();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonLineWriter& JsonLineWriter::real(double v) {
  before_item();
  out_ += format_real(v);
  return *this;
}

JsonLineWriter& JsonLineWriter::boolean(bool v) {
  before_item();
  out_ += v ? "true" : "false";
  return *this;
}

JsonLineWriter& JsonLineWriter::null() {
  before_item();
  out_ += "null";
  return *this;
}

JsonLineWriter& JsonLineWriter::raw(std::string_view value) {
  before_item();
  out_ += value;
  return *this;
}

// A member counts as one item of the enclosing object: it gets a separator but does not set
// after_key_, so it must already hold both key and value.
JsonLineWriter& JsonLineWriter::raw_member(std::string_view member) {
  before_item();
  out_ += member;
  return *this;
}

}  // namespace platform
