// Rescanning an unchanged folder with the first run's hash cache, against a bare lstat walk of
// the same tree in the same run. With the cache a rescan should be little more than the walk:
// target ratio (rescan / walk) <= 1.5.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "maroven/scanner.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TOP = 10, MID = 100, FILES = 100;  // 100,000 files in 1,000 folders

// What any program that looks at every file must do at least: list each folder and lstat each
// entry by its path, descending into real folders.
long bare_walk(const std::string& dir) {
  long count = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    ++count;
    if (S_ISDIR(st.st_mode)) count += bare_walk(p);
  }
  ::closedir(d);
  return count;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  // An existing tree of the same shape may be given (for profiling); it is left in place.
  const bool own_tree = argc < 2;
  char tmpl[] = "/tmp/mrv-bench-scan-XXXXXX";
  if (own_tree && !::mkdtemp(tmpl)) return 1;
  const std::string root = own_tree ? std::string(tmpl) : std::string(argv[1]);
  if (own_tree) std::printf("building %d files...\n", TOP * MID * FILES);
  for (int a = 0; own_tree && a < TOP; ++a)
    for (int b = 0; b < MID; ++b) {
      fs::path dir =
          fs::path(root) / ("matter-" + std::to_string(a)) / ("part-" + std::to_string(b));
      fs::create_directories(dir);
      for (int c = 0; c < FILES; ++c)
        std::ofstream(dir / ("document-" + std::to_string(c) + ".pdf"))
            << "contents " << a << b << c;
    }
  const std::set<std::string> exts = {".pdf", ".docx"};

  auto t0 = Clock::now();
  maroven::ScanResult first_scan = maroven::scan_folder(root, exts, 52428800);
  maroven::Plan first =
      maroven::plan(first_scan, platform::Json::object(), platform::Json::object());
  std::printf("first scan and hash: %.3f s, %zu files\n", seconds_since(t0),
              first_scan.files.size());
  // The server holds exactly what was scanned.
  platform::Json manifest = platform::Json::object();
  for (const auto& [f, hash] : first.uploads) manifest[f.path] = {{"sha256", hash}};

  double best_walk = 1e9, best_scan = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto w = Clock::now();
    long n = bare_walk(root);
    const double walk = seconds_since(w);
    auto s = Clock::now();
    auto scanned = maroven::scan_folder(root, exts, 52428800);
    const double scan_only = seconds_since(s);
    maroven::Plan again = maroven::plan(scanned, first.cache, manifest);
    const double total = seconds_since(s);
    std::printf("  round %d: walk %.3f s, scan %.3f s + plan %.3f s\n", round, walk, scan_only,
                total - scan_only);
    best_walk = std::min(best_walk, walk);
    best_scan = std::min(best_scan, total);
    if (!again.uploads.empty() || !again.deletes.empty() || n < TOP * MID * FILES) {
      std::printf("unexpected plan on an unchanged tree\n");
      return 1;
    }
  }
  std::error_code ec;
  if (own_tree) fs::remove_all(root, ec);
  std::printf("bare lstat walk: %.3f s\n", best_walk);
  std::printf("rescan with cache (scan + plan): %.3f s\n", best_scan);
  std::printf("ratio: %.2f\n", best_scan / best_walk);
  return 0;
}
