/*
 * Tests the record of departed lawyers. It covers marking and clearing entries under a lower-cased
 * address, and the guard that refuses writes into a departed lawyer's bucket while matter files
 * stay writable. It also covers the audit callback that re-admission depends on, and a corrupt
 * record that refuses bucket writes. Two tests fork: one checks that a mark made in the parent is
 * seen by the child's very next write, round after round, and the other that two processes marking
 * at once lose no entry. Each test starts with the departed cache reset.
 */
#include "ondrel/security/departed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ondrel/learning_scope.h"
#include "ondrel/security/matter_io.h"
#include "platform/json.h"
#include "security_fixture.h"

namespace ondrel::security {
namespace {

using testing::fork_child;
using testing::reason_of;
using testing::slurp;
using testing::spit;
using testing::wait_child;

class Departed : public testing::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    // Clears the in-process cache of the record so a result read by an earlier test does not carry
    // over.
    reset_departed_cache();
  }
  // A file inside a lawyer's bucket under matters/_lawyers; the guard is tested by writing here.
  fs::path bucket_file(const std::string& upn) const {
    return matters() / "_lawyers" / bucket_name(lawyer(upn)) / "notes.txt";
  }
  std::vector<std::string> audited;
  // An audit callback that stores actor, action and detail as one line in audited.
  ReadmitAudit recorder() {
    return [this](const std::string& actor, const std::string& action, const std::string& detail,
                  const platform::Environ&) { audited.push_back(actor + " " + action + " " + detail); };
  }
};

TEST_F(Departed, MarkClearAndTheGuard) {
  // With no record nothing is departed, and text that is not an address is not departed either.
  EXPECT_TRUE(departed_upns(env).empty());
  EXPECT_FALSE(is_departed("Ann@Firm.Example", env));
  EXPECT_FALSE(is_departed("not an address", env));

  // mark accepts a display-name form and stores the lower-cased address; marking that address
  // again returns false.
  EXPECT_TRUE(mark("Ann Lee <Ann@Firm.Example>", "left the firm", env));
  const std::string first = slurp(record_path(env));
  EXPECT_FALSE(mark("ann@firm.example", "again", env));
  EXPECT_EQ(slurp(record_path(env)), first);  // first time and reason stay
  EXPECT_EQ(departed_upns(env), (std::vector<std::string>{"ann@firm.example"}));
  // is_departed also accepts a Lawyer value with no second field.
  EXPECT_TRUE(is_departed(Lawyer{"ann@firm.example", std::nullopt}, env));
  EXPECT_EQ(reason_of([&] { check_bucket("ann@firm.example", env); }), "departed");
  EXPECT_EQ(reason_of([&] { check("ann@firm.example", env); }), "departed");

  // The record is sealed like every file of the admin area, and holds the documented fields.
  EXPECT_TRUE(is_encrypted_blob(first.substr(0, 6)));
  platform::Json doc = read_json(record_path(env), io());
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["lawyers"]["ann@firm.example"]["bucket"], "ann@firm.example");
  EXPECT_EQ(doc["lawyers"]["ann@firm.example"]["reason"], "left the firm");
  EXPECT_EQ(doc["lawyers"]["ann@firm.example"]["at"].get<std::string>().size(), 20u);

  // A write into the departed lawyer's bucket is refused before anything is written; other
  // lawyers and matters are untouched by the guard.
  EXPECT_EQ(reason_of([&] { write_bytes(bucket_file("ann@firm.example"), "x", io()); }),
            "departed");
  // Not even the bucket directory is created for the refused write.
  EXPECT_FALSE(fs::exists(bucket_file("ann@firm.example").parent_path()));
  write_bytes(bucket_file("bob@firm.example"), "x", io());

  // clear returns true only for a lawyer who was marked, yet the audit callback runs for both
  // calls.
  EXPECT_TRUE(clear("ann@firm.example", "it@firm.example", recorder(), env));
  EXPECT_FALSE(clear("carol@firm.example", "it@firm.example", recorder(), env));
  EXPECT_EQ(audited, (std::vector<std::string>{"it@firm.example lawyer.readmit ann@firm.example",
                                               "it@firm.example lawyer.readmit carol@firm.example"}));
  // Once cleared, writes into ann's bucket succeed again.
  write_bytes(bucket_file("ann@firm.example"), "back", io());

  // A failed audit write stops the re-admission.
  mark("dan@firm.example", "left", env);
  ReadmitAudit failing = [](const std::string&, const std::string&, const std::string&,
                            const platform::Environ&) { throw std::runtime_error("no audit"); };
  // The callback's exception propagates, and dan stays marked.
  EXPECT_ANY_THROW(clear("dan@firm.example", "it@firm.example", failing, env));
  EXPECT_TRUE(is_departed("dan@firm.example", env));
}

