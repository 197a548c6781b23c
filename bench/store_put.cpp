// Latency of one desktop-store put (new contents replacing a stored file: a blob written, the
// whole index rewritten, the old blob removed) with 1,000, 10,000 and 100,000 entries in the
// index, against writing the same index bytes with the atomic private write in the same folder
// and run. Both are timed interleaved and the medians compared. The last line is "ratio: X", the
// worse of the 10,000- and 100,000-entry ratios. Target: at most 2.
//
// The folder is BENCH_DIR when set, else the system's temporary folder (a real disk there: the
// flushes to disk are part of both sides).
#include "ondrel/desktop_sync/store.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"

namespace fs = std::filesystem;
namespace ds = ondrel::desktop_sync;
using Clock = std::chrono::steady_clock;

namespace {

const std::string EMAIL = "bench@firm.example";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An index of n one-byte files "R/f<i>.pdf", as the store writes it, with a full change log.
std::string make_index(size_t n) {
  const std::string sha = platform::sha256_hex("x");
  std::string out = "{\"version\": 1, \"seq\": " + std::to_string(n) + ", \"entries\": {";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    const std::string path = "Client " + std::to_string(i % 97) + "/f" + std::to_string(i) + ".pdf";
    out += "\"" + ds::DesktopStore::item_id("R", path) + "\": {\"root\": \"R\", \"path\": \"" +
           path + "\", \"sha256\": \"" + sha +
           "\", \"size\": 1, \"mtime\": 1734300000.123456, \"uploaded_at\": 1734300100.654321, "
           "\"seq\": " + std::to_string(i + 1) + "}";
  }
  out += "}, \"log\": [";
  const size_t first = n > static_cast<size_t>(ds::MAX_LOG) ? n - ds::MAX_LOG : 0;
  for (size_t i = first; i < n; ++i) {
    if (i > first) out += ", ";
    const std::string path = "Client " + std::to_string(i % 97) + "/f" + std::to_string(i) + ".pdf";
    out += "[" + std::to_string(i + 1) + ", \"" + ds::DesktopStore::item_id("R", path) +
           "\", \"upsert\"]";
  }
  return out + "]}\n";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median put and reference-write times in milliseconds.
std::pair<double, double> measure(const fs::path& base, size_t n, int rounds) {
  const fs::path root = base / ("n" + std::to_string(n));
  ds::DesktopStore store(root, nullptr, platform::Environ{{"HOME", base.string()}});
  const fs::path dir = store.store_dir(EMAIL);
  fs::create_directories(dir);
  platform::write_private_atomic(dir / ds::INDEX_FILE, make_index(n));

  int counter = 0;
  auto put_once = [&] {
    const size_t i = static_cast<size_t>(counter) * 7919 % n;
    const std::string path = "Client " + std::to_string(i % 97) + "/f" + std::to_string(i) + ".pdf";
    store.put(EMAIL, "R", path, "contents " + std::to_string(counter), 1734300000.0 + counter);
    ++counter;
  };
  put_once();  // the first put reads the index; later ones keep it in memory
  put_once();
  const std::string bytes = slurp(dir / ds::INDEX_FILE);
  const fs::path ref = dir / "reference.json";

  std::vector<double> puts, refs;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    put_once();
    auto t1 = Clock::now();
    platform::write_private_atomic(ref, bytes);
    auto t2 = Clock::now();
    puts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    refs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  return {median(puts), median(refs)};
}

}  // namespace

int main() {
  const char* env_dir = ::getenv("BENCH_DIR");
  fs::path parent = env_dir && *env_dir ? fs::path(env_dir) : fs::temp_directory_path();
  std::string tmpl = (parent / "store-put-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const fs::path base = tmpl;
  double worst = 0;
  int rc = 0;
  try {
    for (size_t n : {size_t{1000}, size_t{10000}, size_t{100000}}) {
      const int rounds = n >= 100000 ? 15 : 31;
      auto [put_ms, ref_ms] = measure(base, n, rounds);
      const double ratio = put_ms / ref_ms;
      std::printf("%6zu entries: put %.3f ms, index write %.3f ms, ratio %.2f\n", n, put_ms, ref_ms,
                  ratio);
      if (n >= 10000) worst = std::max(worst, ratio);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  if (rc) return rc;
  std::printf("ratio: %.2f\n", worst);
  return 0;
}
