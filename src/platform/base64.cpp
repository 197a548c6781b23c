/*
 * Encodes and strictly decodes base64 with two alphabets: the standard one, padded with "=", and
 * the url-safe one, unpadded. Encoding packs each three input bytes into a 24-bit value and writes
 * out four 6-bit indexes. Decoding uses a 256-entry reverse table per alphabet, built once, in
 * which -1 marks bytes outside the alphabet.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr char STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // This is the padded length; the unpadded form is never longer.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three; padding fills the group to four
  // only when `pad` is set.
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Reverse lookup: every byte maps to -1 except the 64 alphabet characters, which map to their
// index.
std::array<int8_t, 256> table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[uint8_t(alphabet[i])] = int8_t(i);
  return t;
}

std::optional<std::string> decode(std::string_view in, const std::array<int8_t, 256>& t,
                                  bool padded) {
  size_t data_len = in.size();
  // At most two trailing '=' are stripped, and only after the length is known to be a multiple of
  // four. An '=' anywhere else maps to -1 and is rejected below; the unpadded decoder never
  // strips, so any '=' fails there.
  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    if (data_len && in[data_len - 1] == '=') --data_len;
    if (data_len && in[data_len - 1] == '=') --data_len;
  }
  // A single leftover character carries only 6 bits, not enough for a byte.
  if (data_len % 4 == 1) return std::nullopt;
  // Room for the whole groups plus the at most two bytes that two or three leftover characters
  // give; the string is cut to the written length at the end.
  std::string out(data_len / 4 * 3 + 2, '\0');
  char* o = out.data();
  size_t i = 0;
  // Whole groups of four characters make three bytes each.
  for (; i + 4 <= data_len; i += 4) {
    const int8_t a = t[uint8_t(in[i])], b = t[uint8_t(in[i + 1])], c = t[uint8_t(in[i + 2])],
                 d = t[uint8_t(in[i + 3])];
    // Table entries are int8_t, so the OR is negative when any one of them is -1.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    *o++ = char(v >> 16);
    *o++ = char((v >> 8) & 0xff);
    *o++ = char(v & 0xff);
  }
  uint32_t acc = 0;
  int bits = 0;
  // Example: three leftover characters give 18 bits, so two bytes come out and 2 bits remain, and
  // those must be zero for the check below.
  for (; i < data_len; ++i) {
    int8_t v = t[uint8_t(in[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = char((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace

std::string b64encode(std::string_view bytes) { return encode(bytes, STD, true); }
std::string b64url_encode(std::string_view bytes) { return encode(bytes, URL, false); }

std::optional<std::string> b64decode(std::string_view text) {
  // Built once, on first use, as a function-local static.
  static const auto t = table(STD);
  return decode(text, t, true);
}

std::optional<std::string> b64url_decode(std::string_view text) {
  static const auto t = table(URL);
  return decode(text, t, false);
}

}  // namespace platform
