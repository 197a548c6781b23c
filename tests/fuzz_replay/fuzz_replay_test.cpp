// Replays every checked-in fuzz corpus file (seeds and the inputs of past findings) through the
// same target bodies the fuzzers run, so a fixed crash stays fixed in the normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "fuzz_targets.h"

namespace fs = std::filesystem;

namespace {
const fs::path FUZZ_DIR = fs::path(MAROVEN_SOURCE_DIR) / "fuzz";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(FuzzCorpus, EveryTargetIsListedAndHasSeeds) {
  std::set<std::string> listed;
  for (const auto& t : fuzz::TARGETS) listed.insert(std::string(t.name));
  std::set<std::string> bodies;
  for (const auto& e : fs::directory_iterator(FUZZ_DIR))
    if (e.path().extension() == ".cpp") bodies.insert(e.path().stem().string());
  EXPECT_EQ(bodies, listed) << "each fuzz/<name>.cpp needs its entry in fuzz_targets.h";
  for (const auto& name : listed) {
    fs::path dir = FUZZ_DIR / "corpus" / name;
    EXPECT_TRUE(fs::is_directory(dir) && !fs::is_empty(dir)) << name << " has no seed corpus";
  }
}

TEST(FuzzCorpus, ReplaysEveryCorpusFile) {
  size_t replayed = 0;
  for (const auto& t : fuzz::TARGETS) {
    fs::path dir = FUZZ_DIR / "corpus" / std::string(t.name);
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      SCOPED_TRACE(std::string(t.name) + "/" + e.path().filename().string());
      std::string data = read_all(e.path());
      EXPECT_EQ(t.run(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
      ++replayed;
    }
  }
  EXPECT_GT(replayed, fuzz::TARGETS.size());
}
