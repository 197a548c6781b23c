/*
 * Tests request signing: sign_headers makes five headers whose signature covers a canonical string
 * of a fixed first line, the upper-cased method, path, whole-second time, nonce, meta text and the
 * SHA-256 hex of the body, and Verifier checks such headers. precheck reads the headers alone and
 * resolves the device to its owner through a lookup callback; verify also takes method, path and
 * body, checks signature and clock skew, and records each accepted nonce per device in a bounded
 * replay cache that purge trims. Refusals are SignatureError reasons, which reason_of turns into
 * plain strings so cases can be tabled.
 */
#include "protocol/signing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "test_util.h"

namespace protocol {
namespace {

using platform::Ed25519PrivateKey;
using platform::Json;

// A clock reading with a fraction: headers carry whole seconds, so the 0.75 shows up in the skew
// and expiry edges below.
constexpr double NOW = 1700000000.75;

// Only SignatureError is caught; any other exception escapes and fails the test, and a call that
// returns counts as accepted.
std::string reason_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const SignatureError& e) {
    return e.reason();
  }
  return "accepted";
}

// A request the test can take apart: headers built by hand around a signature made over the
// canonical string, so each field can be bent independently.
struct Request {
  std::string method = "POST";
  std::string path = "/api/desktop/v1/files";
  std::string body = "file bytes";
  HeaderList headers;
};

// time_text, when given, replaces the Time header text while the signature still covers ts, to
// test texts that parse to the same number; meta is signed as the exact text placed in the header.
Request signed_request(const Ed25519PrivateKey& key, int64_t ts, const std::string& nonce,
                       const std::string& meta = R"({"path":"a.pdf","root":"Work"})",
                       const std::string& time_text = "") {
  Request r;
  std::string sig =
      key.sign(canonical(r.method, r.path, ts, nonce, meta, platform::sha256_hex(r.body)));
  r.headers = {
      {"X-Maroven-Device", public_key_text(key)},
      {"X-Maroven-Time", time_text.empty() ? std::to_string(ts) : time_text},
      {"X-Maroven-Nonce", nonce},
      {"X-Maroven-Meta", meta},
      {"X-Maroven-Signature", platform::b64url_encode(sig)},
  };
  return r;
}

// Pads to 22 characters, the length sign_headers produces, e.g. nonce-1 followed by 15 x's.
std::string nonce_n(int i) {
  std::string n = "nonce-" + std::to_string(i);
  return n + std::string(22 - n.size(), 'x');
}

class SigningTest : public ::testing::Test {
 protected:
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  std::string device = public_key_text(key);
  double now = NOW;
  // The lookup knows only the fixture's own device; the clock reads the member now, so a test can
  // move time between calls on one verifier and its replay cache.
  Verifier verifier{[this](const std::string& d) -> std::optional<std::string> {
                      if (d == device) return "lawyer@firm.example";
                      return std::nullopt;
                    },
                    [this] { return now; }};

  std::string outcome(const Request& r) {
    return reason_of([&] { verifier.verify(r.method, r.path, r.headers, r.body); });
  }
};

TEST(Signing, MetaJsonIsCanonicalAndAscii) {
  // Covers key sorting at every depth, the 1e15 and 1e16 float forms, a surrogate pair and the
  // escapes for quote, backslash and control characters, while / stays unescaped.
  Json meta = {{"root", "Work"},
               {"path", "Matters/Caf\xc3\xa9 \xf0\x9f\x98\x80.pdf"},
               {"mtime", 1e15},
               {"n", 3},
               {"a", {{"z", 1}, {"b", {1.5, nullptr, true, 1e16, 1e-05, 0.1}}}},
               {"q", "\"\\\n\t\b\f\x01\x7f/"}};
  // Python: json.dumps(meta, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
  EXPECT_EQ(meta_json(meta),
            R"({"a":{"b":[1.5,null,true,1e+16,1e-05,0.1],"z":1},"mtime":1000000000000000.0,)"
            R"("n":3,"path":"Matters/Caf\u00e9 \ud83d\ude00.pdf",)"
            R"("q":"\"\\\n\t\b\f\u0001\u007f/","root":"Work"})");
  EXPECT_EQ(meta_json(Json::object()), "{}");
  // The canonical string starts with a fixed HDS1 line, upper-cases the method and joins the
  // fields with single newlines, with no trailing newline.
  EXPECT_EQ(canonical("post", "/api/desktop/v1/files", 42, "n0nce", "{}", "ab"),
            "HDS1\nPOST\n/api/desktop/v1/files\n42\nn0nce\n{}\nab");
}

