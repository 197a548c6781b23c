/*
 * Checks the sync engine against an in-memory server. Each test builds local folders under a
 * temporary directory and scripts server failures or side effects through hooks. It then runs one
 * sync pass and checks the result state and message, the call log, the recorded sleeps and the
 * progress reports. MemoryServer logs every call as a string and raises queued failures in order.
 * It also hands each call to an optional hook that can change local files or set the stop flag
 * mid-run. The fixture gives each SyncEngine sleep, stop and progress callbacks that only record,
 * so backoff and batching are visible without real waiting.
 */
#include "maroven/sync_engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "maroven/server_error.h"
#include "platform/files.h"
#include "test_util.h"

namespace maroven {
namespace {

// An in-memory firm server: keeps files per label and can be told to fail the next calls.
class MemoryServer : public FirmClient {
 public:
  // Label to path to contents. manifest reports from this map and put, delete and forget change
  // it, so a second run sees what the first one sent.
  std::map<std::string, std::map<std::string, std::string>> roots;
  std::vector<std::string> calls;  // "manifest", "manifest:L", "forget:L", "put:L/p", "delete:L/p"
  std::deque<std::pair<std::string, ServerError>> failures;  // call prefix -> error to raise once
  // Runs after the call is logged but before a queued failure is thrown and before the call
  // changes roots, so a hook sees the server as it was before this call.
  std::function<void(const std::string&)> on_call;

  platform::Json get_config() override { return {}; }
  // An empty root lists every label, logged as "manifest". A named root lists only that label,
  // logged as "manifest:L". Each entry carries the hash, the byte size and a fixed mtime of 1.0.
  platform::Json manifest(const std::string& root) override {
    hit(root.empty() ? "manifest" : "manifest:" + root);
    platform::Json out = {{"roots", platform::Json::object()}};
    for (const auto& [label, files] : roots) {
      if (!root.empty() && label != root) continue;
      platform::Json entries = platform::Json::object();
      for (const auto& [path, data] : files)
        entries[path] = {{"sha256", sha(data)}, {"size", data.size()}, {"mtime", 1.0}};
      out["roots"][label] = entries;
    }
    return out;
  }
  // hit runs before the store, so a thrown failure leaves roots unchanged, as a refused upload
  // would. The mtime argument is ignored.
  platform::Json put_file(const std::string& root, const std::string& path,
                          const std::string& data, double) override {
    hit("put:" + root + "/" + path);
    roots[root][path] = data;
    return platform::Json::object();
  }
  platform::Json delete_file(const std::string& root, const std::string& path) override {
    hit("delete:" + root + "/" + path);
    // Erasing a path that is not stored does nothing.
    roots[root].erase(path);
    return platform::Json::object();
  }
  platform::Json forget(const std::string& root) override {
    hit("forget:" + root);
    // Removes the label together with all its files.
    roots.erase(root);
    return platform::Json::object();
  }
  // Queues the same failure `times` times. Each copy is used up by one matching call.
  void fail(const std::string& prefix, ServerError e, int times = 1) {
    for (int i = 0; i < times; ++i) failures.emplace_back(prefix, e);
  }
  // rfind at position 0 is a starts-with test, so count("put:") counts every upload in the log.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  static std::string sha(const std::string& data) { return hash_of(data); }
  // Only the front of the failure queue is checked. Calls that do not start with its prefix pass
  // through, and later queued failures wait until the front one has fired.
  void hit(const std::string& call) {
    calls.push_back(call);
    if (on_call) on_call(call);
    if (!failures.empty() && call.rfind(failures.front().first, 0) == 0) {
      ServerError e = failures.front().second;
      failures.pop_front();
      throw e;
    }
  }

 public:
  // Static so that the static sha can reach it. SetUp assigns it with a lambda bound to the
  // current fixture.
  static std::function<std::string(const std::string&)> hash_of;
};
std::function<std::string(const std::string&)> MemoryServer::hash_of;

class SyncEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical form, so every path built from root has no symlinked or relative parts.
    root = fs::canonical(tmp.path());
    app = root / "app";
    // Starts with no folders; add_folder appends them one at a time.
    settings = {"firm_0123456789abcdef01234567", "https://files.firm.example", "ann@firm.example", {}};
    // Hashes by writing the bytes to a probe file and running hash_file on it. The probe sits
    // directly in root, outside every folder that add_folder creates.
    MemoryServer::hash_of = [this](const std::string& data) {
      fs::path p = root / ".hash-probe";
      platform::write_private_atomic(p, data);
      return hash_file(p.string());
    };
  }

