// Encrypted record logs: rotation of a plain log on the first sealed append, the registry,
// refusals, reading past bad lines, removal, in-place sealing (also when killed half-way),
// line splitting at line feeds only, and appends from two processes.
#include "ondrel/security/record_log.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <random>
#include <set>
#include <thread>

#include "platform/text.h"
#include "security_fixture.h"

namespace ondrel::security::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the date part of a rotated copy's expected name as YYYY-MM-DD in UTC; the 16-byte buffer
// holds those 10 characters and the terminating NUL.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Splits a file with the library's own split_record_lines, so the tests see records exactly as the
// library splits them.
std::vector<std::string> lines_of(const fs::path& p) {
  const std::string text = slurp(p);
  std::vector<std::string> out;
  for (std::string_view l : split_record_lines(text)) out.emplace_back(l);
  return out;
}

// Modification time in nanoseconds; st starts zeroed, so a path that cannot be stat'ed gives 0.
int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Example: 2000 s and 500 ns give 2000000000500, the value checked after in-place sealing
  // restores the times.
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// Builds on the Installation fixture, which supplies env, logs, tmp and the key provider used
// below.
class RecordLogTest : public Installation {
 protected:
  // The fixture environment without ONDREL_MATTER_ENCRYPTION, standing for a process where
  // encryption is off.
  platform::Environ plain_env() const {
    platform::Environ e = env;
    e.erase("ONDREL_MATTER_ENCRYPTION");
    return e;
  }
};

// With encryption on, the first sealed append copies the two plain lines to a dated pre-encryption
// file and leaves the live log holding only the new sealed line, mode 0600, with its key file
// under logs/sent-log.
TEST_F(RecordLogTest, FirstSealedAppendMovesThePlainLogAside) {
  const fs::path sent = logs / "sent.jsonl";
  spit(sent, "{\"n\": 1}\n{\"n\": 2}\n");
  append_line(sent, "{\"n\": 3}", 30.0, false, env);
  const fs::path copy = logs / ("sent.jsonl.pre-encryption-" + today());
  EXPECT_EQ(slurp(copy), "{\"n\": 1}\n{\"n\": 2}\n");
  std::vector<std::string> now = lines_of(sent);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(is_encrypted_line(now[0]));
  EXPECT_EQ(mode_of(sent), 0600u);
  EXPECT_TRUE(fs::exists(logs / "sent-log" / ".matter-key"));
  // The envelope opens under the slug sent-log, and read_record_log returns the copy's lines
  // before the live log's.
  EXPECT_EQ(decrypt_line("sent-log", now[0], std::nullopt, env), "{\"n\": 3}");
  EXPECT_THAT(read_record_log(sent, std::nullopt, env),
              ElementsAre("{\"n\": 1}", "{\"n\": 2}", "{\"n\": 3}"));

  // A plain line slipped in by a writer outside the library: the next append rotates again.
  spit(sent, "{\"n\": 4}\n");
  // The first dated name is already taken, so this rotation produces the "-2" copy.
  append_line(sent, "{\"n\": 5}", 30.0, false, env);
  // A hand-made "-10" copy checks that suffixes sort by number: as text, "-10" would come before
  // "-2".
  spit(logs / ("sent.jsonl.pre-encryption-" + today() + "-10"), "{\"n\": 0}\n");
  // The bare dated copy comes first, then the numbered ones in numeric order.
  EXPECT_THAT(pre_encryption_files(sent),
              ElementsAre(copy, logs / ("sent.jsonl.pre-encryption-" + today() + "-2"),
                          logs / ("sent.jsonl.pre-encryption-" + today() + "-10")));
  // Copies in that order, then the live log: {1,2} from the first copy, {4} from "-2", {0} from
  // "-10", then the sealed {5}.
  EXPECT_THAT(read_record_log(sent, std::nullopt, env),
              ElementsAre("{\"n\": 1}", "{\"n\": 2}", "{\"n\": 4}", "{\"n\": 0}", "{\"n\": 5}"));

  // An append to a rotated copy is an ordinary plain append.
  append_line(copy, "{\"n\": 9}", 30.0, false, env);
  // The copy stays a plain file: the new line is readable as written.
  EXPECT_EQ(lines_of(copy).back(), "{\"n\": 9}");
  // A rotated copy still maps to its parent's slug, which is how removal and reading find the
  // copies.
  EXPECT_EQ(record_log_slug(copy, std::nullopt, env), "sent-log");
}

