// `ondrel audit verify` and `ondrel audit tail`, run as a real child process against audit
// folders written by the library, and an independent Python check of the same files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "ondrel/security/audit_log.h"
#include "ondrel/security/matter_io.h"
#include "ondrel/security/matter_store.h"
#include "ondrel/security/record_log.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace sec = ondrel::security;
using platform::Json;

namespace {

// Built once from MAROVEN_BIN_DIR, which the build supplies; SetUp asserts that the file exists
// before any test runs it.
const fs::path& program() {
  static const fs::path p = fs::path(MAROVEN_BIN_DIR) / "ondrel";
  return p;
}

// The program path becomes argv[0] in front of the caller's arguments, and each run is given 120
// seconds.
platform::ProcessResult ondrel(std::vector<std::string> args) {
  args.insert(args.begin(), program().string());
  return platform::run_process(args, std::chrono::seconds(120));
}

// Each PATH entry is tried in order, and the first executable python3 wins; with PATH unset, only
// /usr/bin and /bin are searched, and nullopt means no match was found.
std::optional<fs::path> python3() {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    fs::path p = fs::path(d) / "python3";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// tm_mon counts from zero, so 2 is March, and timegm reads the fields as UTC; for example day(2,
// 10) is 2026-03-02T10:00:00Z, the first timestamp the tail test expects.
sec::Clock::time_point day(int d, int hour) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = d;
  tm.tm_hour = hour;
  return sec::Clock::from_time_t(::timegm(&tm));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline drops each newline, so a file written by write_lines reads back with no empty trailing
// element.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::stringstream in(slurp(p));
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Truncates and rewrites the file with each line followed by a newline, which lines_of splits on;
// the tampering cases rewrite whole files this way.
void write_lines(const fs::path& p, const std::vector<std::string>& lines) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (const std::string& l : lines) out << l << "\n";
}

class AuditTool : public ::testing::Test {
 protected:
  // ONDREL_AUDIT_DIR is removed from this process so the "no audit directory" case does not depend
  // on the shell that ran the tests; env carries the audit folder and HOME, both inside this
  // test's TempDir, to the library.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program())) << "build the ondrel program first";
    ::unsetenv("ONDREL_AUDIT_DIR");
    dir = tmp.path() / "audit";
    env = {{"ONDREL_AUDIT_DIR", dir.string()}, {"HOME", tmp.path().string()}};
  }

  // Three days of three entries each, with text that exercises the canonical form.
  void write_three_days(const platform::Environ& e) {
    // The first argument set holds multibyte UTF-8, a quote, a backslash, control characters and
    // DEL; the second holds very large, very small, long integer and whole-valued numbers; the
    // third holds nesting with true, null and a negative value.
    const std::vector<Json> args = {
        {{"text", "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ \x01\n\t\x7F"}, {"n", 0.1}},
        {{"big", 1e16}, {"small", 1e-5}, {"int", 1234567890123LL}, {"whole", 2.0}},
        {{"nested", {{"list", {true, nullptr, "x"}}}}, {"neg", -7}}};
    // Days 1 to 3 at 09:00, 10:00 and 11:00, so each day file has three entries and nine in all;
    // the third entry of each day has no matter, which tail prints as matter=None.
    for (int d = 1; d <= 3; ++d) {
      for (int i = 0; i < 3; ++i) {
        sec::RecordOptions o;
        o.env = e;
        o.now = day(d, 9 + i);
        o.flags = {"admin", "key.unwrap"};
        o.result = "r";
        sec::record_tool_call("mail_search", args[static_cast<size_t>(i)],
                              sec::AuditContext{"ann@firm.example", i == 2 ? std::nullopt
                                                                           : std::optional<std::string>("acme")},
                              "ok", o);
      }
    }
  }

  // Only single-digit days fit this name, which matches the one to three used here.
  fs::path file(int d) const { return dir / ("tool-calls-2026-03-0" + std::to_string(d) + ".jsonl"); }

  TempDir tmp;
  fs::path dir;
  platform::Environ env;
};

