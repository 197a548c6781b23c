/*
 * Tests the ethical-wall checks. They cover how a lawyer's address and object id are normalized,
 * which lawyer may open which matter folder, which slugs are refused outright, how the walls
 * switch is read from the environment, and what a refusal writes to the audit log and to the
 * logger. The Walls fixture builds a matters root in a temporary folder and writes each matter's
 * state file with matter(). Tests then ask through allowed() or can_access(), and audit_lines()
 * counts the entries in every audit file so a test can check how many refusals were recorded. The
 * fixture's environment sets server mode, which by itself turns the walls on.
 */
#include "ondrel/security/walls.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "ondrel/identity.h"
#include "ondrel/security/audit_log.h"
#include "ondrel/security/matter_store.h"
#include "security_fixture.h"

namespace ondrel::security {
namespace {

using platform::Json;
using testing::spit;

// Each case gives the raw input and either the normalized address (trimmed, display name dropped,
// lowercased) or the exact message of the LawyerAddressError it must raise.
TEST(Lawyer, ParsesExactlyOneValidAddress) {
  struct Case {
    std::optional<std::string> email;
    std::string expect;  // the address, or the error message
  };
  const std::vector<Case> cases = {
      {"Ann Lee <Ann.Lee@Firm.Example>", "ann.lee@firm.example"},
      {"  bob@firm.example ", "bob@firm.example"},
      {std::nullopt, "email cannot be None"},
      {"   ", "email cannot be empty"},
      {"a@firm.example, b@firm.example", "must be exactly one email address"},
      {"Ann Lee <>", "no email address found"},
      {"ann lee@firm.example", "invalid email address"},
      {"ann@firm@example", "invalid email address"},
      {"annfirm.example", "invalid email address"},
      {"@firm.example", "invalid email address"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = lawyer(c.email).email;
    } catch (const LawyerAddressError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expect) << c.email.value_or("<none>");
  }
  // The object id is trimmed and lowercased too, and one that is only white space becomes no id at
  // all.
  EXPECT_EQ(lawyer("a@b.c", "  ABC-1 ").object_id, "abc-1");
  EXPECT_EQ(lawyer("a@b.c", "   ").object_id, std::nullopt);
}

class Walls : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "matters";
    // Server mode is what makes walls_enforced true for this environment, and audit entries land
    // under the temporary folder.
    env = {{"ONDREL_MODE", "server"},
           {"ONDREL_DATA_ROOT", (tmp.path() / "data").string()},
           {"ONDREL_AUDIT_DIR", (tmp.path() / "audit").string()},
           {"HOME", tmp.path().string()}};
  }
  void matter(const std::string& slug, const std::string& state) {
    fs::create_directories(root / slug);
    // An empty state leaves the folder without matter-state.json, which the walls treat as a
    // refusal.
    if (!state.empty()) spit(root / slug / "matter-state.json", state);
  }
  bool allowed(const std::optional<Lawyer>& who, const std::string& slug) {
    return can_access(who, slug, root, std::nullopt, env);
  }
  // Sums entries over every file the audit directory report lists, so refusals are counted however
  // they are split across files.
  size_t audit_lines() {
    size_t n = 0;
    for (const std::string& f : verify_dir_report(tmp.path() / "audit", env).files)
      n += read_entries(tmp.path() / "audit" / f, env).size();
    return n;
  }

  TempDir tmp;
  fs::path root;
  platform::Environ env;
};

