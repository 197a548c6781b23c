/*
 * Tests the server lookup. parse_key normalises a typed key into a firm id and a 24-character
 * secret. LookupFailed maps a reason to a user message. console_settings chooses the console URL
 * and trusted keys from the environment. find_server asks the console for a firm's enrol URL and
 * accepts the reply only if its signature, timestamp, firm and URL all pass. FakeConsole serves
 * signed replies and supplies the environment find_server reads. The helpers pin the clock at NOW
 * + 0.75 so the timestamp window can be tested to the second.
 */
#include "maroven/lookup.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "console_fake.h"

namespace maroven {
namespace {

constexpr const char* FIRM = "firm_0123456789abcdef01234567";
constexpr const char* OTHER_FIRM = "firm_76543210fedcba9876543210";
// The key's firm part equals FIRM, so replies for FIRM match it and replies for OTHER_FIRM do not.
constexpr const char* KEY = "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ01";
constexpr int64_t NOW = 1'800'000'000;
constexpr const char* SERVER = "https://files.example-firm.com:8443";

// With the defaults, the reply is correctly signed for FIRM and SERVER; a non-null signer signs
// with that key instead of the console's.
platform::Json reply_of(const FakeConsole& console, const std::string& firm = FIRM,
                        const std::string& enrol_url = SERVER, int64_t issued_at = NOW,
                        const platform::Ed25519PrivateKey* signer = nullptr) {
  return console.reply(firm, enrol_url, issued_at, signer);
}

// Passes a default-constructed fetch and a clock lambda; only the override test below supplies its
// own fetch.
std::string find(FakeConsole& console, double now = NOW + 0.75) {
  auto env = console.environ();
  return find_server(KEY, {}, &env, [now] { return now; });
}

// Collapses the outcome to the LookupFailed reason, or "accepted" when find returns.
std::string reason_of(FakeConsole& console, double now = NOW + 0.75) {
  try {
    find(console, now);
  } catch (const LookupFailed& e) {
    return e.reason();
  }
  return "accepted";
}

TEST(ParseKey, ForgivesTheWaysAKeyIsTyped) {
  const LawyerKey want{FIRM, "ABCDEFGHJKMNPQRSTVWXYZ01"};
  for (const char* text : {
           "HK1.firm_0123456789abcdef01234567.ABCDEFGHJKMNPQRSTVWXYZ01",
           "  hk1.firm_0123456789abcdef01234567.abcd-efgh-jkmn-pqrs-tvwx-yz01\n",
           " Hk1 .firm_0123456789abcdef01234567. AB CD-EF\tGH-JKMN-PQRS--TVWX-YZ0-1 ",
           "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZOI",
           "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZoL",
       }) {
    LawyerKey got = parse_key(text);
    EXPECT_EQ(got.firm_id, want.firm_id) << text;
    EXPECT_EQ(got.secret, want.secret) << text;
  }
}

// Refused: an upper-case or 23-digit firm id, a space after the first dot, U in the secret, 23 or
// 25 secret characters, and a further dot; every refusal carries "malformed" and the same message.
TEST(ParseKey, RefusesMalformedKeys) {
  for (const char* text : {
           "",
           "HK1.firm_0123456789abcdef01234567",
           "HK2.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ01",
           "HK1.firm_0123456789ABCDEF01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ01",
           "HK1.firm_0123456789abcdef0123456.ABCD-EFGH-JKMN-PQRS-TVWX-YZ01",
           "HK1. firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ01",
           "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ0U",  // U
           "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ0",   // 23
           "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ012",  // 25
           "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX.YZ01",   // further "."
           "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX",        // group missing
       }) {
    try {
      parse_key(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const LookupFailed& e) {
      EXPECT_EQ(e.reason(), "malformed") << text;
      EXPECT_EQ(e.message(), "That key doesn't look right. Check it and try again.");
    }
  }
}

// An unknown reason falls back to the generic message, and a second argument replaces the table
// text.
TEST(LookupFailedTest, MessagesComeFromTheTableUnlessGiven) {
  EXPECT_EQ(LookupFailed("not_found").message(), "This key is not set up yet. Ask IT.");
  EXPECT_EQ(LookupFailed("rate_limited").message(),
            "Too many tries. Wait a minute and try again.");
  EXPECT_EQ(LookupFailed("unreachable").message(),
            "Maroven could not reach its sign-up service. Check your internet connection and try "
            "again.");
  EXPECT_EQ(LookupFailed("untrusted").message(),
            "Maroven could not confirm your firm's server address safely. Try again, and if this "
            "keeps happening, ask IT.");
  EXPECT_EQ(LookupFailed("odd").message(), "Something went wrong. Try again.");
  EXPECT_EQ(LookupFailed("not_found", "Own words.").message(), "Own words.");
}

TEST(ConsoleSettingsTest, DevelopmentOverrideOnlyForLocalHosts) {
  const std::string key = "dGVzdC1rZXktdGVzdC1rZXktdGVzdC1rZXktMTIzNDU=";
  struct Case {
    const char* url;
    const char* dev_key;
    const char* want;  // base URL, or nullptr for the built-in console
  } cases[] = {
      {"http://localhost:8080/", key.c_str(), "http://localhost:8080"},
      {" https://127.0.0.1:9443 ", key.c_str(), "https://127.0.0.1:9443"},
      {"HTTP://LocalHost/console/", key.c_str(), "http://localhost/console"},
      {"http://user@localhost:1", key.c_str(), "http://localhost:1"},
      {"http://localhost@evil.example", key.c_str(), nullptr},
      {"http://localhost:80@evil.example/", key.c_str(), nullptr},
      {"http://evil.example\\@localhost/", key.c_str(), nullptr},
      {"https://evil.example", key.c_str(), nullptr},
      {"http://localhost.evil.example", key.c_str(), nullptr},
      {"http://127.0.0.2", key.c_str(), nullptr},
      {"http://[::1]:80", key.c_str(), nullptr},
      {"ftp://localhost", key.c_str(), nullptr},
      {"localhost:8080", key.c_str(), nullptr},
      {"http://localhost:99999", key.c_str(), nullptr},
      {"http://localhost:8080", "  ", nullptr},
      {"http://localhost:8080", nullptr, nullptr},
      {"", key.c_str(), nullptr},
  };
  for (const auto& c : cases) {
    platform::Environ env{{DEV_CONSOLE_URL_ENV, c.url}};
    if (c.dev_key) env[DEV_PUBKEY_ENV] = c.dev_key;
    ConsoleSettings got = console_settings(env);
    if (c.want) {
      EXPECT_EQ(got.base_url, c.want) << c.url;
      EXPECT_EQ(got.keys, std::vector<std::string>{key}) << c.url;
    } else {
      EXPECT_EQ(got.base_url, console_url()) << c.url;
      EXPECT_EQ(got.keys, pinned_console_keys()) << c.url;
    }
  }
}

// The request carries only the firm id in its query, never the secret, and asks for JSON.
TEST(FindServer, GivesTheSignedAddressAndSendsOnlyTheFirmId) {
  FakeConsole console;
  console.answer(reply_of(console));
  EXPECT_EQ(find(console), SERVER);
  EXPECT_EQ(console.last_target(), std::string("/api/enrol-lookup?firm=") + FIRM);
  EXPECT_EQ(console.last_accept(), "application/json");

  // issued_at exactly 600 s from the clock's whole seconds passes, either way.
  for (int64_t issued : {NOW - 600, NOW + 600}) {
    console.answer(reply_of(console, FIRM, SERVER, issued));
    EXPECT_EQ(find(console), SERVER) << issued;
  }
  // A 200-character address is the longest accepted; host capitals are not, nor 201.
  std::string longest = "https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                        std::string(60, 'c') + ".ddd";
  ASSERT_EQ(longest.size(), 200u);
  console.answer(reply_of(console, FIRM, longest));
  EXPECT_EQ(find(console), longest);
}

// Every case must give "untrusted": a reply needs ok true, a signature by a trusted key over firm,
// URL and issued_at, an integer issued_at within 600 s, a firm_id equal to the key's, and an https
// URL with no path.
TEST(FindServer, RefusesRepliesItCannotTrust) {
  FakeConsole console;
  auto stranger = platform::Ed25519PrivateKey::generate();
  // Replaces one member after signing, so the signature still covers the original value; a real
  // number equal to NOW is refused on type alone.
  auto with = [&](const char* member, platform::Json value) {
    auto r = reply_of(console);
    r[member] = std::move(value);
    return r.dump();
  };
  // Signs again over the new URL, so only the URL rules can refuse it.
  auto resigned_url = [&](const std::string& url) { return reply_of(console, FIRM, url).dump(); };
  std::string too_long = "https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                         std::string(60, 'c') + ".dddd";
  // A 64-byte signature is 88 base64 characters ending in "=="; the first 86 are the same bytes
  // without padding.
  auto good_signature = reply_of(console)["signature"];
  // Valid for NOW - 1, so it fails when placed on the NOW reply.
  auto other_signature = reply_of(console, FIRM, SERVER, NOW - 1)["signature"];

  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"valid signature by a key that is not trusted", reply_of(console, FIRM, SERVER, NOW, &stranger).dump()},
      {"trusted key named, signed by another", with("signature", platform::b64encode(stranger.sign(
                                                          lookup_signed_text(FIRM, SERVER, NOW))))},
      {"issued 601 s ago", reply_of(console, FIRM, SERVER, NOW - 601).dump()},
      {"issued 601 s ahead", reply_of(console, FIRM, SERVER, NOW + 601).dump()},
      {"issued_at a fraction", with("issued_at", static_cast<double>(NOW) + 0.5)},
      {"issued_at a whole real", with("issued_at", static_cast<double>(NOW))},
      {"issued_at a boolean", with("issued_at", true)},
      {"issued_at text", with("issued_at", std::to_string(NOW))},
      {"issued_at INT64_MIN", reply_of(console, FIRM, SERVER, INT64_MIN).dump()},
      {"issued_at INT64_MAX", reply_of(console, FIRM, SERVER, INT64_MAX).dump()},
      {"issued_at past int64", with("issued_at", UINT64_MAX)},
      {"enrol_url with a path", resigned_url(std::string(SERVER) + "/enrol")},
      {"enrol_url with a trailing slash", resigned_url(std::string(SERVER) + "/")},
      {"enrol_url with capitals", resigned_url("https://Files.example-firm.com")},
      {"enrol_url over http", resigned_url("http://files.example-firm.com")},
      {"enrol_url of 201 characters", resigned_url(too_long)},
      {"firm_id of another firm, correctly signed", reply_of(console, OTHER_FIRM).dump()},
      {"signature over other values", with("signature", other_signature)},
      {"signature not base64", with("signature", "not base64!")},
      {"signature without padding",
       with("signature", good_signature.get<std::string>().substr(0, 86))},
      {"signature of 63 bytes", with("signature", platform::b64encode(std::string(63, 'x')))},
      {"ok is 1", with("ok", 1)},
      {"ok is false", with("ok", false)},
      {"public_key missing", [&] {
         auto r = reply_of(console);
         r.erase("public_key");
         return r.dump();
       }()},
      {"not JSON", "<html>"},
      {"an array", "[1, 2]"},
  };
  for (const auto& c : cases) {
    console.answer(200, c.body);
    EXPECT_EQ(reason_of(console), "untrusted") << c.name;
  }
}

TEST(FindServer, StatusCodesAndLostConnections) {
  FakeConsole console;
  // Only 404 and 429 have their own reasons; every other non-200 status, including a redirect and
  // 201, counts as unreachable.
  for (auto [status, want] : std::vector<std::pair<int, std::string>>{
           {404, "not_found"}, {429, "rate_limited"}, {500, "unreachable"},
           {503, "unreachable"}, {302, "unreachable"}, {201, "unreachable"}}) {
    console.answer(status, reply_of(console).dump());
    EXPECT_EQ(reason_of(console), want) << status;
  }
  // With the console stopped, the lost connection must also be unreachable.
  console.stop();
  EXPECT_EQ(reason_of(console), "unreachable");
}

// The key is checked before any request, so the console sees zero requests.
TEST(FindServer, MalformedKeyNeverAsksTheConsole) {
  FakeConsole console;
  console.answer(reply_of(console));
  auto env = console.environ();
  try {
    find_server("HK1.firm_0123.nope", {}, &env, [] { return double(NOW); });
    ADD_FAILURE() << "accepted";
  } catch (const LookupFailed& e) {
    EXPECT_EQ(e.reason(), "malformed");
  }
  EXPECT_EQ(console.requests(), 0);
}

TEST(FindServer, OverrideNamingAnotherHostIsIgnored) {
  // The development key signs a perfect reply, but the override names another host, so the
  // built-in console is asked and only the pinned keys count.
  FakeConsole console;
  std::string asked;
  // Records the URL fetched, to show that the built-in console address was used rather than the
  // override.
  auto fetch = [&](const std::string& url) -> std::pair<int, std::string> {
    asked = url;
    return {200, reply_of(console).dump()};
  };
  platform::Environ env{{DEV_CONSOLE_URL_ENV, "http://localhost@evil.example"},
                        {DEV_PUBKEY_ENV, console.public_key()}};
  try {
    find_server(KEY, fetch, &env, [] { return double(NOW); });
    ADD_FAILURE() << "accepted";
  } catch (const LookupFailed& e) {
    EXPECT_EQ(e.reason(), "untrusted");
  }
  EXPECT_EQ(asked, console_url() + "/api/enrol-lookup?firm=" + FIRM);
}

}  // namespace
}  // namespace maroven
