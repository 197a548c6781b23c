/*
 * Exercises the hash-chained tool-call audit log. record_tool_call and record_admin_change append
 * one canonical JSON entry per call to a file per UTC day, and each entry's prev_hash names the
 * hash of the entry before it. A .chain-head.json marker tracks the newest file and last hash. The
 * AuditLog fixture points a plain and an encrypting environment at one folder, so encryption can
 * be switched per call. Tests cover redaction, concurrent and killed writers, torn lines,
 * encrypted lines, key unwrapping, restored histories and retention, using verify_dir and
 * verify_chain as the check after each write pattern.
 */
#include "ondrel/security/audit_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "ondrel/security/matter_io.h"
#include "ondrel/security/record_log.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "security_fixture.h"

namespace ondrel::security {
namespace {

using platform::Json;
using testing::fork_child;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::wait_child;

// Fields are read as UTC through timegm, defaulting to noon, and ms is added afterwards; for
// example, at(2026, 3, 1, 9, 5, 7, 42) is 09:05:07.042 UTC.
Clock::time_point at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return Clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Splits on line feeds and keeps an unterminated tail as its own line, while a final line feed
// adds no empty entry: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> raw_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = slurp(p);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class AuditLog : public testing::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    dir = tmp.path() / "audit";
    // plain_env drops the encryption variable so the default helper writes plaintext; env keeps
    // it, and both point at the same audit folder.
    plain_env = env;
    plain_env.erase("ONDREL_MATTER_ENCRYPTION");
    plain_env["ONDREL_AUDIT_DIR"] = dir.string();
    env["ONDREL_AUDIT_DIR"] = dir.string();
  }

  Json record(const std::string& tool, Clock::time_point now, const Json& args = Json::object(),
              const platform::Environ* e = nullptr) {
    RecordOptions o;
    o.now = now;
    o.env = e ? *e : plain_env;
    // Every helper call uses the same user, matter and ok outcome; e selects the environment,
    // plain by default.
    return record_tool_call(tool, args, AuditContext{"ann@firm.example", "acme"}, "ok", o);
  }

  fs::path dir;
  platform::Environ plain_env;
};

