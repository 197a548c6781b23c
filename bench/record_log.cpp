// Encrypted record-log appends per second from one process, and from two processes appending
// to the same log together (they serialise on the log's sidecar lock). The last line is
// "ratio: X", the two processes' combined rate over one process's rate. Target: 0.5.
#include "ondrel/security/record_log.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ondrel/security/matter_io.h"
#include "platform/crypto.h"

namespace fs = std::filesystem;
namespace sec = ondrel::security;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int APPENDS = 4000;

void append_many(const fs::path& log, const platform::Environ& env, char who) {
  for (int i = 0; i < APPENDS; ++i)
    sec::append_line(log,
                     std::string("{\"") + who + "\": " + std::to_string(i) +
                         ", \"text\": \"a record of ordinary length for the log\"}",
                     30.0, false, env);
}

// Runs `procs` processes that each append APPENDS records once all have started; gives the
// combined appends per second.
double run(const fs::path& log, const platform::Environ& env, int procs) {
  int go[2];
  if (::pipe(go) != 0) return 0;
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(2);
      try {
        append_many(log, env, static_cast<char>('a' + p));
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  Clock::time_point start = Clock::now();
  ::close(go[1]);
  bool ok = true;
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? procs * APPENDS / seconds : 0;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "bench-log-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  const fs::path kit = root / "kit.json";
  std::ofstream(kit) << R"({"acknowledged_at": "2026-01-01T00:00:00Z"})";
  const platform::Environ env = {{"ONDREL_DATA_ROOT", (root / "data").string()},
                                 {"ONDREL_LOG_ROOT", (root / "logs").string()},
                                 {"ONDREL_MATTER_ENCRYPTION", "1"},
                                 {"ONDREL_LLM_BACKEND", "api"},
                                 {"ONDREL_RECOVERY_KIT_PATH", kit.string()}};
  sec::set_key_provider(std::make_shared<sec::StaticKeyProvider>(platform::random_secret(32)));
  const fs::path log = root / "logs" / "sent.jsonl";
  sec::append_line(log, "{\"warm\": true}", 30.0, false, env);  // the slug's key exists now

  const double one = run(log, env, 1);
  const double two = run(log, env, 2);
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("one process: %.0f appends/s\n", one);
  std::printf("two processes together: %.0f appends/s\n", two);
  std::printf("target: 0.5\n");
  std::printf("ratio: %.3f\n", one > 0 ? two / one : 0.0);
  return 0;
}