  // Writes files f000.pdf, f001.pdf and so on. Each is `size` copies of one letter, cycling
  // through a to z. The folder is added to settings and the settings are saved again each time.
  // For example, ("Big", 4, 300) writes 1200 bytes, which is over the 1000-byte total limit.
  fs::path add_folder(const std::string& label, int files, int size = 3) {
    fs::path d = root / label;
    fs::create_directories(d);
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%03d.pdf", i);
      platform::write_private_atomic(d / name, std::string(static_cast<size_t>(size), char('a' + i % 26)));
    }
    settings.folders.push_back({label, d.string()});
    save(app, settings);
    return d;
  }

  // Builds a fresh engine on each call over the same server, settings and config. The sleep
  // callback records the seconds and, when stop_in_sleep is set, raises stop. The 1.0 is the pause
  // that appears in sleeps between batches. The last callback marks key_deleted.
  SyncResult run(int batch = 20) {
    SyncEngine engine(
        server, settings, app, config, [this](double s) { sleeps.push_back(s); if (stop_in_sleep) stop = true; },
        [this] { return stop; }, [this](int64_t d, int64_t t) { progress.emplace_back(d, t); }, batch,
        1.0, [this](const std::string&) { key_deleted = true; });
    return engine.run_once();
  }

  TempDir tmp;
  fs::path root, app;
  Settings settings;
  MemoryServer server;
  // Only .pdf files are synced. Both the per-file and the total limit are 1000 bytes.
  platform::Json config = {{"extensions", {".pdf"}}, {"max_file_bytes", 1000}, {"max_total_bytes", 1000}};
  std::vector<double> sleeps;
  std::vector<std::pair<int64_t, int64_t>> progress;
  bool stop = false;
  bool stop_in_sleep = false;
  bool key_deleted = false;
};

// "Old" is not in settings, so it is forgotten. gone.pdf has no local copy, so it is deleted. The
// progress total of 4 counts the 3 uploads plus the 1 delete.
TEST_F(SyncEngineTest, UploadsDeletesAndForgetsThenIsUpToDate) {
  add_folder("Matters", 3);
  server.roots["Old"]["x.pdf"] = "x";
  server.roots["Matters"]["gone.pdf"] = "g";
  server.on_call = [this](const std::string& call) {
    if (call.rfind("forget:", 0) == 0) {
      EXPECT_FALSE(fs::exists(app / CACHE_FILE));  // before scanning
    }
  };
  SyncResult r = run();
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(r.uploaded, 3);
  EXPECT_EQ(r.deleted, 1);
  EXPECT_EQ(server.calls.front(), "manifest");
  EXPECT_EQ(server.calls[1], "forget:Old");
  EXPECT_EQ(server.calls.back(), "delete:Matters/gone.pdf");  // uploads first, then deletes
  EXPECT_EQ(server.roots["Matters"].size(), 3u);
  EXPECT_EQ(progress.front(), std::make_pair(int64_t(0), int64_t(4)));
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(4), int64_t(4)));
  EXPECT_TRUE(load_cache(app).contains("Matters"));

  progress.clear();
  server.calls.clear();
  // Nothing changed, so the second run reports a single (0, 0) progress, which progress_text
  // renders as "Up to date".
  r = run();
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(r.uploaded + r.deleted + r.failed, 0);
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
  EXPECT_EQ(progress_text(0, 0), "Up to date");
}