TEST_F(AuditLog, DryRunBuildsACorrectEntryAndWritesNothing) {
  platform::Environ none = plain_env;
  none.erase("ONDREL_AUDIT_DIR");
  RecordOptions o;
  o.env = none;
  o.now = at(2026, 3, 1, 9, 5, 7, 42);
  o.result = "r\xC3\xA9sult";
  o.duration_ms = 12.9;
  o.flags = {"admin"};
  // With no ONDREL_AUDIT_DIR the entry is built and returned but nothing is written, and with no
  // earlier entry it starts from GENESIS_HASH.
  Json e = record_tool_call("mail_search", {{"q", "x"}}, std::nullopt, "ok", o);
  EXPECT_EQ(e["prev_hash"], GENESIS_HASH);
  EXPECT_EQ(e["hash"], entry_hash(e));
  EXPECT_EQ(e["ts"], "2026-03-01T09:05:07.042Z");
  EXPECT_EQ(e["source"], "mail");
  EXPECT_EQ(e["user_email"], "");
  EXPECT_TRUE(e["matter_id"].is_null());
  // result_chars counts characters rather than bytes: the result is 7 bytes but counts as 6.
  EXPECT_EQ(e["result_chars"], 6);
  EXPECT_EQ(e["result_sha256"], platform::sha256_hex("r\xC3\xA9sult"));
  // 12.9 ms is truncated, not rounded, to 12.
  EXPECT_EQ(e["duration_ms"], 12);
  EXPECT_EQ(e["call_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(e["call_id"].get<std::string>()[12], '4');
  EXPECT_FALSE(fs::exists(dir));
  // An outcome string outside the accepted ones is refused with reason invalid_outcome.
  EXPECT_EQ(testing::reason_of([&] {
              record_tool_call("mail_search", Json::object(), std::nullopt, "maybe", o);
            }),
            "invalid_outcome");
}

TEST_F(AuditLog, EntriesChainWithinADayAndAcrossDays) {
  Json a = record("mail_search", at(2026, 3, 1, 10));
  Json b = record("mail_search", at(2026, 3, 1, 11));
  Json c = record("onedrive_list", at(2026, 3, 2, 0, 0, 1));
  // The chain runs across day files: c, the first entry of 2 March, links to b from 1 March.
  EXPECT_EQ(a["prev_hash"], GENESIS_HASH);
  EXPECT_EQ(b["prev_hash"], a["hash"]);
  EXPECT_EQ(c["prev_hash"], b["hash"]);

  const fs::path day1 = dir / "tool-calls-2026-03-01.jsonl";
  const fs::path day2 = dir / "tool-calls-2026-03-02.jsonl";
  EXPECT_EQ(raw_lines(day1), (std::vector<std::string>{canonical_json(a), canonical_json(b)}));
  EXPECT_EQ(mode_of(day1), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // The head marker records the newest file with its line count, byte size and last hash, in
  // exactly this key order.
  EXPECT_EQ(slurp(dir / ".chain-head.json"),
            R"({"file":"tool-calls-2026-03-02.jsonl","lines":1,"size":)" +
                std::to_string(fs::file_size(day2)) + R"(,"last_hash":")" +
                c["hash"].get<std::string>() + "\"}");
  EXPECT_EQ(mode_of(dir / ".chain-head.json"), 0600u);
  Json cut = *platform::parse_json(slurp(dir / ".chain-cutover.json"));
  EXPECT_EQ(cut["first_file"], "tool-calls-2026-03-01.jsonl");
  EXPECT_EQ(read_entries(day1, plain_env).size(), 2u);
  EXPECT_TRUE(verify_dir(dir, plain_env).empty());
  EXPECT_EQ(verify_dir_report(dir, plain_env).entries, 3u);
}

TEST_F(AuditLog, RedactionOfArgumentsAndErrors) {
  const std::string long600(600, 'x');
  Json args = {{"token_ref", "vault:abc"},
               {"Authorization", "Bearer zzz"},
               {"nested", {{"list", {{{"password", "p"}}, "ok"}}}},
               {"body", long600},
               {"n", 1.5}};
  Json out = redact_args(args);
  EXPECT_EQ(out["token_ref"], "[redacted]");
  EXPECT_EQ(out["Authorization"], "[redacted]");
  EXPECT_EQ(out["nested"]["list"][0]["password"], "[redacted]");
  EXPECT_EQ(out["nested"]["list"][1], "ok");
  // Long strings keep 500 characters and note the rest: 600 characters give 500 plus "...[+100
  // chars]". Values already redacted are left as they are, so redaction can run twice.
  EXPECT_EQ(out["body"], std::string(500, 'x') + "...[+100 chars]");
  EXPECT_EQ(out["n"], 1.5);
  Json already = {{"secret", {{"old", "[redacted]"}, {"new", "[redacted]"}}}};
  EXPECT_EQ(redact_args(already), already);

  RecordOptions o;
  o.env = plain_env;
  o.error = std::string(301, 'e');
  Json e = record_tool_call("agent_mail_search", {{"query", "privileged words"}}, std::nullopt,
                            "error", o);
  // For this tool a string query is replaced by its length, 16 characters here, and any other
  // value by a bare marker; errors keep 300 characters plus three dots.
  EXPECT_EQ(e["args"]["query"], "[redacted: 16 chars]");
  EXPECT_EQ(e["error"], std::string(300, 'e') + "...");
  Json f = record_tool_call("agent_mail_search", {{"query", 5}}, std::nullopt, "error", o);
  EXPECT_EQ(f["args"]["query"], "[redacted]");
  EXPECT_TRUE(verify_dir(dir, plain_env).empty());
}

TEST_F(AuditLog, AdministrativeChanges) {
  AdminChangeOptions o;
  o.env = plain_env;
  o.actor_oid = "oid-1";
  // Changes are given as key, old value, new value. Values of recovery_code and signing_key are
  // redacted while secret_ref and model keep theirs, and the actor's email is trimmed.
  Json e = record_admin_change(" it@firm.example ", "config.update",
                               {{"secret_ref", "old-ref", "new-ref"},
                                {"recovery_code", "1111", "2222"},
                                {"signing_key", "k1", "k2"},
                                {"model", "a", "b"}},
                               o);
  const Json& ch = e["args"]["changes"];
  EXPECT_EQ(ch["secret_ref"], (Json{{"old", "old-ref"}, {"new", "new-ref"}}));
  EXPECT_EQ(ch["recovery_code"], (Json{{"old", "[redacted]"}, {"new", "[redacted]"}}));
  EXPECT_EQ(ch["signing_key"], (Json{{"old", "[redacted]"}, {"new", "[redacted]"}}));
  EXPECT_EQ(ch["model"], (Json{{"old", "a"}, {"new", "b"}}));
  EXPECT_EQ(e["user_email"], "it@firm.example");
  EXPECT_EQ(e["flags"], Json::array({"admin"}));
  EXPECT_EQ(e["tool"], "admin_change");
  EXPECT_TRUE(verify_dir(dir, plain_env).empty());

  auto reason = [](auto fn) {
    try {
      fn();
    } catch (const platform::Error& err) {
      return err.reason();
    }
    return std::string("none");
  };
  // The refusals are a blank action, server mode with no audit folder configured, and a log folder
  // that cannot be created because its parent is a regular file.
  EXPECT_EQ(reason([&] { record_admin_change("a@b.c", "  ", {}, o); }), "invalid_action");
  AdminChangeOptions server = o;
  server.env.erase("ONDREL_AUDIT_DIR");
  server.env["ONDREL_MODE"] = "server";
  EXPECT_EQ(reason([&] { record_admin_change("a@b.c", "x", {}, server); }), "not_configured");
  // A folder that cannot be written: the change is refused.
  AdminChangeOptions broken = o;
  spit(tmp.path() / "file", "x");
  broken.log_dir = tmp.path() / "file" / "audit";
  EXPECT_EQ(reason([&] { record_admin_change("a@b.c", "x", {}, broken); }), "not_recorded");
}

// A writer that read its clock before another writer started the next day must not land in the
// older day's file, where it would reuse a previous hash and fork the chain for ever.
TEST_F(AuditLog, AWriterWithAnOlderClockContinuesTheNewestFile) {
  // a and late carry 1 March clocks, and b a 2 March clock 100 ms past midnight. late is written
  // after b, so it must follow b in the 2 March file rather than reopen 1 March.
  Json a = record("t_one", at(2026, 3, 1, 23, 59, 59, 900));
  Json b = record("t_two", at(2026, 3, 2, 0, 0, 0, 100));
  Json late = record("t_three", at(2026, 3, 1, 23, 59, 59, 950));
  EXPECT_EQ(late["prev_hash"], b["hash"]);
  EXPECT_EQ(raw_lines(dir / "tool-calls-2026-03-01.jsonl").size(), 1u);
  EXPECT_EQ(raw_lines(dir / "tool-calls-2026-03-02.jsonl").size(), 2u);
  EXPECT_TRUE(verify_dir(dir, plain_env).empty());

  // Many writers around midnight, each with its own clock.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        record("t_mid", (t % 2 == 0) ? at(2026, 3, 2, 23, 59, 59, 999) : at(2026, 3, 3, 0, 0, 0));
    });
  }
  for (auto& th : threads) th.join();
  // Half the threads stamp 23:59:59.999 on 2 March and half midnight of 3 March, 25 times each,
  // racing across the day change.
  EXPECT_TRUE(verify_dir(dir, plain_env).empty()) << ::testing::PrintToString(verify_dir(dir, plain_env));
  // 3 entries from above plus 4 threads times 25.
  EXPECT_EQ(verify_dir_report(dir, plain_env).entries, 103u);
}

