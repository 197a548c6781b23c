/*
 * Tests the enrol-link reader. parse turns a link into an Invite of key and lower-cased e-mail, or
 * nullopt. split_url cuts a URL into scheme, authority, path, query and fragment without decoding.
 * parse_form decodes a query the way an HTML form does. find_link picks a link out of program
 * arguments. Table-driven cases pin the rules for scheme and authority case, whitespace and
 * control characters, key shape, the allowed parameters, and the limits of 512 characters per link
 * and 254 per e-mail.
 */
#include "maroven/invite_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace maroven {
namespace {

// The firm id is "firm_" plus 24 lower-case hex characters; the 23-character case below is
// refused.
const std::string FIRM = "firm_0123456789abcdef01234567";
// "HK1.", the firm id, then six four-character groups; the cases accept dropped or partly dropped
// hyphens but refuse a doubled hyphen or a seventh group.
const std::string KEY = "HK1." + FIRM + ".ABCD-EFGH-IJKL-MNOP-QRST-UV12";

std::string link(const std::string& query) { return "maroven://enrol?" + query; }
std::string good_query() { return "k=" + KEY + "&e=ana.ruiz%40firm.example"; }

struct Case {
  const char* name;
  std::string url;
  std::optional<Invite> want;
};

// Leading controls and spaces are cut, tabs and line breaks anywhere are removed, and decoded
// values lose surrounding spaces and line ends; a control left inside a value refuses the link, as
// does any parameter besides k and e, or either one twice.
TEST(InviteLinkParse, AcceptsAndRefusesByTheLinkRules) {
  const Invite ana{KEY, "ana.ruiz@firm.example"};
  const std::string no_hyphens = "HK1." + FIRM + ".ABCDEFGHIJKLMNOPQRSTUV12";
  const std::string some_hyphens = "HK1." + FIRM + ".ABCD-EFGHIJKL-MNOPQRST-UV12";
  const std::vector<Case> cases = {
      {"plain", link(good_query()), ana},
      {"capital scheme and authority, mixed-case e-mail",
       "MAROVEN://ENROL?k=" + KEY + "&e=Ana.Ruiz%40Firm.Example", ana},
      {"path slash", "maroven://enrol/?" + good_query(), ana},
      {"parameters in the other order", link("e=ana.ruiz@firm.example&k=" + KEY), ana},
      {"empty fragment marker", link(good_query()) + "#", ana},
      {"leading spaces and controls", std::string("\x01  \x1f") + link(good_query()), ana},
      {"tabs and line breaks anywhere",
       "maro\nven://en\trol?k=" + KEY.substr(0, 10) + "\r\n" + KEY.substr(10) +
           "&e=ana.ruiz%40firm.example",
       ana},
      {"plus as space, trimmed away", link("k=+" + KEY + "+&e=ana.ruiz%40firm.example"), ana},
      {"encoded line feed at the end is trimmed",
       link("k=" + KEY + "&e=ana.ruiz%40firm.example%0A"), ana},
      {"encoded names", link("%6B=" + KEY + "&%65=ana.ruiz%40firm.example"), ana},
      {"pairs without = are dropped", link("x&" + good_query() + "&&"), ana},
      {"key without hyphens", link("k=" + no_hyphens + "&e=a%40b.co"),
       Invite{no_hyphens, "a@b.co"}},
      {"key with some hyphens", link("k=" + some_hyphens + "&e=a%40b.co"),
       Invite{some_hyphens, "a@b.co"}},
      {"non-ASCII e-mail lowered", link("k=" + KEY + "&e=%C3%85SA%40firm.example"),
       Invite{KEY, "\xC3\xA5sa@firm.example"}},
      {"bad UTF-8 becomes U+FFFD", link("k=" + KEY + "&e=%FFx%40firm.example"),
       Invite{KEY, "\xEF\xBF\xBDx@firm.example"}},

      {"lower-case key prefix", link("k=hk1." + FIRM + ".ABCD-EFGH-IJKL-MNOP-QRST-UV12&e=a%40b.co"),
       std::nullopt},
      {"23-digit firm id",
       link("k=HK1.firm_0123456789abcdef0123456.ABCD-EFGH-IJKL-MNOP-QRST-UV12"
            "&e=a%40b.co"),
       std::nullopt},
      {"seven groups", link("k=" + KEY + "-WXYZ&e=a%40b.co"), std::nullopt},
      {"double hyphen", link("k=HK1." + FIRM + ".ABCD--EFGH-IJKL-MNOP-QRST-UV12&e=a%40b.co"),
       std::nullopt},
      {"extra parameter", link(good_query() + "&x=1"), std::nullopt},
      {"repeated k", link(good_query() + "&k=" + KEY), std::nullopt},
      {"empty e", link("k=" + KEY + "&e="), std::nullopt},
      {"missing e", link("k=" + KEY), std::nullopt},
      {"fragment", link(good_query()) + "#top", std::nullopt},
      {"other path", "maroven://enrol/x?" + good_query(), std::nullopt},
      {"port", "maroven://enrol:443?" + good_query(), std::nullopt},
      {"user information", "maroven://ana@enrol?" + good_query(), std::nullopt},
      {"other authority", "maroven://enrol.example?" + good_query(), std::nullopt},
      {"no authority", "maroven:enrol?" + good_query(), std::nullopt},
      {"other scheme", "https://enrol?" + good_query(), std::nullopt},
      {"unclosed bracketed host", "maroven://[enrol?" + good_query(), std::nullopt},
      {"encoded line feed inside a value", link("k=" + KEY + "&e=ana%0A.ruiz%40firm.example"),
       std::nullopt},
      {"encoded NUL in the key", link("k=" + KEY + "%00&e=a%40b.co"), std::nullopt},
      {"DEL in the e-mail", link("k=" + KEY + "&e=a%7F%40b.co"), std::nullopt},
      {"e-mail without a dot after @", link("k=" + KEY + "&e=a%40b"), std::nullopt},
      {"e-mail with two @", link("k=" + KEY + "&e=a%40b%40c.co"), std::nullopt},
      {"e-mail with a space inside", link("k=" + KEY + "&e=a+b%40c.co"), std::nullopt},
      {"not a URL", "hello", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The case name is printed with any mismatch.
  for (const auto& c : cases) EXPECT_EQ(parse(c.url), c.want) << c.name;
}

TEST(InviteLinkParse, BoundsTheLinkAndTheEmailLength) {
  // Links of exactly 512 and of 513 characters.
  const std::string head = link("k=" + KEY + "&e=");
  const std::string tail = "%40firm.example";
  // The e-mail itself must stay within 254 characters, so the padding is spaces ("+") that
  // trimming removes.
  std::string pad(512 - head.size() - tail.size() - 10, '+');
  std::string at512 = head + pad + "abcdefghij" + tail;
  ASSERT_EQ(at512.size(), 512u);
  EXPECT_EQ(parse(at512), (Invite{KEY, "abcdefghij@firm.example"}));
  // One more "+" gives 513 characters and is refused even though the trimmed e-mail is unchanged.
  EXPECT_EQ(parse(head + "+" + pad + "abcdefghij" + tail), std::nullopt);  // 513

  // 241 'a' plus the 13-character domain is 254; one more 'a' makes 255 and is refused.
  std::string email254 = std::string(254 - 13, 'a') + "@firm.example";
  ASSERT_EQ(email254.size(), 254u);
  EXPECT_TRUE(parse(link("k=" + KEY + "&e=" + email254)));
  EXPECT_FALSE(parse(link("k=" + KEY + "&e=a" + email254)));
}

TEST(InviteLinkSplit, SplitsWithoutRewriting) {
  // Case and percent-escapes are kept as written; the fragment comes without its '#'.
  auto p = split_url("MaRoVeN://User@Host:9/a%2Fb/?q=%41#F");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "MaRoVeN");
  EXPECT_EQ(p->authority, "User@Host:9");
  EXPECT_EQ(p->path, "/a%2Fb/");
  EXPECT_EQ(p->query, "q=%41");
  EXPECT_EQ(p->fragment, "F");

  // Brackets hold a host containing colons; an unclosed bracket, a stray closing bracket, or
  // anything but a port after the bracket fails.
  auto bracketed = split_url("x://[::1]:80/p");
  ASSERT_TRUE(bracketed);
  EXPECT_EQ(bracketed->authority, "[::1]:80");
  EXPECT_FALSE(split_url("x://[::1/p"));
  EXPECT_FALSE(split_url("x://::1]/p"));
  EXPECT_FALSE(split_url("x://[::1]x/p"));

  // With no scheme, scheme is empty and authority is absent.
  auto relative = split_url("/just/a/path?q");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->scheme, "");
  EXPECT_FALSE(relative->authority);
}

TEST(InviteLinkForm, DecodesLikeAnHtmlForm) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A pair without '=' and a pair with an empty value are dropped, an empty name is kept, only the
  // first '=' splits, and a bad escape stays literal.
  EXPECT_EQ(parse_form("a=1&b=x+y%21&c&d=&=v&e=f=g&bad=%zz%4"),
            (Pairs{{"a", "1"}, {"b", "x y!"}, {"", "v"}, {"e", "f=g"}, {"bad", "%zz%4"}}));
  // A truncated sequence, a lone continuation byte and an overlong form each become U+FFFD.
  EXPECT_EQ(parse_form("v=%E2%82x%80y%C0%AF"),
            (Pairs{{"v", "\xEF\xBF\xBDx\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

// Element 0 is the program name and is never checked; the scheme matches in any case but only at
// the very start and only with its colon, so a leading space or a bare word does not count.
TEST(FindLink, TakesTheFirstLaterArgumentWithTheScheme) {
  EXPECT_EQ(find_link({}), std::nullopt);
  EXPECT_EQ(find_link({"maroven://enrol?k=1"}), std::nullopt);  // the program name only
  EXPECT_EQ(find_link({"maroven", "--flag", "MAROVEN://x", "maroven://y"}), "MAROVEN://x");
  EXPECT_EQ(find_link({"maroven", "Maroven:"}), "Maroven:");
  EXPECT_EQ(find_link({"maroven", "maroven", "https://maroven:x", " maroven://x"}), std::nullopt);
}

}  // namespace
}  // namespace maroven
