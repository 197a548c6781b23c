// The server's side of the sign-up start: key reading, the secret check, the device text and
// the one-time pending enrolment.
#include "ondrel/desktop_sync/enrolment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "protocol/enrolment.h"

namespace ds = ondrel::desktop_sync;

namespace {

// Firm id the fixture's Enrolments is built for; a key naming any other firm is refused as bad_key
// in the table below.
constexpr const char* FIRM = "firm_0123456789abcdef01234567";
// Stored in the canonical form that read_lawyer_key produces, so a typed key only matches after it
// has been normalised to this exact text.
constexpr const char* SECRET = "ABCD0123EFGH4567JKMN89PQ";  // normalised

// Enrolments gets four things: the firm, an e-mail-to-digest lookup that knows only alice, a
// departed check that reads `departed`, and a clock that reads `now`. Tests move `now` and flip
// `departed` to steer it.
struct EnrolmentsTest : ::testing::Test {
  // The fractional .25 lets StartRecords check that expires_at is counted from whole seconds: it
  // expects 1700000000 + ENROL_TTL.
  double now = 1700000000.25;
  bool departed = false;
  ds::Enrolments enrolments{FIRM,
                            [](const std::string& email) -> std::optional<std::string> {
                              if (email == "alice@firm.example") return ds::secret_digest(SECRET);
                              return std::nullopt;
                            },
                            [this](const std::string&) { return departed; },
                            [this] { return now; }};
  // The canonical base64url text of a 32-byte key, which is the form a pending enrolment is
  // expected to hold.
  std::string device = platform::b64url_encode(std::string(32, '\x07'));

  std::string body(const std::string& key, const std::string& email, const std::string& dev) {
    return platform::dump_json(platform::Json{{"key", key}, {"email", email}, {"device_pubkey", dev}});
  }
  // Turns the outcome of start into one string, "accepted" or the EnrolError reason, so each table
  // row compares a single value. Any other exception escapes and fails the test.
  std::string reason_of_start(const std::string& b) {
    try {
      enrolments.start(b);
      return "accepted";
    } catch (const ds::EnrolError& e) {
      return e.reason();
    }
  }
};

TEST_F(EnrolmentsTest, StartRecordsOnePendingEnrolmentTakenOnce) {
  // Typed the forgiving way: spaces, lower case, dashes, O for 0; e-mail in capitals.
  std::string typed = "  hk1." + std::string(FIRM) + ".abcd-o123-efgh-4567-jkmn-89pq ";
  // Standard base64 with "=" padding, which start must accept and then store as the base64url
  // `device` (checked below).
  std::string padded = platform::b64encode(std::string(32, '\x07'));  // standard, with "="
  auto r = enrolments.start(body(typed, " Alice@Firm.Example ", padded));
  // The half second of `now` is dropped: 1700000000.25 gives 1700000000 + ENROL_TTL.
  EXPECT_EQ(r.expires_at, 1700000000 + ds::ENROL_TTL);
  EXPECT_GE(r.enrol_id.size(), 16u);
  auto p = enrolments.take(r.enrol_id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->email, "alice@firm.example");
  EXPECT_EQ(p->device, device);  // canonical base64url
  // take removes the enrolment, so a second take of the same id finds nothing.
  EXPECT_FALSE(enrolments.take(r.enrol_id)) << "used once";
}

TEST_F(EnrolmentsTest, PendingEnrolmentExpires) {
  auto r = enrolments.start(body(protocol::format_lawyer_key(FIRM, SECRET), "alice@firm.example", device));
  // Puts `now` at 1700000000.25 + ENROL_TTL + 1, past expires_at, so take must refuse even though
  // the id was never taken.
  now += ds::ENROL_TTL + 1;
  EXPECT_FALSE(enrolments.take(r.enrol_id));
}

TEST_F(EnrolmentsTest, RefusalsTable) {
  const std::string good = protocol::format_lawyer_key(FIRM, SECRET);
  std::string wrong_secret = good;
  // Changes only the last character of the secret, so the key still parses and fails on the secret
  // check alone.
  wrong_secret.back() = wrong_secret.back() == 'Q' ? 'R' : 'Q';
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
  };
  // A wrong secret, another firm, an unknown e-mail and an unparseable key all give the same
  // bad_key. A 31-byte device gives bad_device, so exactly 32 bytes are expected.
  std::vector<Case> cases = {
      {"not json", "{", "bad_request"},
      {"missing device", platform::dump_json(platform::Json{{"key", good}, {"email", "alice@firm.example"}}), "bad_request"},
      {"wrong secret", body(wrong_secret, "alice@firm.example", device), "bad_key"},
      {"other firm", body(protocol::format_lawyer_key("firm_ffffffffffffffffffffffff", SECRET), "alice@firm.example", device), "bad_key"},
      {"not a lawyer here", body(good, "bob@firm.example", device), "bad_key"},
      {"malformed key", body("HK1.nope", "alice@firm.example", device), "bad_key"},
      {"bad e-mail", body(good, "alice", device), "bad_email"},
      {"device of 31 bytes", body(good, "alice@firm.example", platform::b64url_encode(std::string(31, 'x'))), "bad_device"},
      {"oversized body", std::string(ds::MAX_START_BODY + 1, ' '), "bad_request"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_of_start(c.body), c.reason) << c.name;
  // Set only after the table so the other cases are unaffected. A fully good key then yields
  // "departed" instead of being accepted.
  departed = true;
  EXPECT_EQ(reason_of_start(body(good, "alice@firm.example", device)), "departed");
}

TEST(LawyerKey, ReadsTypedFormsAlikeAndRefusesMalformed) {
  const std::string firm = FIRM;
  auto canonical = protocol::read_lawyer_key("HK1." + firm + ".ABCD0123EFGH4567JKMN89PQ");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->secret, "ABCD0123EFGH4567JKMN89PQ");
  for (const std::string& typed : std::vector<std::string>{" hk1." + firm + ".abcd-0123-efgh-4567-jkmn-89pq\n",
                            "HK1." + firm + ".ABCD 0I23 EFGH 4567 JKMN 89PQ"}) {
    auto k = protocol::read_lawyer_key(typed);
    ASSERT_TRUE(k) << typed;
    EXPECT_EQ(k->secret, canonical->secret);
  }
  // Refused: a U in the secret, 23 characters, the firm id in capitals, an HK2 prefix, and no
  // secret part at all.
  for (const std::string& bad : std::vector<std::string>{"HK1." + firm + ".ABCD0123EFGH4567JKMN89PU",  // U
                          "HK1." + firm + ".ABCD0123EFGH4567JKMN89P",   // 23
                          "HK1.FIRM_0123456789ABCDEF01234567.ABCD0123EFGH4567JKMN89PQ",
                          "HK2." + firm + ".ABCD0123EFGH4567JKMN89PQ", "HK1." + firm})
    EXPECT_FALSE(protocol::read_lawyer_key(bad)) << bad;
  // Round trip: a freshly made secret, formatted into a key, must read back.
  auto made = protocol::new_key_secret();
  EXPECT_TRUE(protocol::read_lawyer_key(protocol::format_lawyer_key(firm, made)));
}

}  // namespace
