// `ondrel recovery-kit` run as a real program: the disaster drill against the real secret
// service, the code shown only on a terminal, and the refusals before anything is made.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ondrel/security/matter_io.h"
#include "ondrel/security/matter_store.h"
#include "platform/environ.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "platform/text.h"
#include "pty_util.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace sec = ondrel::security;

namespace {

const fs::path& program() {
  static const fs::path p = fs::path(MAROVEN_BIN_DIR) / "ondrel";
  return p;
}

// Reads the whole file as raw bytes into a string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class RecoveryKitTool : public ::testing::Test {
 protected:
  // Copies the test's environment, drops every ONDREL_ variable, then sends data and logs into the
  // temp directory and turns matter encryption on. kit and entry are derived from this same map,
  // so the test and the child agree on paths and the keyring account.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program())) << "build the ondrel program first";
    data = tmp.path() / "data";
    env = platform::process_environ();
    for (auto it = env.begin(); it != env.end();) {
      // rfind with position 0 is a prefix test. erase returns the next iterator, so both branches
      // move forward without using an invalidated one.
      it = it->first.rfind("ONDREL_", 0) == 0 ? env.erase(it) : std::next(it);
    }
    env["ONDREL_DATA_ROOT"] = data.string();
    env["ONDREL_LOG_ROOT"] = (tmp.path() / "logs").string();
    env["ONDREL_MATTER_ENCRYPTION"] = "1";
    env["ONDREL_LLM_BACKEND"] = "api";
    kit = sec::kit_path(env);
    entry = sec::keyring_username(std::nullopt, env);
  }
  // Resets the provider and removes the keyring entry after every test, including failed ones.
  void TearDown() override {
    sec::set_key_provider(nullptr);
    // The drill writes into the session's real keyring; leave it as it was.
    platform::run_process({"/usr/bin/secret-tool", "clear", "service", "ondrel", "account", entry},
                          std::chrono::seconds(30));
  }

  // Turns the env map into KEY=value strings, used both after env -i and for PtyChild.
  std::vector<std::string> envp() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }
  // The program with standard input from /dev/null and output to a pipe.
  platform::ProcessResult ondrel(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (const std::string& e : envp()) argv.push_back(e);
    argv.push_back(program().string());
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::run_process(argv, std::chrono::seconds(60));
  }
  // A bare argv for PtyChild; its environment is passed separately through envp().
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> out = {program().string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  TempDir tmp;
  fs::path data, kit;
  platform::Environ env;
  std::string entry;
};

TEST_F(RecoveryKitTool, DisasterDrillRestoresTheLostKeychainEntry) {
  const fs::path code_file = tmp.path() / "it" / "code.txt";
  platform::ProcessResult created =
      ondrel({"recovery-kit", "create", "--out", kit.string(), "--code-out", code_file.string()});
  ASSERT_EQ(created.exit_status, 0) << created.output;
  const std::string code = platform::trim(slurp(code_file));
  // 69 characters is 14 groups of 4 plus 13 dashes (56 + 13), the same shape the pattern in the
  // terminal test checks.
  ASSERT_EQ(code.size(), 69u);
  EXPECT_NE(created.output.find("Recovery code written to " + code_file.string()),
            std::string::npos);
  EXPECT_NE(created.output.find("Keychain entry: ondrel / " + entry), std::string::npos);
  // With --code-out, the code must go only to the file and never to standard output.
  EXPECT_EQ(created.output.find(code), std::string::npos) << "never both file and output";

  platform::ProcessResult acked = ondrel({"recovery-kit", "ack", "--kit", kit.string()});
  ASSERT_EQ(acked.exit_status, 0) << acked.output;
  EXPECT_EQ(acked.output, "Recorded that IT stored the recovery code.\n");
  ASSERT_EQ(sec::encryption_status(nullptr, env).reason, "ok");

  // A client file, sealed under the keychain's master key through the real secret service.
  const fs::path file = data / "matters" / "acme" / "brief.txt";
  // The IoOptions carry the same env as the child, so this process seals and reads files with the
  // same settings.
  sec::IoOptions io{std::nullopt, std::nullopt, env};
  sec::write_bytes(file, "privileged advice", io);
  ASSERT_TRUE(sec::is_encrypted_blob(slurp(file)));

  // Disaster: the keychain entry is gone.
  platform::ProcessResult cleared = platform::run_process(
      {"/usr/bin/secret-tool", "clear", "service", "ondrel", "account", entry},
      std::chrono::seconds(30));
  ASSERT_EQ(cleared.exit_status, 0) << cleared.output;
  ASSERT_FALSE(platform::default_keychain()->read("ondrel", entry));
  // Clears the library's in-process state, so the checks below reflect the emptied keychain rather
  // than anything held over from the write.
  sec::reset();
  EXPECT_THROW(sec::read_bytes(file, io), sec::DecryptionError);
  EXPECT_EQ(sec::encryption_status(nullptr, env).reason, "key_unavailable");

  // IT types the code at the prompt; it never shows.
  PtyChild restore(argv({"recovery-kit", "restore", "--kit", kit.string()}), envp());
  ASSERT_TRUE(restore.started());
  ASSERT_TRUE(restore.wait_for("Recovery code: ")) << restore.output();
  std::string typed = code;
  // Restore must accept the code in lowercase with spaces for dashes, for example "ABCD-EFGH"
  // typed as "abcd efgh".
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  restore.type(typed + "\n");
  EXPECT_EQ(restore.finish(), 0) << restore.output();
  EXPECT_NE(restore.output().find("Key restored."), std::string::npos) << restore.output();
  // Neither the typed form nor the original form may appear in the terminal output: the prompt
  // must not echo.
  EXPECT_EQ(restore.output().find(typed), std::string::npos) << restore.output();
  EXPECT_EQ(restore.output().find(code), std::string::npos) << restore.output();

  // Reset again, so the read below has to use the key that restore put back.
  sec::reset();
  EXPECT_EQ(sec::read_bytes(file, io), "privileged advice");
  EXPECT_EQ(sec::encryption_status(nullptr, env).reason, "ok");
}

