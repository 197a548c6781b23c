// Shared pieces of the matter-encryption tests: an installation in a temporary folder (data
// root, log root, an acknowledged recovery kit), an environment map with encryption on, a
// static master key installed as the adapter's provider, and small file and process helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "ondrel/security/matter_io.h"
#include "ondrel/security/matter_store.h"
#include "ondrel/security/record_log.h"
#include "platform/crypto.h"
#include "platform/environ.h"
#include "test_util.h"

namespace ondrel::security::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Runs fn in a forked child; the child's exit status is fn's result (3 when it threw).
inline pid_t fork_child(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 3;
    try {
      rc = fn();
    } catch (...) {
      rc = 3;
    }
    ::_exit(rc);
  }
  return pid;
}

inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The text of an error, for checks that no message carries key bytes or names.
template <typename F>
std::string message_of(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

template <typename F>
std::string reason_of(F&& fn) {
  try {
    fn();
  } catch (const platform::Error& e) {
    return e.reason();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "<no error>";
}

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.path() / "data";
    logs = tmp.path() / "logs";
    kit = tmp.path() / "kit" / "recovery-kit.json";
    spit(kit, R"({"v": 1, "acknowledged_at": "2026-01-01T00:00:00Z"})");
    env = {{"ONDREL_DATA_ROOT", data.string()},
           {"ONDREL_LOG_ROOT", logs.string()},
           {"ONDREL_MATTER_ENCRYPTION", "1"},
           {"ONDREL_LLM_BACKEND", "api"},
           {"ONDREL_RECOVERY_KIT_PATH", kit.string()},
           {"HOME", (tmp.path() / "home").string()},
           {"TMPDIR", tmp.path().string()}};
    master_hex = platform::hex_encode(platform::random_bytes(32));
    provider = std::make_shared<StaticKeyProvider>(
        platform::SecretBytes(*platform::hex_decode(master_hex)));
    set_key_provider(provider);
    reset_one_time_warnings();
  }
  void TearDown() override {
    set_key_provider(nullptr);
    set_audit_recorder(nullptr);
    set_check_bucket(nullptr);
    set_current_lawyer(nullptr);
    set_recovery_kit_check(nullptr);
    set_cloud_key_provider_factory(nullptr);
  }

  IoOptions io() const { return IoOptions{std::nullopt, std::nullopt, env}; }
  fs::path matters() const { return data / "matters"; }
  MatterStore store(const std::string& area = "matters",
                    std::shared_ptr<KeyProvider> p = nullptr) const {
    return MatterStore(area == "lawyers" ? matters() / "_lawyers" : matters(),
                       p ? p : provider, true, area, nullptr, env);
  }

  TempDir tmp;
  fs::path data, logs, kit;
  platform::Environ env;
  std::string master_hex;
  std::shared_ptr<StaticKeyProvider> provider;
};

}  // namespace ondrel::security::testing