// When the lawyer has an object id and the matter records an owner id, the ids decide and the
// address is ignored, so other_addr_same_oid gets in and ann_other_oid does not. Team entries
// match the object id without regard to case, and the 7 and blank entries in the team do not stop
// that match.
TEST_F(Walls, OwnerTeamAndObjectIdDecisions) {
  matter("both", R"({"owner_email": " Ann@Firm.Example ", "owner_id": "OID-ANN", "team": []})");
  matter("email-only", R"({"owner_email": "ann@firm.example", "team": ["OID-BOB", 7, " "]})");
  matter("team-only", R"({"team": ["bob@firm.example"]})");
  matter("no-state", "");
  // The magic prefix makes the state look sealed, but the rest does not open, so access is
  // refused.
  matter("garbled", std::string(MAGIC) + "not really sealed");
  matter("not-object", "[1, 2]");
  const Lawyer ann_oid{"ann@firm.example", "oid-ann"};
  const Lawyer other_addr_same_oid{"zed@firm.example", "oid-ann"};
  const Lawyer ann_other_oid{"ann@firm.example", "oid-x"};
  const Lawyer ann_no_oid{"ann@firm.example", std::nullopt};
  const Lawyer bob_oid{"bob@firm.example", "oid-bob"};
  const Lawyer bob_no_oid{"bob@firm.example", std::nullopt};
  struct Case {
    const char* name;
    std::optional<Lawyer> who;
    std::string slug;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"owner object id, other address", other_addr_same_oid, "both", true},
      {"owner address, other object id", ann_other_oid, "both", false},
      {"no object id falls back to the address", ann_no_oid, "both", true},
      {"owner by address", ann_no_oid, "email-only", true},
      {"team member by object id", bob_oid, "email-only", true},
      {"not in the team", bob_no_oid, "email-only", false},
      {"team without owner refuses everyone", bob_no_oid, "team-only", false},
      {"no state file", ann_oid, "no-state", false},
      {"undecryptable state", ann_oid, "garbled", false},
      {"state not an object", ann_oid, "not-object", false},
      {"missing matter", ann_oid, "nowhere", false},
      {"no lawyer", std::nullopt, "both", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.who, c.slug), c.expect) << c.name;
  // visible_matters lists only the allowed folders, here in name order; filter_slugs keeps its
  // input's order and duplicates and drops the slugs it refuses.
  EXPECT_EQ(visible_matters(ann_no_oid, root, env), (std::vector<std::string>{"both", "email-only"}));
  EXPECT_EQ(filter_slugs(ann_no_oid, {"email-only", "x", "both", "email-only"}, root, env),
            (std::vector<std::string>{"email-only", "both", "email-only"}));
  // owner_fields gives the owner's address, an empty team and the object id, in that key order.
  EXPECT_EQ(owner_fields(ann_oid).dump(),
            R"({"owner_email":"ann@firm.example","team":[],"owner_id":"oid-ann"})");
}

TEST_F(Walls, SlugsAreCheckedAlsoWhenWallsAreOff) {
  platform::Environ off = env;
  off.erase("ONDREL_MODE");
  const Lawyer ann{"ann@firm.example", std::nullopt};
  // Each of these is refused whether or not walls are on: empty, dot segments, either path
  // separator, a leading underscore or dot, and an embedded NUL, which needs the explicit length 3
  // so the string keeps the byte.
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
        std::string("a\\b"), std::string("_sys"), std::string(".hidden"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(can_access(ann, bad, root, std::nullopt, off)) << bad;
    EXPECT_FALSE(can_access(ann, bad, root, std::nullopt, env)) << bad;
    EXPECT_FALSE(allows_current(bad, root, off)) << bad;
  }
  // With walls off any well-formed slug passes, even one with no folder under root.
  EXPECT_TRUE(can_access(ann, "anything", root, std::nullopt, off));
  EXPECT_TRUE(allows_current("anything", root, off));
}

