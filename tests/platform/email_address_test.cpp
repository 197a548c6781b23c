/*
 * Checks the address-list parser case by case. Each entry becomes a display name and an address,
 * and blank entries are dropped. parse_address accepts a text only when it yields exactly one
 * entry whose address is non-empty.
 */
#include "platform/email_address.h"

#include <gtest/gtest.h>

namespace {

using platform::EmailAddress;

// label names the case in failure output; want lists the expected entries in order as name then
// address.
struct ListCase {
  const char* label;
  const char* text;
  std::vector<EmailAddress> want;
};

TEST(EmailAddress, ParsesListsEntryByEntry) {
  // The cases show that commas split entries only outside quotes, comments and angle brackets. An
  // unterminated or empty bracket keeps the name with an empty address, and a blank inside an
  // address is left for the caller to judge.
  const ListCase cases[] = {
      {"bare", "ann@example.com", {{"", "ann@example.com"}}},
      {"bare with blanks around", "  ann@example.com \t", {{"", "ann@example.com"}}},
      {"name and angle brackets",
       "Ann Lee <Ann.Lee@Example.com>",
       {{"Ann Lee", "Ann.Lee@Example.com"}}},
      {"quoted name holding a comma",
       "\"Lee, Ann\" <ann@example.com>",
       {{"Lee, Ann", "ann@example.com"}}},
      {"escaped quote in name",
       "\"Ann \\\"AL\\\" Lee\" <a@example.com>",
       {{"Ann \"AL\" Lee", "a@example.com"}}},
      {"comment as name", "ann@example.com (Ann Lee)", {{"Ann Lee", "ann@example.com"}}},
      {"comma in comment", "ann@example.com (Lee, Ann)", {{"Lee, Ann", "ann@example.com"}}},
      {"two entries",
       "a@example.com, B <b@example.com>",
       {{"", "a@example.com"}, {"B", "b@example.com"}}},
      {"comma inside brackets", "<a@x.com,b@y.com>", {{"", "a@x.com,b@y.com"}}},
      {"blank entries dropped", " , a@example.com,, ", {{"", "a@example.com"}}},
      {"blank text", "   ", {}},
      {"empty brackets", "Ann <>", {{"Ann", ""}}},
      {"unterminated bracket", "Ann <ann@example.com", {{"Ann", ""}}},
      {"source route dropped", "<@relay.example:ann@example.com>", {{"", "ann@example.com"}}},
      {"blank inside kept for the caller", "ann lee@example.com", {{"", "ann lee@example.com"}}},
      {"name collapses white space",
       "  Ann \t  Lee  <a@example.com>",
       {{"Ann Lee", "a@example.com"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::parse_address_list(c.text), c.want) << c.label;
  }
}

TEST(EmailAddress, SingleAddressNeedsExactlyOneNonEmptyEntry) {
  // The address keeps its case and the "+test" part exactly as written.
  auto one = platform::parse_address("Builder <Builder+test@Example.org>");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->address, "Builder+test@Example.org");
  EXPECT_EQ(platform::parse_address(""), std::nullopt);
  EXPECT_EQ(platform::parse_address("a@example.com, b@example.com"), std::nullopt);
  // Empty brackets and a comment alone parse to an entry with no address, which parse_address
  // refuses.
  EXPECT_EQ(platform::parse_address("Ann <>"), std::nullopt);
  EXPECT_EQ(platform::parse_address("(just a comment)"), std::nullopt);
}

}  // namespace