TEST_F(Departed, ACorruptRecordRefusesBucketWritesOnly) {
  // lawyers written as an array rather than an object makes the record unreadable.
  write_json(record_path(env), platform::Json{{"version", 1}, {"lawyers", platform::Json::array()}},
             io());
  EXPECT_EQ(reason_of([&] { check_bucket("bob@firm.example", env); }), "record_unreadable");
  EXPECT_EQ(reason_of([&] { write_bytes(bucket_file("bob@firm.example"), "x", io()); }),
            "record_unreadable");
  EXPECT_EQ(reason_of([&] { mark("bob@firm.example", "x", env); }), "record_unreadable");
  write_bytes(matters() / "acme" / "a.txt", "matter files still work", io());
  EXPECT_EQ(read_bytes(matters() / "acme" / "a.txt", io()), "matter files still work");

  // Text that is not JSON makes departed_upns itself fail.
  spit(record_path(env), "{not json");
  EXPECT_EQ(reason_of([&] { departed_upns(env); }), "record_unreadable");
}

// Marked in one process, refused in another at once, also when the record is rewritten with the
// same size within the clock's granularity (two addresses of equal length take turns).
TEST_F(Departed, AMarkInOneProcessIsSeenByTheNextWriteInAnother) {
  // Equal lengths make alternating marks rewrite the record at the same size.
  const std::string a = "aa@firm.example", b = "bb@firm.example";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = fork_child([&] {
    ::close(to_child[1]);
    ::close(from_child[0]);
    char round;
    // Each byte from the parent is a round number, 0 or 1; 1 picks a as current and b as previous,
    // the same choice the parent makes.
    while (::read(to_child[0], &round, 1) == 1) {
      const std::string& cur = round % 2 ? a : b;
      const std::string& prev = round % 2 ? b : a;
      char ok = 'y';
      try {
        // The reply is y only when cur is departed, prev is not, and the write into cur's bucket
        // throws DepartedLawyer; a completed write gives n, and any other exception gives e.
        if (!is_bucket_departed(bucket_name(lawyer(cur)), env)) ok = 'n';
        if (is_bucket_departed(bucket_name(lawyer(prev)), env)) ok = 'n';
        write_bytes(bucket_file(cur), "x", io());
        ok = 'n';
      } catch (const DepartedLawyer&) {
      } catch (...) {
        ok = 'e';
      }
      if (::write(from_child[1], &ok, 1) != 1) return 1;
    }
    return 0;
  });
  ::close(to_child[0]);
  ::close(from_child[1]);
  for (int r = 0; r < 1000; ++r) {
    const std::string& cur = r % 2 ? a : b;
    const std::string& prev = r % 2 ? b : a;
    // The parent clears last round's lawyer and marks this round's before signalling; in round 0,
    // prev was never marked and clear's result is ignored.
    clear(prev, "it@firm.example", recorder(), env);
    ASSERT_TRUE(mark(cur, "left", env));
    char round = static_cast<char>(r % 2);
    ASSERT_EQ(::write(to_child[1], &round, 1), 1);
    char ok = 0;
    ASSERT_EQ(::read(from_child[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y') << "round " << r;
  }
  ::close(to_child[1]);
  // Closing the parent's write end makes the child's read return 0, which ends its loop with
  // status 0.
  EXPECT_EQ(wait_child(pid), 0);
  ::close(from_child[0]);
}

TEST_F(Departed, TwoProcessesMarkingKeepEveryEntry) {
  // Each child marks prefix0 to prefix49 and fails if any mark reports an address as already
  // present; the prefixes never overlap, so all 100 entries must survive both writers.
  auto marker = [&](const std::string& prefix) {
    return [&, prefix] {
      for (int i = 0; i < 50; ++i)
        if (!mark(prefix + std::to_string(i) + "@firm.example", "left", env)) return 1;
      return 0;
    };
  };
  pid_t p1 = fork_child(marker("one"));
  pid_t p2 = fork_child(marker("two"));
  EXPECT_EQ(wait_child(p1), 0);
  EXPECT_EQ(wait_child(p2), 0);
  EXPECT_EQ(departed_upns(env).size(), 100u);
}

}  // namespace
}  // namespace ondrel::security