TEST_F(Walls, TheSwitchAndTheCurrentLawyer) {
  platform::Environ user = {{"HOME", tmp.path().string()}};
  // Without ONDREL_WALLS or server mode the walls are off; the switch accepts a trimmed 1 but not
  // the word true.
  EXPECT_FALSE(walls_enforced(user));
  user["ONDREL_WALLS"] = " 1 ";
  EXPECT_TRUE(walls_enforced(user));
  user["ONDREL_WALLS"] = "true";
  EXPECT_FALSE(walls_enforced(user));
  EXPECT_TRUE(walls_enforced(env));

  agent_tools::ToolContext ctx;
  // The context's address goes through the same parsing as lawyer(), and the object id comes from
  // extras, trimmed and lowercased.
  ctx.user_email = "Bob <BOB@firm.example>";
  ctx.extras["user_object_id"] = std::string(" OID-B ");
  EXPECT_EQ(current_lawyer(&ctx, env), (Lawyer{"bob@firm.example", "oid-b"}));
  ctx.user_email = "not an address";
  EXPECT_EQ(current_lawyer(&ctx, env), std::nullopt);

  platform::Environ walls_on = {{"ONDREL_WALLS", "1"}, {"HOME", tmp.path().string()},
                                {"ONDREL_PRINCIPAL_EMAIL", std::string(ondrel::DEFAULT_PRINCIPAL_EMAIL)}};
  // With no context the principal from the environment is used, but the default principal address
  // yields no lawyer, so even the matter it owns is refused.
  EXPECT_EQ(current_lawyer(nullptr, walls_on), std::nullopt);
  matter("m1", R"({"owner_email": "principal@example.com"})");
  EXPECT_FALSE(allows_current("m1", root, walls_on));
  // A principal set to another address, with its object id, becomes the current lawyer.
  walls_on["ONDREL_PRINCIPAL_EMAIL"] = "Carol@Firm.Example";
  walls_on["ONDREL_PRINCIPAL_OBJECT_ID"] = "OID-C";
  EXPECT_EQ(current_lawyer(nullptr, walls_on), (Lawyer{"carol@firm.example", "oid-c"}));
}

TEST_F(Walls, RefusalsAreAuditedOncePerCallAndLogLinesNameNoMatter) {
  matter("acme-v-beta", R"({"owner_email": "ann@firm.example"})");
  const Lawyer bob{"bob@firm.example", std::nullopt};
  // A refusal with a tool name writes one audit entry: the tool gets a wall: prefix, and the slug
  // is recorded both as the matter argument and as matter_id.
  EXPECT_FALSE(can_access(bob, "acme-v-beta", root, "time_narratives", env));
  ASSERT_EQ(audit_lines(), 1u);
  const std::string file = verify_dir_report(tmp.path() / "audit", env).files.front();
  Json e = read_entries(tmp.path() / "audit" / file, env).front();
  EXPECT_EQ(e["tool"], "wall:time_narratives");
  EXPECT_EQ(e["outcome"], "blocked");
  EXPECT_EQ(e["error"], "ethical_wall");
  EXPECT_EQ(e["args"], (Json{{"matter", "acme-v-beta"}}));
  EXPECT_EQ(e["user_email"], "bob@firm.example");
  EXPECT_EQ(e["matter_id"], "acme-v-beta");

  // None of these adds an entry: a refusal without a tool name, a malformed slug, and an allowed
  // access.
  EXPECT_FALSE(can_access(bob, "acme-v-beta", root, std::nullopt, env));
  EXPECT_FALSE(can_access(bob, "..", root, "time_narratives", env));
  EXPECT_TRUE(can_access(Lawyer{"ann@firm.example", std::nullopt}, "acme-v-beta", root,
                         "time_narratives", env));
  EXPECT_EQ(audit_lines(), 1u);

  // An audit folder that cannot be written: the wall still holds, and the warning names only
  // the failure's kind.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50);
  auto logger = std::make_shared<spdlog::logger>("walls-test", sink);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  // A regular file named blocker means no directory below it can be created, so writing the audit
  // entry fails.
  spit(tmp.path() / "blocker", "x");
  platform::Environ broken = env;
  broken["ONDREL_AUDIT_DIR"] = (tmp.path() / "blocker" / "audit").string();
  EXPECT_FALSE(can_access(bob, "acme-v-beta", root, "time_narratives", broken));
  // The previous logger is restored before the assertions, so a failing check cannot leave the
  // ring buffer as the default logger.
  spdlog::set_default_logger(previous);
  std::vector<std::string> lines = sink->last_formatted();
  // Exactly one warning is logged, and it names the error kind but neither the matter nor the
  // lawyer.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("walls: audit failed (FileError)"), std::string::npos) << lines[0];
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("acme"), std::string::npos);
    EXPECT_EQ(l.find("bob@"), std::string::npos);
  }
}

}  // namespace
}  // namespace ondrel::security