// "Gone" stays in the saved settings after its folder is removed. Forgets still run first, then
// the run ends before any upload and without writing the cache.
TEST_F(SyncEngineTest, MissingFolderEndsAfterForgetsWithoutSavingCache) {
  add_folder("Matters", 2);
  fs::path gone = add_folder("Gone", 1);
  fs::remove_all(gone);
  server.roots["Old"]["x.pdf"] = "x";
  SyncResult r = run();
  EXPECT_EQ(r.state, "folder_missing");
  EXPECT_EQ(r.message, "The folder \"Gone\" is missing. Reconnect the drive or choose the folder again.");
  EXPECT_EQ(server.count("forget:Old"), 1);
  EXPECT_EQ(server.count("put:"), 0);
  EXPECT_FALSE(fs::exists(app / CACHE_FILE));
}

// Big holds 4 × 300 = 1200 bytes, over the 1000 limit. Small alone would fit, yet nothing is sent.
TEST_F(SyncEngineTest, OneFolderOverTheLimitSendsNothing) {
  add_folder("Small", 2);
  add_folder("Big", 4, 300);
  SyncResult r = run();
  EXPECT_EQ(r.state, "too_big");
  EXPECT_EQ(r.message, "The folder \"Big\" is larger than the firm server allows. Choose a smaller folder.");
  EXPECT_EQ(server.count("put:"), 0);
}

// 45 files in batches of 20 make batches of 20, 20 and 5, so only two pauses are recorded.
TEST_F(SyncEngineTest, PausesAfterEveryFullBatchButNotAtTheEnd) {
  add_folder("Matters", 45);
  EXPECT_EQ(run().state, "ok");
  EXPECT_EQ(sleeps, (std::vector<double>{1.0, 1.0}));
}

// Without a wait given in the error, each retry sleeps 30 s. Four manifest failures give three
// sleeps, and the fourth failure ends the run as server_busy.
TEST_F(SyncEngineTest, RetriesBusyServerThenGivesUp) {
  add_folder("Matters", 1);
  server.fail("manifest", ServerError(503, "unavailable", "busy"), 4);
  SyncResult r = run();
  EXPECT_EQ(r.state, "server_busy");
  EXPECT_EQ(r.message, BUSY_TEXT);
  EXPECT_EQ(sleeps, (std::vector<double>{30, 30, 30}));

  sleeps.clear();
  // The fifth ServerError argument is the wait the server asked for. One 5 s sleep is taken, then
  // the upload succeeds.
  server.fail("put:", ServerError(429, "rate_limited", "slow down", 5));
  r = run();
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(sleeps, (std::vector<double>{5}));

  // A server that asks for more than five minutes is left until the next timer run.
  sleeps.clear();
  // Emptying the server makes the file needed again. Otherwise the run would be up to date and no
  // put would reach the failure.
  server.roots.clear();
  server.fail("put:", ServerError(503, "unavailable", "later", 3600));
  r = run();
  EXPECT_EQ(r.state, "server_busy");
  EXPECT_TRUE(sleeps.empty());
}

// The first backoff sleep raises stop, so the second queued failure is never reached.
TEST_F(SyncEngineTest, StopDuringBackoffEndsStopped) {
  add_folder("Matters", 1);
  server.fail("manifest", ServerError(0, "unreachable", "down"), 2);
  stop_in_sleep = true;
  SyncResult r = run();
  EXPECT_EQ(r.state, "stopped");
  EXPECT_EQ(r.message, STOPPED_TEXT);
  EXPECT_EQ(sleeps.size(), 1u);
}

