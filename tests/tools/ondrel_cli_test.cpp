// The ondrel program run as a real child process.
#include <gtest/gtest.h>

#include <fstream>

#include "ondrel/app_config.h"
#include "platform/process.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// The function-local static builds the path once, on the first call, and later calls return the
// same object.
const fs::path& program() {
  static const fs::path p = fs::path(MAROVEN_BIN_DIR) / "ondrel";
  return p;
}

// args is taken by value, so the binary path can be put in front without touching the caller's
// vector. Unlike the cloud-key helper, no env -i wrapper is used here.
platform::ProcessResult ondrel(std::vector<std::string> args) {
  args.insert(args.begin(), program().string());
  return platform::run_process(args, std::chrono::seconds(60));
}

// Binary mode writes the content byte for byte, with no newline translation.
void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

class OndrelCli : public ::testing::Test {
 protected:
  // An ASSERT failure in SetUp stops each test before its body when the binary has not been built.
  void SetUp() override { ASSERT_TRUE(fs::exists(program())) << "build the ondrel program first"; }
};

TEST_F(OndrelCli, HelpListsSubcommandsAndUsageErrorsEndWithTwo) {
  platform::ProcessResult help = ondrel({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.output.find("Subcommands:"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("settings"), std::string::npos) << help.output;

  // Three usage errors: no arguments, a subcommand with no action, and an unknown flag. Each must
  // exit with 2 and print the usage line.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"settings"}, {"settings", "check", "--bogus"}}) {
    platform::ProcessResult r = ondrel(args);
    EXPECT_EQ(r.exit_status, 2) << r.output;
    EXPECT_NE(r.output.find("Usage: ondrel"), std::string::npos) << r.output;
  }

  platform::ProcessResult version = ondrel({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  // The expected version comes from install_root_of and app_version applied to the canonical
  // binary path, so symlinks are resolved first.
  fs::path root = ondrel::install_root_of(fs::canonical(program()));
  EXPECT_EQ(version.output, "ondrel " + ondrel::app_version(root) + "\n");
}

TEST_F(OndrelCli, SettingsCheckReportsEveryProblem) {
  TempDir tmp;
  const fs::path file = tmp.path() / "settings.json";
  struct Case {
    const char* label;
    std::optional<std::string> content;
    int status;
    std::string output;
  };
  // The "problems in order" case expects every problem reported, in the order its keys appear in
  // the file, and not just the first one.
  const Case cases[] = {
      {"missing", std::nullopt, 0, "No settings file: defaults apply.\n"},
      {"valid", R"({"env": {"ONDREL_WALLS": true}})", 0, "Settings are valid.\n"},
      {"problems in order", R"({"env": {"LD_PRELOAD": "/x.so", "ok": 1}, "microsoft": []})", 1,
       "env key 'LD_PRELOAD' is not allowed in settings\n"
       "env key 'ok' must match ^[A-Z][A-Z0-9_]*$\n"
       "microsoft must be a dictionary\n"},
      {"not an object", "[]", 1,
       "Settings file does not contain a JSON object: " + file.string() + "\n"},
  };
  for (const auto& c : cases) {
    // The file is removed before each case, so a case with no content really has no file and no
    // case sees an earlier case's file.
    fs::remove(file);
    if (c.content) spit(file, *c.content);
    platform::ProcessResult r = ondrel({"settings", "check", "--file", file.string()});
    EXPECT_EQ(r.exit_status, c.status) << c.label;
    EXPECT_EQ(r.output, c.output) << c.label;
  }
}

}  // namespace