TEST(Signing, StrictBase64Url) {
  // decode_b64url accepts both alphabets and optional padding but is otherwise strict: the final
  // character's unused bits must be zero, the length cannot leave a single extra character, and
  // padding may only end the text.
  EXPECT_EQ(decode_b64url("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(decode_b64url("+/8="), std::string("\xfb\xff", 2));  // standard, padded
  EXPECT_FALSE(decode_b64url("-_9"));                            // leftover bits set
  EXPECT_FALSE(decode_b64url("abcde"));                          // one character over
  EXPECT_FALSE(decode_b64url("ab=c"));                           // padding in the middle
  EXPECT_FALSE(decode_b64url("ab c"));
  EXPECT_FALSE(decode_b64url("ab==="));
}

TEST_F(SigningTest, SignedHeadersVerify) {
  Json meta = {{"root", "Work"}, {"path", "a/b.pdf"}, {"mtime", 1700000000.5}};
  HeaderList h =
      sign_headers(key, "POST", "/api/desktop/v1/files", meta, "contents", [] { return NOW; });
  // Headers come in a fixed order; the device is 32 raw key bytes as 43 unpadded characters, the
  // nonce 22 characters and the 64-byte signature 86.
  ASSERT_EQ(h.size(), 5u);
  const HeaderSet& c = CURRENT_HEADERS;
  std::string_view order[] = {c.device, c.time, c.nonce, c.meta, c.signature};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(h[i].first, order[i]);
  EXPECT_EQ(h[0].second, device);
  EXPECT_EQ(h[0].second.size(), 43u);
  EXPECT_EQ(h[1].second, "1700000000");  // fraction cut off
  EXPECT_EQ(h[2].second.size(), 22u);
  EXPECT_EQ(h[4].second.size(), 86u);

  // precheck resolves device and owner from the headers alone, before any body is involved.
  Prechecked pre = verifier.precheck(h);
  EXPECT_EQ(pre.device, device);
  EXPECT_EQ(pre.owner, "lawyer@firm.example");
  // The lower-case method verifies because canonical upper-cases it; v.meta is the parsed Meta
  // header, equal to the object that was signed.
  Verified v = verifier.verify("post", "/api/desktop/v1/files", h, "contents");
  EXPECT_EQ(v.owner, "lawyer@firm.example");
  EXPECT_EQ(v.meta, meta);
  EXPECT_EQ(v.device, device);

  // Two signings never share a nonce.
  HeaderList h2 = sign_headers(key, "GET", "/x", Json::object(), "", [] { return NOW; });
  EXPECT_NE(h2[2].second, h[2].second);
  // verify without a body argument checks against an empty body, matching the empty body signed
  // for GET /x.
  EXPECT_EQ(reason_of([&] { verifier.verify("GET", "/x", h2); }), "accepted");
}

TEST_F(SigningTest, HeaderChecks) {
  const int64_t ts = 1700000000;
  // base gives a correctly signed request with its own nonce, so no case is refused as a replay of
  // another.
  auto base = [&](int i) { return signed_request(key, ts, nonce_n(i)); };
  auto with = [&](Request r, const std::string& name, const std::string& value) {
    for (auto& [n, v] : r.headers)
      if (n == name) v = value;
    return r;
  };
  auto without = [&](Request r, const std::string& name) {
    std::erase_if(r.headers, [&](const auto& p) { return p.first == name; });
    return r;
  };
  // renamed rewrites every header name; n.substr(10) drops the current 10-character prefix, so the
  // legacy set keeps the same role names.
  auto renamed = [&](Request r, auto fn) {
    for (auto& [n, v] : r.headers) n = fn(n);
    return r;
  };
  const std::string raw = key.public_raw();
  // Six characters before the m's and two after make the meta exactly 8192 bytes; meta8193 is one
  // byte longer.
  std::string meta8192 = R"({"k":")" + std::string(8192 - 8, 'm') + R"("})";
  ASSERT_EQ(meta8192.size(), 8192u);
  std::string meta8193 = R"({"k":")" + std::string(8192 - 7, 'm') + R"("})";

  // An empty value counts as a missing header; device and signature must decode to exactly 32 and
  // 64 bytes; meta must be a JSON object of at most 8192 bytes.
  struct Case {
    const char* name;
    Request request;
    const char* reason;
  } cases[] = {
      {"as signed", base(1), "accepted"},
      {"names in any case",
       renamed(base(2), [](std::string n) { return platform::ascii_lower(n); }), "accepted"},
      {"legacy set alone",
       renamed(base(3), [](std::string n) { return "X-Halvorne-" + n.substr(10); }), "accepted"},
      {"current set plus one legacy name",
       [&] {
         // A legacy name beside the full current set is refused as bad_header, not ignored.
         Request r = base(4);
         r.headers.emplace_back("x-halvorne-nonce", nonce_n(4));
         return r;
       }(),
       "bad_header"},
      {"a role given twice",
       [&] {
         // A role given twice, even with the same value, is bad_header rather than last-one-wins.
         Request r = base(5);
         r.headers.emplace_back("x-maroven-time", std::to_string(ts));
         return r;
       }(),
       "bad_header"},
      {"no headers", Request{}, "missing_header"},
      {"four of five", without(base(6), "X-Maroven-Meta"), "missing_header"},
      {"empty value", with(base(7), "X-Maroven-Nonce", ""), "missing_header"},
      {"device of 31 bytes",
       with(base(8), "X-Maroven-Device", platform::b64url_encode(raw.substr(1))), "bad_header"},
      {"device of 33 bytes", with(base(9), "X-Maroven-Device", platform::b64url_encode(raw + "x")),
       "bad_header"},
      {"device not base64", with(base(10), "X-Maroven-Device", "*" + device.substr(1)),
       "bad_header"},
      {"device in standard base64 with padding",
       with(base(11), "X-Maroven-Device", platform::b64encode(raw)), "accepted"},
      {"13-digit time", with(base(12), "X-Maroven-Time", "000" + std::to_string(ts)), "bad_header"},
      {"signed time", with(base(13), "X-Maroven-Time", "+" + std::to_string(ts)), "bad_header"},
      {"12-digit time with leading zeros",
       signed_request(key, ts, nonce_n(14), "{}", "00" + std::to_string(ts)), "accepted"},
      {"nonce of 15", signed_request(key, ts, std::string(15, 'n')), "bad_header"},
      {"nonce with +", signed_request(key, ts, std::string(15, 'n') + "+"), "bad_header"},
      {"nonce of 64", signed_request(key, ts, std::string(64, 'n')), "accepted"},
      {"nonce of 65", signed_request(key, ts, std::string(65, 'n')), "bad_header"},
      {"meta of 8192", signed_request(key, ts, nonce_n(15), meta8192), "accepted"},
      {"meta of 8193", signed_request(key, ts, nonce_n(16), meta8193), "bad_header"},
      {"meta an array", signed_request(key, ts, nonce_n(17), "[]"), "bad_header"},
      {"meta broken", signed_request(key, ts, nonce_n(18), "{\"a\":}"), "bad_header"},
      {"signature of 63 bytes",
       with(base(19), "X-Maroven-Signature", platform::b64url_encode(std::string(63, 's'))),
       "bad_header"},
      {"signature not base64", with(base(20), "X-Maroven-Signature", "!!"), "bad_header"},
      {"300 s behind", signed_request(key, int64_t(NOW) - 300 + 1, nonce_n(21)), "accepted"},
      {"301 s behind, signed well", signed_request(key, int64_t(NOW) - 301, nonce_n(22)), "stale"},
      {"301 s ahead", signed_request(key, int64_t(NOW) + 302, nonce_n(23)), "stale"},
      {"other device", signed_request(Ed25519PrivateKey::generate(), ts, nonce_n(24)),
       "unknown_device"},
  };
  // Against NOW, 1699999701 is 299.75 s behind and passes, 1699999699 is 301.75 s behind and
  // 1700000302 is 301.25 s ahead, both stale though signed correctly. The 12-digit time with
  // leading zeros passes because the signature covers the parsed number, while 13 digits or a sign
  // are refused; nonces must be 16 to 64 characters and a + is refused.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.request), c.reason) << c.name;

  // Exactly MAX_SKEW away passes, both ways, against a whole-second clock.
  now = 1700000000;
  // With a whole-second clock the distance is exactly 300 s both ways and passes, while 301 s is
  // stale.
  EXPECT_EQ(outcome(signed_request(key, 1700000300, nonce_n(30))), "accepted");
  EXPECT_EQ(outcome(signed_request(key, 1699999700, nonce_n(31))), "accepted");
  EXPECT_EQ(outcome(signed_request(key, 1700000301, nonce_n(32))), "stale");

  // The device named in standard base64 is the same device, by its canonical text.
  Request std_device = with(base(40), "X-Maroven-Device", platform::b64encode(raw));
  // A padded standard-alphabet device text resolves to the same unpadded text the key gives.
  EXPECT_EQ(verifier.precheck(std_device.headers).device, device);
  // Stray low bits in the last character would give a second text for one key.
  std::string stray = device;
  // The canonical last character leaves its two low bits zero, so moving it on by one normally
  // gives a text decode_b64url rejects; the check runs only if it does.
  stray.back() = stray.back() == 'A' ? 'B' : char(stray.back() + 1);
  if (!decode_b64url(stray)) {
    EXPECT_EQ(outcome(with(base(41), "X-Maroven-Device", stray)), "bad_header");
  }
}

TEST_F(SigningTest, TamperingBreaksTheSignature) {
  const int64_t ts = 1700000000;
  // Each case signs a fresh request and then bends one part; the reordered meta text is the same
  // JSON object yet fails, because the signature covers the header text byte for byte.
  struct Case {
    const char* name;
    std::function<void(Request&)> bend;
    const char* reason;
  } cases[] = {
      {"untouched, lower-case method", [](Request& r) { r.method = "post"; }, "accepted"},
      {"body", [](Request& r) { r.body[0] ^= 1; }, "bad_signature"},
      {"body absent", [](Request& r) { r.body.clear(); }, "bad_signature"},
      {"path", [](Request& r) { r.path += "/"; }, "bad_signature"},
      {"method", [](Request& r) { r.method = "PUT"; }, "bad_signature"},
      {"meta text, same object",
       [](Request& r) { r.headers[3].second = R"({"root":"Work","path":"a.pdf"})"; },
       "bad_signature"},
      {"signature",
       [](Request& r) {
         auto sig = *decode_b64url(r.headers[4].second);
         // Flipping one bit inside the decoded 64 bytes keeps the header well-formed, so the
         // refusal comes from the signature check itself.
         sig[10] ^= 1;
         r.headers[4].second = platform::b64url_encode(sig);
       },
       "bad_signature"},
  };
  // Only the untouched first case is accepted, and it alone then occupies the replay cache.
  int i = 100;
  for (const auto& c : cases) {
    Request r = signed_request(key, ts, nonce_n(i++));
    c.bend(r);
    EXPECT_EQ(outcome(r), c.reason) << c.name;
  }
  // A refused request takes no room in the replay cache.
  EXPECT_EQ(verifier.nonce_count(), 1u);
}

TEST_F(SigningTest, LookupFailuresAndNotBefore) {
  Request r = signed_request(key, 1700000000, nonce_n(1));
  Verifier failing(
      [](const std::string&) -> std::optional<std::string> {
        throw std::runtime_error("storage unreadable");
      },
      [] { return NOW; });
  // A lookup that throws becomes unavailable, so a storage failure is not reported as an unknown
  // device.
  EXPECT_EQ(reason_of([&] { failing.precheck(r.headers); }), "unavailable");
  Verifier empty_owner([](const std::string&) { return std::optional<std::string>(""); },
                       [] { return NOW; });
  // An empty owner counts as no owner.
  EXPECT_EQ(reason_of([&] { empty_owner.precheck(r.headers); }), "unknown_device");
  Verifier later([](const std::string&) { return std::optional<std::string>("o"); },
                 [] { return NOW; }, 10, 1700000000.5);
  // later gets a cache bound of 10 and a further time 1700000000.5, after the request's
  // 1700000000; such a request is refused as unavailable, not stale.
  EXPECT_EQ(reason_of([&] { later.verify(r.method, r.path, r.headers, r.body); }), "unavailable");

  SignatureError e("stale");
  // Each reason maps to a user message; unknown reasons share the bad_header message and a second
  // constructor argument replaces it.
  EXPECT_EQ(e.message(),
            "Your computer's clock is wrong. Set it to the correct time and try again.");
  EXPECT_EQ(SignatureError("something_else").message(), SignatureError("bad_header").message());
  EXPECT_EQ(SignatureError("replay", "Custom.").message(), "Custom.");
}

TEST_F(SigningTest, ReplayCacheRefusesRepeatsAndExpires) {
  Request r = signed_request(key, 1700000000, nonce_n(1));
  // The second identical request is a replay and adds no entry.
  EXPECT_EQ(outcome(r), "accepted");
  EXPECT_EQ(outcome(r), "replay");
  EXPECT_EQ(verifier.nonce_count(), 1u);
  // The same nonce from another device is no replay.
  Ed25519PrivateKey other = Ed25519PrivateKey::generate();
  Verifier both([](const std::string&) { return std::optional<std::string>("o"); },
                [this] { return now; });
  // A separate verifier with its own cache accepts r again; the same nonce from another key is
  // kept as a second entry, since entries are per device.
  EXPECT_EQ(reason_of([&] { both.verify(r.method, r.path, r.headers, r.body); }), "accepted");
  Request r2 = signed_request(other, 1700000000, nonce_n(1));
  EXPECT_EQ(reason_of([&] { both.verify(r2.method, r2.path, r2.headers, r2.body); }), "accepted");
  EXPECT_EQ(both.nonce_count(), 2u);

  // Once stale, a resent request is refused as stale; its entry outlives the skew window.
  now = NOW + 301;
  // At NOW + 301 the request, 301.75 s past its time 1700000000, is refused as stale before any
  // replay check; purge still keeps its entry.
  EXPECT_EQ(outcome(r), "stale");
  verifier.purge();
  EXPECT_EQ(verifier.nonce_count(), 1u);
  // Expiry counts from the request's own time, not from its arrival at 1700000000.75: at 600 s the
  // entry stays and at 600.5 s it goes, twice the 300 s skew window, so an entry lasts while its
  // request could still pass the skew check.
  now = 1700000000 + 600;
  verifier.purge();
  EXPECT_EQ(verifier.nonce_count(), 1u);  // exactly 600 s old stays
  now = 1700000000 + 600.5;
  verifier.purge();
  EXPECT_EQ(verifier.nonce_count(), 0u);
}

TEST_F(SigningTest, BoundPushesOutTheOldestTime) {
  // With a bound of 2 a full cache drops the entry with the oldest request time, not the first
  // inserted, so here oldest goes although it arrived second.
  Verifier small(
      [this](const std::string& d) -> std::optional<std::string> {
        return d == device ? std::optional<std::string>("o") : std::nullopt;
      },
      [this] { return now; }, 2);
  auto run = [&](const Request& r) {
    return reason_of([&] { small.verify(r.method, r.path, r.headers, r.body); });
  };
  Request middle = signed_request(key, 1700000000, nonce_n(1));
  Request oldest = signed_request(key, 1699999990, nonce_n(2));
  Request newest = signed_request(key, 1700000005, nonce_n(3));
  EXPECT_EQ(run(middle), "accepted");
  EXPECT_EQ(run(oldest), "accepted");
  EXPECT_EQ(run(newest), "accepted");
  EXPECT_EQ(small.nonce_count(), 2u);
  EXPECT_EQ(run(middle), "replay");
  EXPECT_EQ(run(newest), "replay");
  EXPECT_EQ(run(oldest), "accepted");  // it was pushed out

  // Equal times: the smaller nonce goes first.
  Verifier tie([](const std::string&) { return std::optional<std::string>("o"); },
               [this] { return now; }, 2);
  auto run_tie = [&](const Request& r) {
    return reason_of([&] { tie.verify(r.method, r.path, r.headers, r.body); });
  };
  Request b = signed_request(key, 1700000000, "bbbbbbbbbbbbbbbb");
  Request a = signed_request(key, 1700000000, "aaaaaaaaaaaaaaaa");
  Request c = signed_request(key, 1700000000, "cccccccccccccccc");
  // With equal times the smaller nonce is dropped: after b, a and c the a entry goes, so b is
  // still a replay while a passes again.
  EXPECT_EQ(run_tie(b), "accepted");
  EXPECT_EQ(run_tie(a), "accepted");
  EXPECT_EQ(run_tie(c), "accepted");
  EXPECT_EQ(run_tie(b), "replay");
  EXPECT_EQ(run_tie(a), "accepted");
}

// Interoperability with an implementation we did not write: the openssl command line.
TEST_F(SigningTest, OpensslCommandLineAgrees) {
  const std::string openssl = "/usr/bin/openssl";
  ASSERT_TRUE(std::filesystem::exists(openssl));
  TempDir t;
  auto pem = [](const char* label, const std::string& der) {
    return std::string("-----BEGIN ") + label + "-----\n" + platform::b64encode(der) +
           "\n-----END " + label + "-----\n";
  };
  // Each hex prefix followed by the raw public key or the seed forms the DER body that pem wraps
  // in base64 between BEGIN and END lines.
  const std::string spki = *platform::hex_decode("302a300506032b6570032100") + key.public_raw();
  const std::string pkcs8 =
      *platform::hex_decode("302e020100300506032b657004220420") + std::string(key.seed().view());
  auto p = [&](const char* name) { return (t.path() / name).string(); };
  platform::write_private_atomic(p("pub.pem"), pem("PUBLIC KEY", spki));
  platform::write_private_atomic(p("priv.pem"), pem("PRIVATE KEY", pkcs8));
  const auto timeout = std::chrono::seconds(20);

  // Ours signs, openssl verifies over the canonical bytes.
  Request r = signed_request(key, 1700000000, nonce_n(1));
  const std::string canon = canonical(r.method, r.path, 1700000000, nonce_n(1), r.headers[3].second,
                                      platform::sha256_hex(r.body));
  platform::write_private_atomic(p("canon.bin"), canon);
  platform::write_private_atomic(p("ours.sig"), *decode_b64url(r.headers[4].second));
  // -rawin hands the message bytes themselves to the Ed25519 signer rather than a digest; the
  // signature file holds the raw 64 bytes decoded from the header.
  auto verified =
      platform::run_process({openssl, "pkeyutl", "-verify", "-pubin", "-inkey", p("pub.pem"),
                             "-rawin", "-in", p("canon.bin"), "-sigfile", p("ours.sig")},
                            timeout);
  EXPECT_TRUE(verified.ok()) << verified.output;
  // One extra byte in the message must make openssl's verification fail, so the passing check
  // above is not vacuous.
  platform::write_private_atomic(p("canon2.bin"), canon + "x");
  auto tampered =
      platform::run_process({openssl, "pkeyutl", "-verify", "-pubin", "-inkey", p("pub.pem"),
                             "-rawin", "-in", p("canon2.bin"), "-sigfile", p("ours.sig")},
                            timeout);
  EXPECT_FALSE(tampered.ok());

  // openssl signs a fresh request's canonical string, ours verifies it.
  const std::string nonce = nonce_n(2);
  const std::string meta = R"({"root":"Work"})";
  const std::string canon3 = canonical("GET", "/api/desktop/v1/manifest", 1700000000, nonce, meta,
                                       platform::sha256_hex(""));
  platform::write_private_atomic(p("canon3.bin"), canon3);
  auto signed_by_openssl =
      platform::run_process({openssl, "pkeyutl", "-sign", "-inkey", p("priv.pem"), "-rawin", "-in",
                             p("canon3.bin"), "-out", p("theirs.sig")},
                            timeout);
  ASSERT_TRUE(signed_by_openssl.ok()) << signed_by_openssl.output;
  auto sig = platform::read_file(p("theirs.sig"));
  ASSERT_TRUE(sig);
  // Headers are assembled by hand around the openssl signature, and verify without a body matches
  // the SHA-256 of the empty string in canon3.
  HeaderList h = {{"X-Maroven-Device", device},
                  {"X-Maroven-Time", "1700000000"},
                  {"X-Maroven-Nonce", nonce},
                  {"X-Maroven-Meta", meta},
                  {"X-Maroven-Signature", platform::b64url_encode(*sig)}};
  Verified v = verifier.verify("GET", "/api/desktop/v1/manifest", h);
  EXPECT_EQ(v.meta, Json({{"root", "Work"}}));
}

// Two threads verify the same set of requests at once: each is accepted exactly once.
TEST_F(SigningTest, ConcurrentVerifiersAcceptEachRequestOnce) {
  std::vector<Request> requests;
  for (int i = 0; i < 200; ++i) requests.push_back(signed_request(key, 1700000000, nonce_n(i)));
  std::atomic<int> accepted{0}, replayed{0}, other{0};
  // Both threads send all 200 requests; each nonce must be accepted by exactly one thread and
  // reported as replay to the other, and nonce_count is read meanwhile to exercise reads alongside
  // inserts.
  auto worker = [&] {
    for (const auto& r : requests) {
      std::string outcome_text =
          reason_of([&] { verifier.verify(r.method, r.path, r.headers, r.body); });
      if (outcome_text == "accepted")
        ++accepted;
      else if (outcome_text == "replay")
        ++replayed;
      else
        ++other;
      (void)verifier.nonce_count();
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(accepted.load(), 200);
  EXPECT_EQ(replayed.load(), 200);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(verifier.nonce_count(), 200u);
}

}  // namespace
}  // namespace protocol