TEST_F(RecoveryKitTool, TheCodeIsShownOnATerminalOnly) {
  // Standard output is a pipe here: nothing is made, and the code goes nowhere.
  platform::ProcessResult piped = ondrel({"recovery-kit", "create", "--out", kit.string()});
  EXPECT_EQ(piped.exit_status, 1) << piped.output;
  EXPECT_NE(piped.output.find("--code-out"), std::string::npos) << piped.output;
  EXPECT_FALSE(fs::exists(kit));
  EXPECT_FALSE(platform::default_keychain()->read("ondrel", entry));

  PtyChild shown(argv({"recovery-kit", "create", "--out", kit.string()}), envp());
  ASSERT_TRUE(shown.started());
  EXPECT_EQ(shown.finish(), 0) << shown.output();
  // The code is 14 groups of 4 characters from A–Z and 2–7. (?s) lets .* cross lines, and \r?\n
  // allows the CRLF a pseudo-terminal can produce.
  static const platform::Pattern code_line(
      "(?s).*Recovery code \\(give this to the firm's IT team\\):\r?\n"
      "[A-Z2-7]{4}(-[A-Z2-7]{4}){13}\r?\n.*Kit file saved to: .*");
  EXPECT_TRUE(code_line.full_match(shown.output())) << shown.output();
  EXPECT_TRUE(fs::exists(kit));
}

TEST_F(RecoveryKitTool, RefusalsComeBeforeAnythingIsMade) {
  const fs::path taken = tmp.path() / "taken.txt";
  // A code-out file that already exists must be refused before the kit is created.
  std::ofstream(taken) << "x";
  platform::ProcessResult exists =
      ondrel({"recovery-kit", "create", "--out", kit.string(), "--code-out", taken.string()});
  EXPECT_EQ(exists.exit_status, 1);
  EXPECT_EQ(exists.output, "Error: --code-out file " + taken.string() + " already exists.\n");
  EXPECT_FALSE(fs::exists(kit));

  // On a server, a kit elsewhere than where the server reads it stops with status 2.
  env["ONDREL_MODE"] = "server";
  const fs::path elsewhere = tmp.path() / "elsewhere" / "kit.json";
  const fs::path code_file = tmp.path() / "code.txt";
  platform::ProcessResult other = ondrel(
      {"recovery-kit", "create", "--out", elsewhere.string(), "--code-out", code_file.string()});
  EXPECT_EQ(other.exit_status, 2) << other.output;
  EXPECT_NE(other.output.find("Note: the assistant reads the recovery kit from " + kit.string() +
                              "; this kit is at " + elsewhere.string() + "."),
            std::string::npos)
      << other.output;
  EXPECT_NE(other.output.find("Not continuing: use --out " + kit.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(code_file));

  // --allow-other-path lets the same command go ahead and create the kit at the other path.
  platform::ProcessResult allowed =
      ondrel({"recovery-kit", "create", "--out", elsewhere.string(), "--code-out",
              code_file.string(), "--allow-other-path"});
  EXPECT_EQ(allowed.exit_status, 0) << allowed.output;
  EXPECT_TRUE(fs::exists(elsewhere));

  // A code read from standard input (here: empty) is checked before the kit is opened.
  platform::ProcessResult restore =
      ondrel({"recovery-kit", "restore", "--kit", elsewhere.string()});
  EXPECT_EQ(restore.exit_status, 1);
  EXPECT_EQ(restore.output,
            "Error: That recovery code is not the right length or has invalid characters.\n");
}

}  // namespace