// A crash in the middle of a line leaves it unterminated; the next entry starts on a line of
// its own and stays readable, and the chain continues from the last whole entry.
TEST_F(AuditLog, ATornFinalLineGetsALineFeedBeforeTheNextEntry) {
  Json a = record("t_one", at(2026, 3, 1));
  const fs::path day = dir / "tool-calls-2026-03-01.jsonl";
  {
    std::ofstream out(day, std::ios::app | std::ios::binary);
    out << R"({"schema":"tool-audit/1","ts":"2026-03-01T12:00:)";
  }
  Json b = record("t_two", at(2026, 3, 1, 13));
  std::vector<std::string> lines = raw_lines(day);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], canonical_json(b));
  EXPECT_EQ(b["prev_hash"], a["hash"]);
  // Verification reports the fragment by its line number, and verify_dir adds the file name in
  // front.
  EXPECT_EQ(verify_chain(day, GENESIS_HASH, plain_env),
            (std::vector<std::string>{"line 2: not valid JSON"}));
  EXPECT_EQ(verify_dir(dir, plain_env),
            (std::vector<std::string>{"tool-calls-2026-03-01.jsonl: line 2: not valid JSON"}));
}

// Writers killed at any point of an append leave a log that verifies once the next entry has
// been written (which also repairs an end marker the killed writer did not get to update).
TEST_F(AuditLog, WritersKilledMidAppendLeaveALogThatVerifies) {
  for (int round = 0; round < 15; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = fork_child([&] {
      ::close(fds[0]);
      for (int i = 0;; ++i) {
        // The pad grows from 0 to 120 bytes with i % 7, so kills land in lines of different sizes.
        record("t_kill", Clock::now(), {{"i", i}, {"pad", std::string(static_cast<size_t>(i % 7) * 20, 'p')}});
        char c = 'x';
        if (::write(fds[1], &c, 1) != 1) return 1;
      }
    });
    ::close(fds[1]);
    char buf;
    // The child is killed after 2, 3 or 4 acknowledged entries, depending on the round, possibly
    // in the middle of its next append.
    for (int seen = 0; seen < 2 + round % 3;) {
      ssize_t r = ::read(fds[0], &buf, 1);
      ASSERT_EQ(r, 1);
      ++seen;
    }
    ::kill(pid, SIGKILL);
    wait_child(pid);
    ::close(fds[0]);
    record("t_after", Clock::now());
    std::vector<std::string> problems = verify_dir(dir, plain_env);
    ASSERT_TRUE(problems.empty()) << "round " << round << ": " << problems.front();
  }
}

