/*
 * Checks that base64 and base64url survive a round trip and that decoding accepts only canonical
 * text. Then checks the text helpers: normalisation, lowercasing, trimming, code-point counting,
 * whole-string regex matching and thousands grouping.
 */
#include <gtest/gtest.h>

#include "platform/base64.h"
#include "platform/text.h"

namespace platform {
namespace {

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  // The inputs cover every length mod 3 and a string with a zero byte, which must survive intact.
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00", 3)}) {
    EXPECT_EQ(b64decode(b64encode(s)), s);
    EXPECT_EQ(b64url_decode(b64url_encode(s)), s);
  }
  EXPECT_EQ(b64encode("foob"), "Zm9vYg==");
  EXPECT_EQ(b64url_encode("\xfb\xff"), "-_8");
  // Refused: short or misplaced padding, nonzero unused bits, a newline, a lone character, and
  // url-alphabet characters.
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm9v\n", "Zm9=vYg=", "Z", "Zm-_", "===="})
    EXPECT_FALSE(b64decode(bad)) << bad;
  // The url form refuses padding and the standard alphabet. It also refuses "Zm9vYh" and "-_9",
  // whose unused low bits are nonzero.
  for (const char* bad : {"Zm9vYg==", "Zm9vYh", "-_9", "ab+/", "a"}) EXPECT_FALSE(b64url_decode(bad)) << bad;
}

TEST(Text, NfcLowerTrimAndCounts) {
  EXPECT_EQ(nfc("e\xcc\x81"), "\xc3\xa9");
  EXPECT_FALSE(nfc("\xc3"));
  EXPECT_EQ(to_lower("\xc3\x89T\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(trim(" \t\xc2\xa0x y\n"), "x y");
  EXPECT_TRUE(is_blank(" \t"));
  EXPECT_EQ(code_points("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_TRUE(full_match("abc", "[a-c]+"));
  EXPECT_FALSE(full_match("abcd", "[a-c]+"));
  EXPECT_EQ(with_thousands(0), "0");
  EXPECT_EQ(with_thousands(1234), "1,234");
  EXPECT_EQ(with_thousands(1234567), "1,234,567");
  EXPECT_EQ(with_thousands(-1000), "-1,000");
}

}  // namespace
}  // namespace platform