// interruptible_sleep returns a callable that sleeps up to the given seconds but wakes once the
// predicate turns true. Here a thread sets the flag at once, so the 30 s wait must end within 2 s.
TEST_F(SyncEngineTest, InterruptibleSleepWakesOnStop) {
  std::atomic<bool> flag{false};
  std::thread t([&] { flag = true; });
  auto start = std::chrono::steady_clock::now();
  interruptible_sleep([&] { return flag.load(); })(30);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The third upload is answered 409 "resync". The hook confirms that by the time the engine fetches
// a fresh manifest for Matters, f000 and f001 are already stored.
TEST_F(SyncEngineTest, ResyncReplansOnceThenSkips) {
  add_folder("Matters", 10);
  server.fail("put:Matters/f002.pdf", ServerError(409, "resync", "again"));
  server.on_call = [this](const std::string& call) {
    // The server already holds the first two files when it asks for a fresh manifest.
    if (call == "manifest:Matters") {
      EXPECT_EQ(server.roots["Matters"].size(), 2u);
    }
  };
  SyncResult r = run();
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(server.count("manifest:Matters"), 1);
  EXPECT_EQ(r.uploaded, 10);
  // 2 done, then the total becomes 2 + the 8 files still missing.
  auto it = std::find(progress.begin(), progress.end(), std::make_pair(int64_t(2), int64_t(10)));
  EXPECT_NE(it, progress.end());
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(10), int64_t(10)));

  // Both resyncs are queued in order, so the f002 failure must fire before the f003 one becomes
  // the front. The first resync replans and the second skips f003, giving 9 uploaded and 1 failed.
  server.roots.clear();
  server.fail("put:Matters/f002.pdf", ServerError(409, "resync", "again"));
  server.fail("put:Matters/f003.pdf", ServerError(409, "resync", "again"));
  r = run();
  EXPECT_EQ(r.failed, 1);  // the second resync in a run counts the item as skipped
  EXPECT_EQ(r.uploaded, 9);
}

// During the first upload, f001 is replaced by a symlink and f002 gets new bytes of a different
// length. Both are then skipped as failed while the run still ends ok.
TEST_F(SyncEngineTest, FileChangedAfterScanIsSkipped) {
  fs::path d = add_folder("Matters", 3);
  server.on_call = [&](const std::string& call) {
    if (call == "put:Matters/f000.pdf") {
      fs::remove(d / "f001.pdf");
      fs::create_symlink(d / "f000.pdf", d / "f001.pdf");
      platform::write_private_atomic(d / "f002.pdf", "grown");
    }
  };
  SyncResult r = run();
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(r.uploaded, 1);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(server.count("put:"), 1);
}

// Each case empties the server so an upload is needed, then fails the first put. quota shows the
// server's own message being passed through.
TEST_F(SyncEngineTest, EndStatesByReason) {
  struct Case {
    ServerError error;
    const char* state;
    std::string message;
  } cases[] = {
      {ServerError(401, "unknown_device", "x"), "signed_out",
       "This computer is no longer signed up. Open Maroven and sign up again."},
      {ServerError(401, "stale", "x"), "clock", CLOCK_TEXT},
      {ServerError(413, "quota", "Your upload space is full."), "quota", "Your upload space is full."},
  };
  add_folder("Matters", 2);
  for (const auto& c : cases) {
    server.roots.clear();
    server.fail("put:", c.error);
    SyncResult r = run();
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.message, c.message);
  }
  // A 400 bad_path skips only that item. The other file is sent and the run ends ok.
  server.roots.clear();
  server.fail("put:", ServerError(400, "bad_path", "x"));
  SyncResult r = run();
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(r.failed, 1);
  // Any other refusal of the manifest is not the engine's to handle.
  server.fail("manifest", ServerError(400, "bad_header", "x"));
  EXPECT_THROW(run(), ServerError);
}

// The cache is saved first so its removal can be seen. A 403 departed on the first upload calls
// the key-deletion callback and removes both local files.
TEST_F(SyncEngineTest, DepartedForgetsKeyAndLocalFiles) {
  add_folder("Matters", 2);
  save_cache(app, {{"Matters", platform::Json::object()}});
  server.fail("put:", ServerError(403, "departed", "gone"));
  SyncResult r = run();
  EXPECT_EQ(r.state, "departed");
  EXPECT_EQ(r.message, DEPARTED_TEXT);
  EXPECT_TRUE(key_deleted);
  EXPECT_FALSE(fs::exists(app / SETTINGS_FILE));
  EXPECT_FALSE(fs::exists(app / CACHE_FILE));
}

// The hook raises stop while the first put is being logged. That put still completes, and the stop
// ends the run before the next item.
TEST_F(SyncEngineTest, StopBeforeAnItemEndsStopped) {
  add_folder("Matters", 5);
  server.on_call = [this](const std::string& call) { if (call.rfind("put:", 0) == 0) stop = true; };
  SyncResult r = run();
  EXPECT_EQ(r.state, "stopped");
  EXPECT_EQ(r.uploaded, 1);
}

}  // namespace
}  // namespace maroven
