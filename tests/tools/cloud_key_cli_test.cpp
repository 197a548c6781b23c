// `ondrel cloud-key` run as a real child process, with its environment given through env(1).
#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Builds the command as env -i, then the given VAR=value strings, then the ondrel binary and
// "cloud-key" with its arguments. Because env -i starts the child from an empty environment, only
// the variables listed in vars reach it. A ProcessResult comes back from run_process, with a
// 60-second timeout.
platform::ProcessResult cloud_key(const std::vector<std::string>& vars,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  argv.insert(argv.end(), vars.begin(), vars.end());
  argv.push_back((fs::path(MAROVEN_BIN_DIR) / "ondrel").string());
  argv.push_back("cloud-key");
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::run_process(argv, std::chrono::seconds(60));
}

// Runs status three times against one temp directory. With no provider variable it reports the
// keychain. With aws-kms and no wrapped file it reports the path and "exists: False". Once the
// file is written it also reports key_id and created, read from that file.
TEST(CloudKeyCli, StatusShowsTheProviderAndTheWrappedFile) {
  TempDir tmp;
  std::string home = "HOME=" + tmp.path().string();
  std::string data = "ONDREL_DATA_ROOT=" + tmp.path().string();

  platform::ProcessResult keychain = cloud_key({home, data}, {"status"});
  EXPECT_EQ(keychain.exit_status, 0);
  EXPECT_EQ(keychain.output, "provider: keychain\n");

  std::vector<std::string> aws = {home, data, "ONDREL_KEY_PROVIDER=aws-kms",
                                  "ONDREL_AWS_REGION=eu-west-1", "ONDREL_KMS_KEY_ID=alias/k"};
  // The expected wrapped-key location is security/master.wrapped.json under the temp directory,
  // which is also HOME and ONDREL_DATA_ROOT. The status lines must name it exactly.
  fs::path wrapped = tmp.path() / "security" / "master.wrapped.json";
  platform::ProcessResult missing = cloud_key(aws, {"status"});
  EXPECT_EQ(missing.exit_status, 0);
  EXPECT_EQ(missing.output,
            "provider: aws-kms\npath: " + wrapped.string() + "\nexists: False\n");

  // The temp directory starts empty, so the security directory is created before the JSON is
  // written for the third status call.
  fs::create_directories(wrapped.parent_path());
  std::ofstream(wrapped) << R"({"version": 1, "provider": "aws-kms", "key_id": "arn:k", )"
                            R"("wrapped": "AA==", "created": "2026-01-02T03:04:05Z"})";
  platform::ProcessResult present = cloud_key(aws, {"status"});
  EXPECT_EQ(present.output, "provider: aws-kms\npath: " + wrapped.string() +
                                "\nexists: True\nkey_id: arn:k\ncreated: 2026-01-02T03:04:05Z\n");
}

// Every case must exit with status 1 and print exactly its message. The "status" case shows that
// the region check runs even for a read-only subcommand.
TEST(CloudKeyCli, ChangesNeedACloudProviderAndSoundSettings) {
  TempDir tmp;
  std::string home = "HOME=" + tmp.path().string();
  std::string data = "ONDREL_DATA_ROOT=" + tmp.path().string();
  struct Case {
    std::vector<std::string> vars;
    std::vector<std::string> args;
    std::string output;
  };
  // The cases, in order: migrate with no provider set, rewrap with keychain named explicitly,
  // rewrap on valid aws-kms settings with no wrapped file, a region carrying an extra dotted
  // suffix, and an azure-kv vault URL over plain http.
  std::vector<Case> cases = {
      {{home, data},
       {"migrate"},
       "Set ONDREL_KEY_PROVIDER to azure-kv or aws-kms (and its settings) first.\n"},
      {{home, data, "ONDREL_KEY_PROVIDER=keychain"},
       {"rewrap"},
       "Set ONDREL_KEY_PROVIDER to azure-kv or aws-kms (and its settings) first.\n"},
      {{home, data, "ONDREL_KEY_PROVIDER=aws-kms", "ONDREL_AWS_REGION=eu-west-1",
        "ONDREL_KMS_KEY_ID=alias/k"},
       {"rewrap"},
       "Error: There is no wrapped key file to rewrap.\n"},
      {{home, data, "ONDREL_KEY_PROVIDER=aws-kms", "ONDREL_AWS_REGION=eu-west-1.evil.example",
        "ONDREL_KMS_KEY_ID=alias/k"},
       {"status"},
       "Error: ONDREL_AWS_REGION is not a valid AWS region name (for example eu-west-1).\n"},
      {{home, data, "ONDREL_KEY_PROVIDER=azure-kv", "ONDREL_KEY_VAULT_URL=http://v.example",
        "ONDREL_KMS_KEY_ID=k"},
       {"migrate"},
       "Error: Azure Key Vault URL must use HTTPS\n"},
  };
  for (const Case& c : cases) {
    platform::ProcessResult r = cloud_key(c.vars, c.args);
    // Streaming the expected message labels which case failed.
    EXPECT_EQ(r.exit_status, 1) << c.output;
    EXPECT_EQ(r.output, c.output);
  }
}

}  // namespace
