// The audit log's cost. Appends: sealed audit entries per second (lock, previous hash from the
// end marker, sealing, append forced to disk, end marker) against bare appends of the same
// lines to a plain file with the same forcing to disk, in the same run; target ratio >= 0.7.
// Verification: lines per second of a whole-folder verify of sealed lines on one core; target
// >= 50,000. The last line is "ratio: X", the append ratio.
#include "ondrel/security/audit_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ondrel/security/matter_io.h"
#include "ondrel/security/record_log.h"
#include "platform/crypto.h"

namespace fs = std::filesystem;
namespace sec = ondrel::security;
using Steady = std::chrono::steady_clock;
using platform::Json;

namespace {

constexpr int APPENDS = 400;
constexpr int VERIFY_LINES = 100000;

Json args_of(int i) {
  return {{"query_id", i}, {"folder", "Correspondence/2026"}, {"limit", 25}, {"ok", true}};
}

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

// Bare appends: the same stored lines, each written and forced to disk on its own.
double bare_rate(const fs::path& file, const std::vector<std::string>& lines) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  Steady::time_point start = Steady::now();
  for (const std::string& l : lines) {
    std::string data = l + "\n";
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return 0;
    if (::fsync(fd) != 0) return 0;
  }
  double s = seconds_since(start);
  ::close(fd);
  return static_cast<double>(lines.size()) / s;
}

// A chained, sealed folder of `n` entries over two day files, written directly.
void build_folder(const fs::path& dir, const platform::Environ& env, int n) {
  fs::create_directories(dir);
  const fs::path keys = dir / std::string(sec::KEY_DIR);
  std::string prev(sec::GENESIS_HASH);
  const std::string files[] = {"tool-calls-2026-03-01.jsonl", "tool-calls-2026-03-02.jsonl"};
  std::string last_file;
  for (int f = 0; f < 2; ++f) {
    std::ofstream out(dir / files[f], std::ios::binary);
    for (int i = 0; i < n / 2; ++i) {
      sec::RecordOptions o;
      platform::Environ none = env;
      none.erase(std::string(sec::ENV_DIR));
      o.env = none;
      o.result = "a result of ordinary length";
      Json e = sec::record_tool_call("mail_search", args_of(i),
                                     sec::AuditContext{"ann@firm.example", "acme-v-beta"}, "ok", o);
      e["prev_hash"] = prev;
      e["hash"] = sec::entry_hash(e);
      prev = e["hash"].get<std::string>();
      out << sec::encrypt_line(std::string(sec::AUDIT_SLUG), sec::canonical_json(e), keys, env)
          << "\n";
    }
    last_file = files[f];
  }
  std::ofstream(dir / std::string(sec::CUTOVER_FILE)) << R"({"first_file":")" << files[0]
                                                      << R"(","ts":"2026-03-01T00:00:00Z"})";
  std::ofstream(dir / std::string(sec::HEAD_FILE))
      << R"({"file":")" << last_file << R"(","lines":)" << n / 2 << R"(,"size":)"
      << fs::file_size(dir / last_file) << R"(,"last_hash":")" << prev << "\"}";
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "bench-audit-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  const fs::path kit = root / "kit.json";
  std::ofstream(kit) << R"({"acknowledged_at": "2026-01-01T00:00:00Z"})";
  const fs::path dir = root / "audit";
  const platform::Environ env = {{"ONDREL_DATA_ROOT", (root / "data").string()},
                                 {"ONDREL_LOG_ROOT", (root / "logs").string()},
                                 {"ONDREL_MATTER_ENCRYPTION", "1"},
                                 {"ONDREL_LLM_BACKEND", "api"},
                                 {"ONDREL_RECOVERY_KIT_PATH", kit.string()},
                                 {"ONDREL_AUDIT_DIR", dir.string()}};
  sec::set_key_provider(std::make_shared<sec::StaticKeyProvider>(platform::random_secret(32)));

  sec::RecordOptions o;
  o.env = env;
  o.result = "a result of ordinary length";
  sec::record_tool_call("mail_search", args_of(-1), sec::AuditContext{"ann@firm.example", "acme"},
                        "ok", o);  // the audit key exists now

  Steady::time_point start = Steady::now();
  for (int i = 0; i < APPENDS; ++i)
    sec::record_tool_call("mail_search", args_of(i), sec::AuditContext{"ann@firm.example", "acme"},
                          "ok", o);
  const double audit = APPENDS / seconds_since(start);

  std::vector<std::string> stored;
  for (const std::string& name : sec::verify_dir_report(dir, env).files) {
    std::ifstream in(dir / name);
    for (std::string l; std::getline(in, l);) stored.push_back(l);
  }
  const double bare = bare_rate(root / "bare.jsonl", stored);

  const fs::path big = root / "verify";
  build_folder(big, env, VERIFY_LINES);
  start = Steady::now();
  sec::DirReport report = sec::verify_dir_report(big, env);
  const double verify_rate = static_cast<double>(report.entries) / seconds_since(start);
  const bool intact = report.problems.empty() && report.entries == VERIFY_LINES;

  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("audit appends: %.0f per second\n", audit);
  std::printf("bare appends of the same lines, forced to disk: %.0f per second\n", bare);
  std::printf("verify: %.0f lines per second (%s; target >= 50000)\n", verify_rate,
              intact ? "intact" : "NOT INTACT");
  std::printf("target: 0.7\n");
  std::printf("ratio: %.3f\n", bare > 0 ? audit / bare : 0.0);
  return intact ? 0 : 1;
}
