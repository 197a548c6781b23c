/*
 * Checks how ondrel resolves the principal's email, name and first name, the agent and builder
 * addresses, and the builder test-sender switch from an IdentitySources of environment variables
 * plus an installation root. Table-driven cases write an identity file and a configuration file
 * into a fresh temporary root, then call one getter through a function pointer. Each row thus
 * isolates one step of the precedence: environment, identity file, configuration, built-in
 * default.
 */
#include "ondrel/identity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_util.h"

namespace fs = std::filesystem;
using ondrel::IdentitySources;
using platform::Environ;

namespace {

// Creates missing parent folders, since the target paths may lie in folders not yet created.
void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

struct Files {
  const char* identity = nullptr;  // config/identity.json under the root
  const char* config = nullptr;    // config.json in the root
};

struct Case {
  const char* label;
  Environ env;
  Files files;
  // This is the getter under test; each takes the sources and returns a string, so one table
  // covers all fields.
  std::string (*field)(const IdentitySources&);
  std::string want;
};

TEST(Identity, PrecedenceOfEnvironmentIdentityFileConfigurationAndDefaults) {
  // The blanks around the identity address test that values read from files are trimmed too.
  const char* full_identity =
      R"({"principal_email": " id@firm.example ", "principal_name": "Id Name", "agent_email": "id-agent@firm.example", "builder_email": "id-builder@firm.example"})";
  const char* full_config =
      R"({"user_email": "cfg@firm.example", "principal_name": "Cfg Name", "agent_email": "cfg-agent@firm.example", "builder_email": "cfg-builder@firm.example"})";
  // Blank values and values that are not text never count, and a blank first variable is skipped
  // in favour of the override variable. An identity file that lacks the key, holds an array or is
  // not JSON falls through to the configuration. There the principal address comes from
  // user_email, then the first non-blank, trimmed entry of user_emails if it is an array, then
  // allowed_senders. The first name is the first word of the name, with a no-break space
  // separating words.
  const Case cases[] = {
      {"defaults", {}, {}, ondrel::principal_email, "principal@example.com"},
      {"default name", {}, {}, ondrel::principal_name, "Partner"},
      {"default agent", {}, {}, ondrel::agent_email, "assistant@example.com"},
      {"default builder", {}, {}, ondrel::builder_email, "builder@example.com"},
      {"environment wins",
       {{"ONDREL_PRINCIPAL_EMAIL", " env@firm.example "}},
       {full_identity, full_config},
       ondrel::principal_email,
       "env@firm.example"},
      {"blank first variable falls to the override",
       {{"ONDREL_PRINCIPAL_EMAIL", " \t "}, {"ONDREL_USER_EMAIL_OVERRIDE", "over@firm.example"}},
       {full_identity, full_config},
       ondrel::principal_email,
       "over@firm.example"},
      {"identity file beats configuration",
       {},
       {full_identity, full_config},
       ondrel::principal_email,
       "id@firm.example"},
      {"identity name", {}, {full_identity, full_config}, ondrel::principal_name, "Id Name"},
      {"identity agent",
       {},
       {full_identity, full_config},
       ondrel::agent_email,
       "id-agent@firm.example"},
      {"identity builder",
       {},
       {full_identity, full_config},
       ondrel::builder_email,
       "id-builder@firm.example"},
      {"configuration when identity lacks the key",
       {},
       {"{}", full_config},
       ondrel::agent_email,
       "cfg-agent@firm.example"},
      {"configuration name", {}, {"[1]", full_config}, ondrel::principal_name, "Cfg Name"},
      {"configuration builder",
       {},
       {"not json", full_config},
       ondrel::builder_email,
       "cfg-builder@firm.example"},
      {"array entries: first that counts, trimmed",
       {},
       {nullptr, R"({"user_emails": ["", "  listed@firm.example  "]})"},
       ondrel::principal_email,
       "listed@firm.example"},
      {"allowed senders after an unusable user_emails",
       {},
       {nullptr,
        R"({"user_email": "  ", "user_emails": "not an array", "allowed_senders": ["s@firm.example"]})"},
       ondrel::principal_email,
       "s@firm.example"},
      {"blank identity value falls through",
       {},
       {R"({"principal_name": "   "})", R"({"principal_name": "Cfg"})"},
       ondrel::principal_name,
       "Cfg"},
      {"values that are not text do not count",
       {},
       {R"({"agent_email": 42})", R"({"agent_email": null})"},
       ondrel::agent_email,
       "assistant@example.com"},
      {"agent variable",
       {{"ONDREL_AGENT_EMAIL", "a@x.example"}},
       {},
       ondrel::agent_email,
       "a@x.example"},
      {"builder variable",
       {{"ONDREL_BUILDER_EMAIL", "b@x.example"}},
       {},
       ondrel::builder_email,
       "b@x.example"},
      {"name variable", {{"ONDREL_PRINCIPAL_NAME", " Ann "}}, {}, ondrel::principal_name, "Ann"},
      {"first name of three words",
       {{"ONDREL_PRINCIPAL_NAME", "Ann\u00a0Marie  Lee"}},
       {},
       ondrel::principal_first_name,
       "Ann"},
      {"first name default", {}, {}, ondrel::principal_first_name, "Partner"},
  };
  // Each row gets its own empty root, so files from one case never leak into the next.
  for (const auto& c : cases) {
    TempDir root;
    if (c.files.identity) spit(ondrel::identity_path(root.path()), c.files.identity);
    if (c.files.config) spit(ondrel::config_path(root.path()), c.files.config);
    EXPECT_EQ(c.field(IdentitySources{c.env, root.path()}), c.want) << c.label;
  }
}

TEST(Identity, IdentityFileFromTheEnvironmentAndNoRoot) {
  TempDir tmp;
  spit(tmp.path() / "elsewhere.json", R"({"principal_email": "custom@firm.example"})");
  spit(ondrel::identity_path(tmp.path()), R"({"principal_email": "root@firm.example"})");
  // The variable's value is trimmed, and when set it replaces the root's identity file.
  Environ env{{"ONDREL_IDENTITY_FILE", " " + (tmp.path() / "elsewhere.json").string() + " "}};
  EXPECT_EQ(ondrel::principal_email({env, tmp.path()}), "custom@firm.example");
  env["ONDREL_IDENTITY_FILE"] = (tmp.path() / "missing.json").string();
  // A named file that does not exist does not fall back to the root's identity file; resolution
  // goes straight to the default.
  EXPECT_EQ(ondrel::principal_email({env, tmp.path()}), "principal@example.com");
  // Files are read afresh on every call.
  spit(tmp.path() / "missing.json", R"({"principal_email": "late@firm.example"})");
  EXPECT_EQ(ondrel::principal_email({env, tmp.path()}), "late@firm.example");
  // Without an installation root only the environment and defaults remain.
  EXPECT_EQ(ondrel::principal_name({Environ{}, fs::path()}), "Partner");
}

TEST(Identity, BuilderTestSender) {
  TempDir tmp;
  struct SwitchCase {
    const char* label;
    Environ env;
    std::optional<std::string> want;
  };
  // The switch is on only for the value 1 after trimming. When it is on, the builder address is
  // returned lowercased; nothing is returned without an address, or when the address is the
  // placeholder in any case.
  const SwitchCase switches[] = {
      {"off by default", {{"ONDREL_BUILDER_EMAIL", "Dev.Builder@Firm.example"}}, std::nullopt},
      {"1 and a blank is on",
       {{"ONDREL_BUILDER_TEST_SENDER", "1 "}, {"ONDREL_BUILDER_EMAIL", "Dev.Builder@Firm.example"}},
       "dev.builder@firm.example"},
      {"the word true is off",
       {{"ONDREL_BUILDER_TEST_SENDER", "true"},
        {"ONDREL_BUILDER_EMAIL", "Dev.Builder@Firm.example"}},
       std::nullopt},
      {"on without a builder address", {{"ONDREL_BUILDER_TEST_SENDER", "1"}}, std::nullopt},
      {"the placeholder in other case",
       {{"ONDREL_BUILDER_TEST_SENDER", "1"}, {"ONDREL_BUILDER_EMAIL", "BUILDER@example.com"}},
       std::nullopt},
  };
  for (const auto& c : switches)
    EXPECT_EQ(ondrel::builder_test_sender({c.env, tmp.path()}), c.want) << c.label;

  IdentitySources on{
      {{"ONDREL_BUILDER_TEST_SENDER", "1"}, {"ONDREL_BUILDER_EMAIL", "Dev.Builder@Firm.example"}},
      tmp.path()};
  // Matching ignores case, accepts a display name with angle brackets, and drops a plus suffix
  // from the sender's local part; empty input, two addresses, or empty brackets do not match.
  const std::pair<const char*, bool> senders[] = {
      {"dev.builder@firm.example", true},
      {"Dev Builder <DEV.BUILDER@firm.example>", true},
      {"\"Builder, Dev\" <dev.builder+e2e@firm.example>", true},
      {"dev.builder+a+b@firm.example", true},
      {"other@firm.example", false},
      {"", false},
      {"dev.builder@firm.example, other@firm.example", false},
      {"Dev Builder <>", false},
  };
  for (const auto& [sender, want] : senders)
    EXPECT_EQ(ondrel::is_builder_test_sender(sender, on), want) << sender;

  // A builder address whose own local part holds "+" never matches: the sender's suffix is
  // always cut.
  IdentitySources plus{
      {{"ONDREL_BUILDER_TEST_SENDER", "1"}, {"ONDREL_BUILDER_EMAIL", "dev+qa@firm.example"}},
      tmp.path()};
  EXPECT_FALSE(ondrel::is_builder_test_sender("dev+qa@firm.example", plus));
  // With the switch off nobody is the test sender.
  EXPECT_FALSE(ondrel::is_builder_test_sender(
      "dev.builder@firm.example",
      {{{"ONDREL_BUILDER_EMAIL", "dev.builder@firm.example"}}, tmp.path()}));
}

}  // namespace