// A slug comes from where a file sits: only the listed folder depths under logs match, so
// audit/deeper and a sent.jsonl outside logs get no slug.
TEST_F(RecordLogTest, RegistryPatternsCountSlashes) {
  const std::vector<std::pair<fs::path, std::optional<std::string>>> cases = {
      {logs / "autonomy" / "perimeter-drops.jsonl", "perimeter-drops"},
      {logs / "audit" / "tool-calls-2026-01-01.jsonl", "audit-tool-calls"},
      {logs / "audit" / "deeper" / "tool-calls-2026-01-01.jsonl", std::nullopt},
      {logs / "sent.jsonl", "sent-log"},
      {logs / "other.jsonl", std::nullopt},
      {tmp.path() / "sent.jsonl", std::nullopt},
  };
  // Streaming the path names the failing case.
  for (const auto& [path, slug] : cases) EXPECT_EQ(record_log_slug(path, std::nullopt, env), slug) << path;
  platform::Environ e = env;
  // ONDREL_AUDIT_DIR moves the audit-tool-calls pattern to another folder.
  e["ONDREL_AUDIT_DIR"] = (tmp.path() / "aud").string();
  EXPECT_EQ(record_log_slug(tmp.path() / "aud" / "tool-calls-x.jsonl", std::nullopt, e),
            "audit-tool-calls");
}

// A line with CR or LF is refused as invalid_line, and the file is never created.
TEST_F(RecordLogTest, RefusalsComeBeforeAnythingIsWritten) {
  const fs::path review = logs / "review-log.jsonl";
  EXPECT_EQ(reason_of([&] { append_line(review, "a\rb", 30.0, false, env); }), "invalid_line");
  EXPECT_EQ(reason_of([&] { append_line(review, "a\nb", 30.0, false, env); }), "invalid_line");
  EXPECT_FALSE(fs::exists(review));

  // A plain log on a server: refused unless the line holds no client content.
  platform::Environ server = plain_env();
  // In server mode with encryption off, a plain line is refused unless the fourth argument is
  // true; the refusal also leaves no file behind.
  server["ONDREL_MODE"] = "server";
  EXPECT_EQ(reason_of([&] { append_line(review, "{\"client\": 1}", 30.0, false, server); }),
            "plain_write_refused");
  EXPECT_FALSE(fs::exists(review));
  append_line(review, "{\"count\": 1}", 30.0, true, server);
  EXPECT_THAT(lines_of(review), ElementsAre("{\"count\": 1}"));

  // A sealed log takes no plain line from a process that cannot reach its key.
  const fs::path sent = logs / "sent.jsonl";
  // Makes sent.jsonl a sealed log before the key is taken away.
  append_line(sent, "sealed", 30.0, false, env);
  // A provider that has no key, so this process cannot seal.
  set_key_provider(std::make_shared<StaticKeyProvider>(std::nullopt));
  const std::string before = slurp(sent);
  // Even with the fourth argument set, a plain line may not go into a log that already holds
  // sealed lines.
  std::string msg = message_of([&] { append_line(sent, "plain?", 30.0, true, plain_env()); });
  EXPECT_EQ(msg,
            "record log is encrypted; refusing to append a plaintext line (encryption is off in "
            "this process)");
  // The refused append left the file byte-for-byte as it was.
  EXPECT_EQ(slurp(sent), before);
  // With the key at hand, a process where encryption is off still seals.
  set_key_provider(provider);
  // Encryption is off in plain_env, yet the line is sealed because the key can be reached.
  append_line(sent, "sealed too", 30.0, false, plain_env());
  // read_lines decrypts, so both lines come back as plain text.
  EXPECT_THAT(read_lines(sent, std::nullopt, env), ElementsAre("sealed", "sealed too"));
}

