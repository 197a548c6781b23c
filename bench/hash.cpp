// First-scan hashing throughput: hash_file against `openssl dgst -sha256` on the same 1 GiB
// file in the same run (both reading it from the page cache after a warm-up read).
// Target ratio (openssl time / hash_file time, i.e. our share of its speed) >= 0.9.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "maroven/scanner.h"
#include "platform/crypto.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
  const std::string openssl = "/usr/bin/openssl";
  char tmpl[] = "/tmp/mrv-bench-hash-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string file = std::string(tmpl) + "/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block = platform::random_bytes(1 << 20);
    for (int i = 0; i < 1024; ++i) {
      block[0] = char(i);
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  std::string ours = maroven::hash_file(file);  // warm-up, also fills the page cache
  double best_ours = 1e9, best_openssl = 1e9;
  std::string theirs;
  for (int round = 0; round < 3; ++round) {
    auto t = Clock::now();
    ours = maroven::hash_file(file);
    best_ours = std::min(best_ours, std::chrono::duration<double>(Clock::now() - t).count());
    t = Clock::now();
    auto r =
        platform::run_process({openssl, "dgst", "-sha256", "-r", file}, std::chrono::seconds(60));
    best_openssl = std::min(best_openssl, std::chrono::duration<double>(Clock::now() - t).count());
    if (!r.ok()) {
      std::printf("openssl failed\n");
      return 1;
    }
    theirs = r.output.substr(0, 64);
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  if (ours != theirs) {
    std::printf("digests differ\n");
    return 1;
  }
  std::printf("hash_file: %.3f s (%.0f MiB/s)\n", best_ours, 1024 / best_ours);
  std::printf("openssl dgst -sha256: %.3f s (%.0f MiB/s)\n", best_openssl, 1024 / best_openssl);
  std::printf("ratio: %.2f\n", best_openssl / best_ours);
  return 0;
}
