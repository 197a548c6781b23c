/*
 * Tests how a lawyer's address maps to a bucket folder under the _lawyers base of a shared root.
 * It also covers when ONDREL_WALLS puts each lawyer in a bucket of their own, how existing buckets
 * are listed, and how a sender header is reduced to a Lawyer.
 */
#include "ondrel/learning_scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ondrel/security/matter_io.h"
#include "ondrel/security/matter_store.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "test_util.h"

namespace ondrel {
namespace {

using security::Lawyer;

std::string hash12(const std::string& s) { return platform::sha256_hex(s).substr(0, 12); }

TEST(LearningScope, BucketNames) {
  const std::string long_local(240, 'a');
  struct Case {
    std::string email;
    std::string expect;
  };
  // Addresses made only of allowed characters pass through unchanged. Otherwise disallowed
  // characters become underscores and leading dots and underscores are dropped. A dash plus the
  // first 12 hex digits of the address's SHA-256 then keeps distinct addresses apart.
  const std::vector<Case> cases = {
      {"ann.lee+work@firm.example", "ann.lee+work@firm.example"},
      {"ANN.LEE@FIRM.EXAMPLE", "ann.lee@firm.example"},
      {"o'brien@firm.example", "o_brien@firm.example-" + hash12("o'brien@firm.example")},
      {"j\xC3\xB6rg@firm.example", "j_rg@firm.example-" + hash12("j\xC3\xB6rg@firm.example")},
      {"._ann@firm.example", "ann@firm.example-" + hash12("._ann@firm.example")},
      {"", "_no-lawyer"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bucket_name(Lawyer{platform::to_lower(c.email), std::nullopt}), c.expect) << c.email;

  // Every real address yields a name the matter store accepts as a bucket of its own.
  const platform::Pattern bucket(security::BUCKET_RE);
  // Overlong addresses are shortened to fit BUCKET_RE yet still end in the hash, which is what
  // keeps the two 240-character local parts on different domains apart below.
  for (const std::string& email : {long_local + "@firm.example", "_" + long_local + "@x.example",
                                   std::string(190, 'b') + "\xC3\xA9@firm.example"}) {
    std::string name = bucket_name(Lawyer{email, std::nullopt});
    EXPECT_TRUE(bucket.full_match(name)) << name.size();
    EXPECT_EQ(name.substr(name.size() - 12), hash12(email));
  }
  EXPECT_NE(bucket_name(Lawyer{long_local + "@a.example", std::nullopt}),
            bucket_name(Lawyer{long_local + "@b.example", std::nullopt}));
}

TEST(LearningScope, BasesScopedRootsAndBuckets) {
  TempDir tmp;
  platform::Environ env = {{"ONDREL_DATA_ROOT", (tmp.path() / "data").string()},
                           {"HOME", tmp.path().string()}};
  const fs::path shared = tmp.path() / "learned";
  EXPECT_EQ(lawyers_base(shared, env), shared / "_lawyers");
  EXPECT_EQ(lawyers_base(default_shared_root(), env), tmp.path() / "data" / "matters" / "_lawyers");

  const Lawyer ann{"ann@firm.example", std::nullopt};
  EXPECT_EQ(scoped_root(shared, ann, env), shared);  // walls off
  platform::Environ walls = env;
  walls["ONDREL_WALLS"] = "1";
  EXPECT_EQ(scoped_root(shared, ann, walls), shared / "_lawyers" / "ann@firm.example");
  EXPECT_EQ(scoped_root(shared, std::nullopt, walls), shared / "_lawyers" / "_no-lawyer");

  for (const char* d : {"zed@x.example", "ann@x.example", "_no-lawyer", ".hidden"})
    fs::create_directories(shared / "_lawyers" / d);
  std::ofstream(shared / "_lawyers" / "plain-file") << "x";
  // Only visible folders other than _no-lawyer are listed, in sorted order although zed was
  // created first; the plain file is skipped.
  EXPECT_EQ(iter_buckets(shared, env),
            (std::vector<fs::path>{shared / "_lawyers" / "ann@x.example",
                                   shared / "_lawyers" / "zed@x.example"}));
  EXPECT_TRUE(iter_buckets(tmp.path() / "none", env).empty());

  // The header is trimmed, the display name dropped and the address lowered; missing, blank,
  // multi-address and at-less input yield no lawyer.
  EXPECT_EQ(lawyer_for_sender(" Ann <ANN@firm.example> "), ann);
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>("  "),
        std::optional<std::string>("a@x.example, b@x.example"),
        std::optional<std::string>("nobody")})
    EXPECT_EQ(lawyer_for_sender(bad), std::nullopt);
}

}  // namespace
}  // namespace ondrel