// Audit day files belong to the audit log: each of the five record-log operations below refuses
// them with audit_log_file and leaves the file unchanged.
TEST_F(RecordLogTest, AuditFilesAreLeftToTheAuditLog) {
  const fs::path audit = logs / "audit" / "tool-calls-2026-01-01.jsonl";
  spit(audit, "{}\n");
  for (auto& attempt : std::vector<std::function<void()>>{
           [&] { append_line(audit, "{}", 30.0, false, env); },
           [&] { read_lines(audit, std::nullopt, env); },
           [&] { read_record_log(audit, std::nullopt, env); },
           [&] { remove_record_lines(audit, [](const std::string&) { return true; }, env); },
           [&] { encrypt_plaintext_lines(audit, 30.0, env); }}) {
    EXPECT_EQ(reason_of(attempt), "audit_log_file");
  }
  EXPECT_EQ(slurp(audit), "{}\n");
}

TEST_F(RecordLogTest, ReadersSkipBadEnvelopesAndSplitOnlyAtLineFeeds) {
  const fs::path sent = logs / "sent.jsonl";
  // The record contains line separator, next line, vertical tab, form feed and file separator
  // characters; some line splitters break on these, but record logs must split only at line feeds.
  const std::string odd = "{\"t\": \"a\xe2\x80\xa8" "b\xc2\x85" "c\x0b" "d\x0c" "e\x1c" "f\"}";
  append_line(sent, "first", 30.0, false, env);
  append_line(sent, odd, 30.0, false, env);
  append_line(sent, "last", 30.0, false, env);
  std::string raw = slurp(sent);
  std::vector<std::string> l = lines_of(sent);
  // Changes the character at offset 20 of the third sealed line, always to a different letter (A
  // becomes B, anything else becomes A), so that line no longer decrypts.
  raw.replace(raw.find(l[2]) + 20, 1, l[2][20] == 'A' ? "B" : "A");  // corrupt the third line
  // Adds a CRLF-ended empty line and a line of spaces, both of which readers skip.
  spit(sent, raw + "\r\n  \n");
  // The corrupted "last" line and the blank lines are dropped, and the odd record reads back as
  // one line.
  EXPECT_THAT(read_lines(sent, std::nullopt, env), ElementsAre("first", odd));
  // Opening the damaged envelope directly throws instead of skipping it.
  EXPECT_THROW(decrypt_line("sent-log", lines_of(sent)[2], std::nullopt, env), RecordLogError);
  EXPECT_EQ(reason_of([&] { decrypt_line("sent-log", "plain", std::nullopt, env); }),
            "not_encrypted_line");
  // A missing log reads as empty rather than failing.
  EXPECT_TRUE(read_lines(logs / "missing.jsonl", std::nullopt, env).empty());

  // A plain record holding those characters stays one record through every operation.
  const fs::path review = logs / "review-log.jsonl";
  // The CR before the final LF is stripped on read.
  spit(review, odd + "\n" + "{\"other\": 1}\r\n");
  EXPECT_THAT(read_lines(review, std::nullopt, env), ElementsAre(odd, "{\"other\": 1}"));
  // Returns how many records were removed.
  EXPECT_EQ(remove_record_lines(review, [](const std::string& s) { return s == "{\"other\": 1}"; }, env),
            1u);
  // The odd record survives removal byte-for-byte and still ends in a single LF.
  EXPECT_EQ(slurp(review), odd + "\n");
  EXPECT_EQ(encrypt_plaintext_lines(review, 30.0, env), 1u);
  EXPECT_THAT(read_lines(review, std::nullopt, env), ElementsAre(odd));
}