TEST_F(AuditTool, VerifyAndTailOfAnIntactLog) {
  write_three_days(env);
  platform::ProcessResult all = ondrel({"audit", "verify", "--dir", dir.string()});
  EXPECT_EQ(all.exit_status, 0);
  EXPECT_EQ(all.output, "Audit log intact: 3 files from 2026-03-01 to 2026-03-03, 9 entries.\n");

  // With --date, only that day's file is checked, and the report takes a different form from the
  // whole-folder summary.
  platform::ProcessResult one = ondrel({"audit", "verify", "--dir", dir.string(), "--date", "2026-03-02"});
  EXPECT_EQ(one.exit_status, 0);
  EXPECT_EQ(one.output, "OK: 3 entries, chain intact\n");

  // -n 2 on day 2 gives the 10:00 and 11:00 entries, oldest first.
  platform::ProcessResult tail =
      ondrel({"audit", "tail", "--dir", dir.string(), "--date", "2026-03-02", "-n", "2"});
  EXPECT_EQ(tail.exit_status, 0);
  EXPECT_EQ(tail.output,
            "2026-03-02T10:00:00.000Z ok mail_search user=ann@firm.example matter=acme "
            "flags=admin,key.unwrap\n"
            "2026-03-02T11:00:00.000Z ok mail_search user=ann@firm.example matter=None "
            "flags=admin,key.unwrap\n");
  EXPECT_EQ(ondrel({"audit", "tail", "--dir", dir.string(), "--date", "2026-03-02", "-n", "0"}).output,
            "");

  // A missing date makes verify exit with 1 but tail with 0, and both print the same message.
  const std::string missing = (dir / "tool-calls-2026-04-01.jsonl").string();
  platform::ProcessResult v = ondrel({"audit", "verify", "--dir", dir.string(), "--date", "2026-04-01"});
  EXPECT_EQ(v.exit_status, 1);
  EXPECT_EQ(v.output, "File not found: " + missing + "\n");
  platform::ProcessResult t = ondrel({"audit", "tail", "--dir", dir.string(), "--date", "2026-04-01"});
  EXPECT_EQ(t.exit_status, 0);
  EXPECT_EQ(t.output, "File not found: " + missing + "\n");

  // An impossible date, a path and a date without zero padding are all rejected with exit status
  // 2.
  for (const char* bad : {"2026-02-30", "../../etc", "2026-3-1"})
    EXPECT_EQ(ondrel({"audit", "verify", "--dir", dir.string(), "--date", bad}).exit_status, 2) << bad;
  platform::ProcessResult none = ondrel({"audit", "tail"});
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_EQ(none.output, "No audit directory configured. Set ONDREL_AUDIT_DIR environment variable.\n");

  // An empty folder counts as intact, with zero files and zero entries.
  TempDir empty;
  EXPECT_EQ(ondrel({"audit", "verify", "--dir", empty.path().string()}).output,
            "Audit log intact: 0 files, 0 entries.\n");
}

// Code we did not write recomputes every hash from the documented canonical form and agrees
// with the verifier, on an intact log and on an edited one.
TEST_F(AuditTool, AnIndependentCheckAgreesWithVerify) {
  std::optional<fs::path> py = python3();
  if (!py) GTEST_SKIP() << "python3 is not installed";
  write_three_days(env);
  // A Python script that recomputes each hash from the files and prints "OK <count>" or one line
  // for each mismatch.
  const std::string script = MAROVEN_SOURCE_DIR "/tests/tools/audit_chain_check.py";
  auto check = [&] {
    return platform::run_process({py->string(), script, file(1).string(), file(2).string(),
                                  file(3).string()},
                                 std::chrono::seconds(60));
  };
  platform::ProcessResult ok = check();
  EXPECT_EQ(ok.exit_status, 0) << ok.output;
  EXPECT_EQ(ok.output, "OK 9\n");
  EXPECT_EQ(ondrel({"audit", "verify", "--dir", dir.string()}).exit_status, 0);

  std::vector<std::string> lines = lines_of(file(2));
  Json e = *platform::parse_json(lines[1]);
  e["args"]["neg"] = -8;
  lines[1] = sec::canonical_json(e);
  write_lines(file(2), lines);
  platform::ProcessResult bad = check();
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.output, "tool-calls-2026-03-02.jsonl: line 2: hash mismatch\n");
  platform::ProcessResult v = ondrel({"audit", "verify", "--dir", dir.string()});
  EXPECT_EQ(v.exit_status, 1);
  EXPECT_EQ(v.output, "tool-calls-2026-03-02.jsonl: line 2: hash mismatch (entry was edited)\n");
}