TEST_F(AuditLog, EncryptedLinesAndTheAuditKey) {
  Json a = record("t_one", at(2026, 3, 1), Json::object(), &env);
  const fs::path day = dir / "tool-calls-2026-03-01.jsonl";
  std::vector<std::string> lines = raw_lines(day);
  ASSERT_EQ(lines.size(), 1u);
  // The line is sealed, so the matter id does not appear in clear, and the audit key is stored
  // under .chain-keys for this log.
  EXPECT_TRUE(is_encrypted_line(lines[0]));
  EXPECT_EQ(lines[0].find("acme"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dir / ".chain-keys" / "audit-tool-calls" / ".matter-key"));
  EXPECT_FALSE(a.contains("audit_key_unwrapped"));  // the key was created, not unwrapped

  reset();  // a new process: the key is no longer cached
  Json b = record("t_two", at(2026, 3, 1, 13), Json::object(), &env);
  // After reset the key has to be unwrapped from storage, and the entry flags this with
  // audit_key_unwrapped.
  EXPECT_EQ(b["audit_key_unwrapped"], true);
  std::vector<Json> entries = read_entries(day, env);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], b);
  // A process with encryption off still reads and continues the sealed log.
  Json c = record("t_three", at(2026, 3, 1, 14));
  EXPECT_EQ(c["prev_hash"], b["hash"]);
  EXPECT_TRUE(verify_dir(dir, env).empty());
  EXPECT_EQ(plaintext_note(dir), "1 audit file from before audit encryption started is still "
                                 "unencrypted (tool-calls-2026-03-01.jsonl); to encrypt it, run: " +
                                     std::string(ENCRYPT_OLD_FILES_COMMAND));
}