// Removal covers the live log and its pre-encryption copy. Lines it cannot decrypt, or that make
// the predicate throw, are kept. A copy emptied by removal is deleted.
TEST_F(RecordLogTest, RemovalKeepsWhatItCannotJudgeAndDropsBlankedCopies) {
  const fs::path sent = logs / "sent.jsonl";
  // This plain line is moved to a pre-encryption copy by the first sealed append below.
  spit(sent, "old-drop\n");
  append_line(sent, "new-keep", 30.0, false, env);
  append_line(sent, "new-drop", 30.0, false, env);
  append_line(sent, "boom", 30.0, false, env);
  std::vector<std::string> l = lines_of(sent);
  // Carries the sealed-line prefix, but what follows is not a valid envelope.
  std::string undecryptable = std::string(LINE_MAGIC) + "QUJD";  // not a blob
  // Live log now: new-keep, new-drop, the undecryptable line, boom; old-drop sits in the copy.
  spit(sent, l[0] + "\n" + l[1] + "\n" + undecryptable + "\n" + l[2] + "\n");
  size_t n = remove_record_lines(
      sent,
      [](const std::string& s) {
        // The predicate throws for this line, so removal keeps it instead of failing.
        if (s == "boom") throw std::runtime_error("predicate failed");
        return s.find("drop") != std::string::npos;
      },
      env);
  // Two removed: new-drop from the live log and old-drop from the copy.
  EXPECT_EQ(n, 2u);
  EXPECT_THAT(lines_of(sent), ElementsAre(l[0], undecryptable, l[2]));
  // The copy held only old-drop, so it is now empty and is removed.
  EXPECT_TRUE(pre_encryption_files(sent).empty());
}

TEST_F(RecordLogTest, InPlaceSealingKeepsEnvelopesAndTimes) {
  const fs::path review = logs / "review-log.jsonl";
  append_line(review, "already sealed", 30.0, false, env);
  const std::string sealed_line = lines_of(review)[0];
  const int64_t t0 = mtime_ns(review);
  // With nothing to seal, it returns 0 and leaves the file untouched, mtime included.
  EXPECT_EQ(encrypt_plaintext_lines(review, 30.0, env), 0u);
  EXPECT_EQ(mtime_ns(review), t0);

  // Plain lines with surrounding spaces, an existing envelope and an empty line.
  spit(review, "  plain one \n" + sealed_line + "\n\nplain two\n");
  // Access time 1000 s and modification time 2000 s + 500 ns, so the test can check that sealing
  // restores them.
  struct timespec times[2] = {{1000, 0}, {2000, 500}};
  ::utimensat(AT_FDCWD, review.c_str(), times, 0);
  EXPECT_EQ(encrypt_plaintext_lines(review, 30.0, env), 2u);
  std::vector<std::string> l = lines_of(review);
  // Four lines: plain one sealed, the old envelope unchanged, the empty line kept, plain two
  // sealed.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_TRUE(is_encrypted_line(l[0]));
  EXPECT_EQ(l[1], sealed_line);
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(mtime_ns(review), int64_t{2000} * 1000000000 + 500);
  // The surrounding spaces of "  plain one " do not survive: it reads back trimmed.
  EXPECT_THAT(read_lines(review, std::nullopt, env),
              ElementsAre("plain one", "already sealed", "plain two"));
  // A path with no slug is refused as not_a_record_log.
  EXPECT_EQ(reason_of([&] { encrypt_plaintext_lines(logs / "other.jsonl", 30.0, env); }),
            "not_a_record_log");
}

