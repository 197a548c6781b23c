// The audit log under load: two processes of four threads each write 2,000 entries per thread
// into one folder. A test executable of its own, since every entry is forced to disk.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "ondrel/security/audit_log.h"
#include "ondrel/security/security_fixture.h"

namespace ondrel::security {
namespace {

using platform::Json;
using testing::fork_child;
using testing::wait_child;

// Each entry stores the hash of the entry before it, so if two writers ever chained onto the same
// predecessor, two entries would share a prev_hash and the set built below would come out smaller
// than the count.
TEST(AuditLoad, ConcurrentProcessesAndThreadsNeverForkTheChain) {
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 2000;
  TempDir tmp;
  const fs::path dir = tmp.path() / "audit";
  const platform::Environ env = {{"ONDREL_AUDIT_DIR", dir.string()}, {"HOME", tmp.path().string()}};
  // Runs inside each forked child; its return value is the child's exit status, 0 only when no
  // record_tool_call in any of its threads threw.
  auto writer = [&] {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < PER_THREAD; ++i) {
          try {
            RecordOptions o;
            o.env = env;
            record_tool_call("t_load", {{"i", i}}, AuditContext{"ann@firm.example", "acme"}, "ok", o);
          } catch (...) {
            ++failures;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return failures.load() == 0 ? 0 : 1;
  };
  pid_t p1 = fork_child(writer);
  pid_t p2 = fork_child(writer);
  ASSERT_EQ(wait_child(p1), 0);
  ASSERT_EQ(wait_child(p2), 0);
  DirReport rep = verify_dir_report(dir, env);
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
  EXPECT_EQ(rep.entries, static_cast<size_t>(2 * THREADS * PER_THREAD));
  std::set<std::string> prevs;
  size_t total = 0;
  for (const std::string& f : rep.files) {
    for (const Json& e : read_entries(dir / f, env)) {
      prevs.insert(e["prev_hash"].get<std::string>());
      ++total;
    }
  }
  // With 2 processes × 4 threads × 2,000 entries, all 16,000 prev_hash values must be distinct.
  EXPECT_EQ(prevs.size(), total);
}

}  // namespace
}  // namespace ondrel::security