TEST_F(AuditTool, EveryKindOfTamperingIsReported) {
  write_three_days(env);
  const std::string f1 = "tool-calls-2026-03-01.jsonl", f2 = "tool-calls-2026-03-02.jsonl",
                    f3 = "tool-calls-2026-03-03.jsonl";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;
    std::string output;
  };
  // Each case tampers with one aspect and lists the exact report that verify should print.
  const std::vector<Case> cases = {
      {"edited field",
       [&](const fs::path& d) {
         std::vector<std::string> l = lines_of(d / f2);
         // Overwrites the first three characters of the address, "ann", with "eve", leaving the
         // stored hash stale.
         size_t at = l[0].find("ann@firm.example");
         l[0].replace(at, 3, "eve");
         write_lines(d / f2, l);
       },
       f2 + ": line 1: hash mismatch (entry was edited)\n"},
      {"edited field with its hash recomputed",
       [&](const fs::path& d) {
         std::vector<std::string> l = lines_of(d / f2);
         Json e = *platform::parse_json(l[0]);
         e["user_email"] = "eve@firm.example";
         e["hash"] = sec::entry_hash(e);
         l[0] = sec::canonical_json(e);
         write_lines(d / f2, l);
       },
       f2 + ": line 2: chain broken (an entry before it was removed or changed)\n"},
      {"deleted last line",
       [&](const fs::path& d) {
         // Every remaining line still chains correctly, so only the newest file's saved end marker
         // reveals the loss.
         std::vector<std::string> l = lines_of(d / f3);
         l.pop_back();
         write_lines(d / f3, l);
       },
       "The newest audit file does not match its saved end marker; entries may have been removed "
       "from the end of " + f3 + ".\n"},
      {"deleted middle day file", [&](const fs::path& d) { fs::remove(d / f2); },
       f3 + ": line 1: does not follow on from previous file; a file in between may have been "
            "deleted or changed.\n"},
      {"swapped lines",
       [&](const fs::path& d) {
         std::vector<std::string> l = lines_of(d / f1);
         std::swap(l[0], l[1]);
         write_lines(d / f1, l);
       },
       f1 + ": line 1: does not follow on from previous file; a file in between may have been "
            "deleted or changed.\n" +
           f1 + ": line 2: chain broken (an entry before it was removed or changed)\n" + f1 +
           ": line 3: chain broken (an entry before it was removed or changed)\n"},
  };
  // Each case works on its own copy of the untouched log, so one case's tampering cannot affect
  // the next.
  for (const Case& c : cases) {
    TempDir copy;
    const fs::path d = copy.path() / "audit";
    fs::copy(dir, d, fs::copy_options::recursive);
    c.tamper(d);
    platform::ProcessResult r = ondrel({"audit", "verify", "--dir", d.string()});
    EXPECT_EQ(r.exit_status, 1) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

// Sealed lines: verify opens them with the master key from the keychain, and a flipped base64
// character is reported on its line.
TEST_F(AuditTool, AFlippedCharacterInASealedLineIsReported) {
  // While the days are written, a static key provider supplies this random 32-byte key, so matter
  // lines are sealed; the provider is cleared straight afterwards.
  const std::string key = platform::random_bytes(32);
  platform::Environ sealed = env;
  sealed["ONDREL_DATA_ROOT"] = (tmp.path() / "data").string();
  sealed["ONDREL_LOG_ROOT"] = (tmp.path() / "logs").string();
  sealed["ONDREL_MATTER_ENCRYPTION"] = "1";
  sealed["ONDREL_LLM_BACKEND"] = "api";
  const fs::path kit = tmp.path() / "kit.json";
  std::ofstream(kit) << R"({"v": 1, "acknowledged_at": "2026-01-01T00:00:00Z"})";
  sealed["ONDREL_RECOVERY_KIT_PATH"] = kit.string();
  sec::set_key_provider(std::make_shared<sec::StaticKeyProvider>(platform::SecretBytes(key)));
  write_three_days(sealed);
  sec::set_key_provider(nullptr);
  // The child has no key provider, so the same key is stored base64-encoded in the keychain under
  // the entry name derived from these settings.
  const std::string entry = sec::keyring_username(std::nullopt, sealed);
  std::shared_ptr<platform::Keychain> keychain = platform::default_keychain();
  keychain->write("ondrel", entry, platform::b64encode(key));

  // The child finds the master key through the data root, as a server's own tool would.
  for (const auto& [k, v] : sealed) ::setenv(k.c_str(), v.c_str(), 1);
  ::unsetenv("ONDREL_AUDIT_DIR");
  std::vector<std::string> l = lines_of(file(2));
  // Guards the premise: the line to be altered must actually be sealed.
  ASSERT_TRUE(sec::is_encrypted_line(l[1]));
  platform::ProcessResult intact = ondrel({"audit", "verify", "--dir", dir.string()});
  // Character 20 becomes 'B' if it was 'A' and 'A' otherwise, so it always changes and stays
  // within the base64 alphabet; the failure then comes from opening the line, not from decoding
  // it.
  char& c = l[1][20];
  c = c == 'A' ? 'B' : 'A';
  write_lines(file(2), l);
  platform::ProcessResult r = ondrel({"audit", "verify", "--dir", dir.string()});
  // Environment variables and the keychain entry are removed before any result is checked.
  for (const auto& [k, v] : sealed) ::unsetenv(k.c_str());
  keychain->remove("ondrel", entry);

  EXPECT_EQ(intact.exit_status, 0) << intact.output;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.output,
            "tool-calls-2026-03-02.jsonl: line 2: cannot be decrypted (wrong key or the line was "
            "changed)\n"
            "tool-calls-2026-03-02.jsonl: line 3: chain broken (an entry before it was removed or "
            "changed)\n");
}

}  // namespace