// Killed at any moment, the log is either as it was or wholly sealed.
TEST_F(RecordLogTest, KilledInPlaceSealingLeavesTheLogWholeOrConverted) {
  const fs::path review = logs / "review-log.jsonl";
  std::string original;
  // 1000 records, each ending in LF.
  for (int i = 0; i < 1000; ++i) original += "{\"i\": " + std::to_string(i) + "}\n";
  std::vector<std::string> expected;
  for (std::string_view l : split_record_lines(original)) expected.emplace_back(l);
  // Creates the review-log key up front, so every later run, timed or killed, finds it already in
  // place.
  store_for(logs, "log", env)->encrypt_blob("review-log", "make its key", env);
  // How long one whole run takes here, so that the kills land before, during and after it.
  spit(review, original);
  auto started = std::chrono::steady_clock::now();
  // One full run in a child process, timed; the child exits 0 only if all 1000 lines were sealed.
  ASSERT_EQ(wait_child(fork_child([&] { return encrypt_plaintext_lines(review, 30.0, env) == 1000 ? 0 : 1; })), 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  // A fixed seed makes the kill moments repeat from run to run.
  std::mt19937 rng(7);
  for (int round = 0; round < 10; ++round) {
    spit(review, original);
    // The child writes one byte just before it starts sealing, and the parent blocks until that
    // byte arrives, so the random delay counts from the start of the run rather than from fork.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = fork_child([&] {
      ::close(ready[0]);
      if (::write(ready[1], "x", 1) != 1) return 5;
      encrypt_plaintext_lines(review, 30.0, env);
      return 0;
    });
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // Not a wait for anything: a random moment at which to kill the run.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span + span / 5 + 1)));
    ::kill(pid, SIGKILL);
    wait_child(pid);
    const std::string now = slurp(review);
    // Killed before any visible change: the log is exactly the original.
    if (now == original) continue;
    std::vector<std::string> l = lines_of(review);
    // Otherwise the log must be fully converted: same count, every line sealed, decrypting to the
    // originals in order.
    ASSERT_EQ(l.size(), expected.size()) << "round " << round;
    for (const std::string& line : l) ASSERT_TRUE(is_encrypted_line(line)) << "round " << round;
    EXPECT_EQ(read_lines(review, std::nullopt, env), expected) << "round " << round;
  }
  // A leftover temporary file of a killed run is cleared by the next run.
  spit(review, original);
  EXPECT_EQ(encrypt_plaintext_lines(review, 30.0, env), 1000u);
  for (const auto& e : fs::directory_iterator(logs))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".enc-")));
}

// Two processes append to one sealed log at the same time; no record may be lost, duplicated or
// torn.
TEST_F(RecordLogTest, TwoProcessesAppendFiveThousandRecordsEach) {
  const fs::path outbox = logs / "clarification-outbox.jsonl";
  // Creates the key and a sealed log before the children race, so neither of them does the first
  // sealed append.
  append_line(outbox, "{\"start\": true}", 30.0, false, env);
  std::vector<pid_t> kids;
  for (char who : {'a', 'b'}) {
    // who is captured by value, since the loop variable changes before the child runs.
    kids.push_back(fork_child([&, who] {
      for (int i = 0; i < 5000; ++i)
        append_line(outbox, std::string("{\"") + who + "\": " + std::to_string(i) + "}", 30.0,
                    false, env);
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  std::vector<std::string> all = read_lines(outbox, std::nullopt, env);
  // 10001 is the start line plus 2 × 5000. Every line decrypted, since read_lines drops bad ones.
  ASSERT_EQ(all.size(), 10001u);
  std::set<std::string> unique(all.begin(), all.end());
  // All distinct, so no record was written twice or merged with another.
  EXPECT_EQ(unique.size(), 10001u);
  EXPECT_EQ(unique.count("{\"a\": 4999}"), 1u);
  EXPECT_EQ(unique.count("{\"b\": 0}"), 1u);
}

}  // namespace
}  // namespace ondrel::security::testing