TEST_F(AuditLog, ADayBegunInPlainStaysPlainUntilTheNextDay) {
  record("t_one", at(2026, 3, 1, 10));
  record("t_two", at(2026, 3, 1, 11), Json::object(), &env);
  record("t_three", at(2026, 3, 2, 9), Json::object(), &env);
  // Both 1 March lines are plain, including the one written with encryption on.
  for (const std::string& l : raw_lines(dir / "tool-calls-2026-03-01.jsonl"))
    EXPECT_FALSE(is_encrypted_line(l));
  EXPECT_TRUE(is_encrypted_line(raw_lines(dir / "tool-calls-2026-03-02.jsonl")[0]));
  EXPECT_EQ(plaintext_files(dir), (std::vector<std::string>{"tool-calls-2026-03-01.jsonl"}));
  EXPECT_TRUE(verify_dir(dir, env).empty());
}

TEST_F(AuditLog, BlockedEncryptionEntriesFallBackToPlainWhenTheKeyIsUnusable) {
  set_key_provider(std::make_shared<StaticKeyProvider>(std::nullopt));  // no master key at all
  RecordOptions o;
  o.env = env;
  o.now = at(2026, 3, 1);
  o.error = "encryption refused: free text";
  o.flags = {"encryption_blocked_key_unavailable"};
  Json e = record_tool_call("system_matter_encryption",
                            {{"requested", true},
                             {"backend", "cli"},
                             {"state", "not ok!"},
                             {"kit_path", "/secret/path/kit.json"}},
                            std::nullopt, "blocked", o);
  // Only requested and backend survive from the arguments, the free-text error is dropped, and the
  // plaintext fallback flag is appended to the given flags.
  EXPECT_EQ(e["args"], (Json{{"requested", true}, {"backend", "cli"}}));
  EXPECT_TRUE(e["error"].is_null());
  EXPECT_EQ(e["flags"], Json::array({"encryption_blocked_key_unavailable", PLAINTEXT_FALLBACK_FLAG}));
  std::vector<std::string> lines = raw_lines(dir / "tool-calls-2026-03-01.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], canonical_json(e));
  // Anything else fails, and a fallback line does not make the day plain.
  EXPECT_ANY_THROW(record("t_other", at(2026, 3, 1, 13), Json::object(), &env));
  EXPECT_TRUE(plaintext_files(dir).empty());
}

TEST_F(AuditLog, KeyUnwrapsAreAuditedAndRefusedWhenTheyCannotBe) {
  // No recorder installed: the store audits through the audit log by default.
  ::setenv("ONDREL_AUDIT_DIR", dir.c_str(), 1);
  MatterStore writer = store();
  writer.write_bytes("acme", "a.txt", "hello", env);
  MatterStore reader = store();
  EXPECT_EQ(reader.read_bytes("acme", "a.txt"), "hello");
  std::vector<Json> all;
  for (const std::string& f : verify_dir_report(dir, env).files)
    for (Json& e : read_entries(dir / f, env)) all.push_back(e);
  // The variable is cleared before FAIL, since FAIL returns from the test and would skip the
  // cleanup at its end.
  if (all.size() != 1u) {
    ::unsetenv("ONDREL_AUDIT_DIR");  // leave no audit folder behind for the other tests
    FAIL() << all.size() << " entries";
  }
  EXPECT_EQ(all[0]["tool"], "key_unwrap");
  EXPECT_EQ(all[0]["matter_id"], "acme");
  EXPECT_EQ(all[0]["args"]["provider"], "static");
  EXPECT_EQ(all[0]["flags"], Json::array({"key.unwrap"}));

  // The audit folder cannot be written: the key stays locked.
  spit(tmp.path() / "blocker", "x");
  ::setenv("ONDREL_AUDIT_DIR", (tmp.path() / "blocker" / "audit").c_str(), 1);
  MatterStore refused = store();
  try {
    refused.read_bytes("acme", "a.txt");
    ADD_FAILURE() << "the unwrap was not refused";
  } catch (const DecryptionError& e) {
    // A failed audit write becomes a DecryptionError with reason audit_failed, so the data is not
    // returned.
    EXPECT_EQ(e.reason(), "audit_failed");
  }
  ::unsetenv("ONDREL_AUDIT_DIR");
}

TEST_F(AuditLog, RestoredHistoriesAreLinkedAndChecked) {
  record("t_live", at(2026, 3, 1));
  const fs::path old = dir / "restored-2025";
  platform::Environ old_env = plain_env;
  old_env["ONDREL_AUDIT_DIR"] = old.string();
  RecordOptions o;
  o.env = old_env;
  o.now = at(2025, 6, 1);
  // The restored folder gets its own chain, whose last hash record_history_restored must report.
  Json last = record_tool_call("t_old", Json::object(), std::nullopt, "ok", o);

  RestoredHistory h = record_history_restored("restored-2025", std::nullopt, plain_env);
  EXPECT_EQ(h.folder, "restored-2025");
  EXPECT_EQ(h.old_last_hash, last["hash"].get<std::string>());
  EXPECT_EQ(h.old_files, 1u);
  EXPECT_TRUE(h.problems.empty());
  EXPECT_TRUE(verify_restored_history(dir, plain_env).empty());
  EXPECT_TRUE(verify_dir(dir, plain_env).empty());

  // Appending to the restored folder after linking it makes its recorded last hash stale, and
  // verification reports that.
  record_tool_call("t_old", Json::object(), std::nullopt, "ok", o);
  EXPECT_EQ(verify_restored_history(dir, plain_env),
            (std::vector<std::string>{
                "restored-2025: restored audit history changed after it was restored."}));
  fs::create_directories(dir / "restored-2024");
  // restored-2024 is reported before restored-2025, as a folder that was never linked.
  EXPECT_EQ(verify_restored_history(dir, plain_env).front(),
            "restored-2024: restored audit history is not linked into the audit log.");
  try {
    // A folder that is not a restored history, here the temporary root, is refused.
    record_history_restored(tmp.path(), std::nullopt, plain_env);
    ADD_FAILURE();
  } catch (const AuditHistoryError& e) {
    EXPECT_EQ(std::string(e.what()), "Not a restored audit history folder.");
  }
}

TEST(AuditRetention, Years) {
  struct Case {
    std::optional<std::string> value;
    std::string expect;  // a number, or the error message
  };
  // Unset or blank gives 7 years and surrounding blanks are trimmed. Non-numbers and negatives are
  // rejected as not positive integers, and 0 fails the separate minimum check.
  const std::vector<Case> cases = {
      {std::nullopt, "7"},
      {" ", "7"},
      {" 10 ", "10"},
      {"abc", "ONDREL_AUDIT_RETENTION_YEARS must be a positive integer, got 'abc'"},
      {"-3", "ONDREL_AUDIT_RETENTION_YEARS must be a positive integer, got '-3'"},
      {"0", "ONDREL_AUDIT_RETENTION_YEARS must be >= 1, got 0"},
  };
  for (const Case& c : cases) {
    platform::Environ env;
    if (c.value) env[std::string(ENV_RETENTION)] = *c.value;
    std::string got;
    try {
      got = std::to_string(retention_years(env));
    } catch (const AuditError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expect) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace ondrel::security
