/*
 * Checks the agent tool contract. It covers ToolError limitation codes, clip's truncation by
 * characters rather than bytes, the tool-name pattern, the messages validate_tool_module reports
 * and their order, and ToolContext defaults. Each test calls the functions directly with literal
 * inputs and shares no state.
 */
#include <gtest/gtest.h>

#include "ondrel/agent_tools/base.h"

namespace at = ondrel::agent_tools;
using platform::Json;

namespace {

// A ToolError built from a message alone gets "access_failure". Every code in LIMITATIONS is
// accepted unchanged, and any other code throws invalid_argument from the constructor.
TEST(ToolContract, ToolErrorCarriesAKnownLimitation) {
  at::ToolError plain("Mailbox not reachable.");
  EXPECT_EQ(plain.limitation(), "access_failure");
  EXPECT_STREQ(plain.what(), "Mailbox not reachable.");
  for (std::string_view code : at::LIMITATIONS)
    EXPECT_EQ(at::ToolError("x", code).limitation(), code);
  try {
    at::ToolError bad("x", "made_up");
    FAIL() << "an unknown limitation was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown limitation 'made_up'");
  }
  // Pins the first and last entries of LIMITATIONS.
  EXPECT_EQ(at::LIMITATIONS.front(), "knowledge_gap");
  EXPECT_EQ(at::LIMITATIONS.back(), "uncertainty");
}

// The default limit is 20000 characters. Exactly 20000 'a' passes unchanged, and one more is cut
// with a note that counts the characters dropped.
TEST(ToolContract, ClipCountsCodePoints) {
  std::string exact(20000, 'a');
  EXPECT_EQ(at::clip(exact), exact);
  EXPECT_EQ(at::clip(exact + "b"), exact + "\n[truncated: 1 more characters]");
  // Multi-byte characters count once and are never cut in half.
  std::string accents;
  for (int i = 0; i < 5; ++i) accents += "\xc3\xa9";  // é
  // Five two-byte characters are 10 bytes but 5 characters, so a limit of 5 keeps them all.
  EXPECT_EQ(at::clip(accents, 5), accents);
  // The added multi-byte character and the z are the two characters past the limit.
  EXPECT_EQ(at::clip(accents + "\xf0\x9f\x98\x80z", 5),
            accents + "\n[truncated: 2 more characters]");
  // Three three-byte characters with a limit of 1 keep the first whole character and count 2
  // dropped.
  EXPECT_EQ(at::clip("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 1),
            "\xe2\x82\xac\n[truncated: 2 more characters]");
  // Empty input with a limit of 0 gets no note.
  EXPECT_EQ(at::clip("", 0), "");
}

// A valid name starts with a lowercase letter, has no uppercase letters, hyphens or trailing
// newline, and is 3 to 64 characters long. "ab" fails, "abc" passes, 64 characters pass and 65
// fail.
TEST(ToolContract, ToolNames) {
  const std::pair<const char*, bool> cases[] = {
      {"mail_search", true},    {"abc", true},          {"ab", false},
      {"1mail", false},         {"Mail_search", false}, {"mail-search", false},
      {"mail_search\n", false}, {"_mail", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(at::valid_tool_name(name), want) << name;
  EXPECT_TRUE(at::valid_tool_name("a" + std::string(63, 'b')));
  EXPECT_FALSE(at::valid_tool_name("a" + std::string(64, 'b')));
}

TEST(ToolContract, ModuleValidation) {
  // Accepts any input and returns "ok"; def builds a definition with the given name, a description
  // and an object schema.
  auto run = [](const std::string&, const Json&, at::ToolContext&) { return std::string("ok"); };
  auto def = [](Json name) {
    return Json{{"name", name},
                {"description", "Searches mail."},
                {"input_schema", {{"type", "object"}, {"properties", Json::object()}}}};
  };
  EXPECT_EQ(at::validate_tool_module({Json::array({def("mail_search")}), run}),
            std::vector<std::string>{});
  // A null, an empty array and an object each give only the list error, with no per-tool checks
  // after it.
  for (const Json& tools : {Json(), Json::array(), Json::object()})
    EXPECT_EQ(at::validate_tool_module({tools, run}),
              std::vector<std::string>{"TOOLS must be a non-empty list"});

  // Problems are reported in list order. Per definition the order is: bad name, then duplicate,
  // then description, then input_schema. A non-string name such as true is shown as its JSON text,
  // and a non-object entry counts as having the empty name.
  Json tools = Json::array(
      {def("mail_search"), def("mail_search"), def("ab"), def("9lives"), def(true),
       Json("not an object"),
       Json{{"name", "onedrive_list"}, {"description", ""}, {"input_schema", {{"type", "array"}}}},
       Json{{"name", "files_read"}, {"description", "d"}}});
  std::vector<std::string> want = {
      "run_tool is missing",
      "duplicate tool name 'mail_search'",
      "bad tool name 'ab'",
      "bad tool name '9lives'",
      "bad tool name 'true'",
      "bad tool name ''",
      ": description is required",
      ": input_schema must be a JSON Schema object",
      "onedrive_list: description is required",
      "onedrive_list: input_schema must be a JSON Schema object",
      "files_read: input_schema must be a JSON Schema object",
  };
  // A null run_tool is reported first, before any per-tool problem.
  EXPECT_EQ(at::validate_tool_module({tools, nullptr}), want);
  // A second definition without a name is a duplicate of the first empty name.
  Json two_nameless = Json::array({Json("x"), Json(1)});
  // Each nameless entry fails the name pattern, and the second is also flagged as a duplicate
  // before its description and schema errors.
  EXPECT_EQ(
      at::validate_tool_module({two_nameless, run}),
      (std::vector<std::string>{"bad tool name ''", ": description is required",
                                ": input_schema must be a JSON Schema object", "bad tool name ''",
                                "duplicate tool name ''", ": description is required",
                                ": input_schema must be a JSON Schema object"}));
}

// By default a context has an empty email, no matter id, a null graph provider and empty extras.
// extra_string returns a value only when the entry holds a std::string, so an int entry gives
// nullopt, the same as a missing key.
TEST(ToolContract, ContextDefaultsAndExtras) {
  at::ToolContext a;
  EXPECT_EQ(a.user_email, "");
  EXPECT_EQ(a.matter_id, std::nullopt);
  EXPECT_EQ(a.graph_provider, nullptr);
  EXPECT_TRUE(a.extras.empty());
  a.extras["user_object_id"] = std::string("ABC-123");
  a.extras["count"] = 3;
  at::ToolContext b;
  EXPECT_TRUE(b.extras.empty());  // every record has its own map
  EXPECT_EQ(a.extra_string("user_object_id"), "ABC-123");
  EXPECT_EQ(a.extra_string("count"), std::nullopt);
  EXPECT_EQ(a.extra_string("missing"), std::nullopt);
}

}  // namespace
