/*
 * Checks the crypto layer against fixed answers and vector files: hex coding, SHA-256 one-shot and
 * streamed, HMAC-SHA-256, randomness, SecretBytes moves, Ed25519 keys and signatures, and AES-GCM
 * in its separate, joined, prefixed and buffer-reusing forms. Refusals are checked by the reason
 * carried in CryptoError, so callers can tell a wrong key from a short input.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/json.h"

namespace platform {
namespace {

// The vector directory comes from a compile-time macro that gives the source directory.
const std::string WYCHEPROOF = MAROVEN_SOURCE_DIR "/../shared/testdata/wycheproof/";

// A missing or unparsable file only records a failure and yields an empty object. The loops below
// then run zero times, and their count checks catch it.
Json load_vectors(const std::string& name) {
  std::ifstream in(WYCHEPROOF + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = parse_json(ss.str());
  EXPECT_TRUE(doc.has_value()) << name;
  return doc.value_or(Json::object());
}

// Bad hex records a failure and yields an empty string.
std::string unhex(const Json& v) {
  auto bytes = hex_decode(v.get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

TEST(Crypto, HexRoundTripAndStrictness) {
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  // Odd length and non-hex digits are both refused.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Crypto, Sha256KnownAnswersOneShotAndIncremental) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million 'a's, fed in uneven pieces.
  Sha256 h;
  // 1,000,000 bytes in 999-byte pieces is 1001 full pieces and then a final piece of 1 byte, so
  // the last update is uneven.
  std::string piece(999, 'a');
  size_t left = 1000000;
  while (left) {
    size_t n = std::min(left, piece.size());
    h.update(piece.data(), n);
    left -= n;
  }
  EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // A finished hash takes no more input; update then throws instead of starting over.
  EXPECT_THROW(h.update("x"), CryptoError);
}

TEST(Crypto, HmacSha256Rfc4231) {
  struct Case {
    const char* name;
    std::string key, data;
    const char* mac;
  } cases[] = {
      {"case1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"long key", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // The 131-byte key is longer than SHA-256's 64-byte block, so it must be hashed before use.
  for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.mac) << c.name;
}

TEST(Crypto, RandomBytesDiffer) {
  EXPECT_EQ(random_bytes(32).size(), 32u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  EXPECT_EQ(random_secret(16).size(), 16u);
}

TEST(Crypto, SecretBytesMoveLeavesSourceEmpty) {
  SecretBytes a(std::string_view("key material"));
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(b.view(), "key material");
  // equals compares contents. copy() gives an equal value, while a change in the last character's
  // case does not match.
  EXPECT_TRUE(b.equals(b.copy()));
  EXPECT_FALSE(b.equals(SecretBytes(std::string_view("key materiaL"))));
}

TEST(Crypto, Ed25519SeedRoundTripSignVerify) {
  auto key = Ed25519PrivateKey::generate();
  // Rebuilding from the seed must reproduce the public key, and the signature below must come out
  // identical.
  auto again = Ed25519PrivateKey::from_seed(key.seed());
  EXPECT_EQ(again.public_raw(), key.public_raw());
  std::string sig = key.sign("message");
  ASSERT_EQ(sig.size(), ED25519_SIGNATURE_BYTES);
  EXPECT_EQ(again.sign("message"), sig);  // deterministic
  EXPECT_TRUE(ed25519_verify(key.public_raw(), "message", sig));
  EXPECT_TRUE(key.public_key().verify("message", sig));
  EXPECT_FALSE(ed25519_verify(key.public_raw(), "messagE", sig));
  // Malformed inputs are a plain "no".
  EXPECT_FALSE(ed25519_verify(key.public_raw(), "message", sig.substr(1)));
  EXPECT_FALSE(ed25519_verify(key.public_raw().substr(1), "message", sig));
  EXPECT_FALSE(ed25519_verify("", "", ""));
  // A wrong-length seed is an error that throws, unlike verify, which just answers false.
  EXPECT_THROW(Ed25519PrivateKey::from_seed(SecretBytes(31)), CryptoError);
}

TEST(Crypto, Ed25519Rfc8032Vector) {
  auto seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key = Ed25519PrivateKey::from_seed(SecretBytes(seed));
  EXPECT_EQ(hex_encode(key.public_raw()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(hex_encode(key.sign("")),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Crypto, Ed25519Wycheproof) {
  Json doc = load_vectors("ed25519_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    std::string pk = unhex(group["publicKey"]["pk"]);
    for (const auto& t : group["tests"]) {
      bool valid = t["result"] == "valid";
      bool ok = ed25519_verify(pk, unhex(t["msg"]), unhex(t["sig"]));
      EXPECT_EQ(ok, valid) << "tcId " << t["tcId"];
      ++checked;
    }
  }
  // More than 100 checks guards against an empty or truncated vector file.
  EXPECT_GT(checked, 100);
}

TEST(Crypto, AesGcmWycheproof256BitKeys12ByteNonces) {
  Json doc = load_vectors("aes_gcm_test.json");
  int valid_seen = 0, invalid_seen = 0;
  for (const auto& group : doc["testGroups"]) {
    // Only groups with 256-bit keys, 96-bit nonces and 128-bit tags are used; all others are
    // skipped.
    if (group["keySize"] != 256 || group["ivSize"] != 96 || group["tagSize"] != 128) continue;
    for (const auto& t : group["tests"]) {
      SecretBytes key(unhex(t["key"]));
      std::string iv = unhex(t["iv"]), aad = unhex(t["aad"]), ct = unhex(t["ct"]),
                  tag = unhex(t["tag"]), msg = unhex(t["msg"]);
      if (t["result"] == "valid") {
        ++valid_seen;
        EXPECT_EQ(aes_gcm_decrypt(key, iv, ct, tag, aad), msg) << "tcId " << t["tcId"];
        // The joined form is nonce, then ciphertext, then tag, and it must open the same as the
        // separate parts.
        EXPECT_EQ(aes_gcm_decrypt(key, iv + ct + tag, aad), msg) << "tcId " << t["tcId"];
      } else {
        ++invalid_seen;
        EXPECT_THROW(aes_gcm_decrypt(key, iv, ct, tag, aad), CryptoError) << "tcId " << t["tcId"];
      }
    }
  }
  EXPECT_GT(valid_seen, 10);
  EXPECT_GT(invalid_seen, 10);
}

TEST(Crypto, AesGcmSealOpenAndRefusals) {
  SecretBytes key = random_secret(32);
  GcmSealed a = aes_gcm_seal(key, "privileged text", "aad");
  GcmSealed b = aes_gcm_seal(key, "privileged text", "aad");
  EXPECT_EQ(a.nonce.size(), AES_GCM_NONCE_BYTES);
  EXPECT_NE(a.nonce, b.nonce);  // a fresh nonce every time
  EXPECT_EQ(aes_gcm_decrypt(key, a.joined(), "aad"), "privileged text");
  EXPECT_EQ(aes_gcm_decrypt_secret(key, b.joined(), "aad").view(), "privileged text");
  // An empty plaintext still seals and opens to an empty string.
  EXPECT_EQ(aes_gcm_decrypt(key, aes_gcm_encrypt(key, ""), ""), "");

  auto reason_of = [&](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const CryptoError& e) {
      return e.reason();
    }
    return "none";
  };
  std::string sealed = a.joined();
  std::string flipped = sealed;
  // The first byte after the nonce is ciphertext, so flipping one bit fails the tag as
  // auth_failed.
  flipped[AES_GCM_NONCE_BYTES] ^= 1;
  EXPECT_EQ(reason_of([&] { aes_gcm_decrypt(key, flipped, "aad"); }), "auth_failed");
  EXPECT_EQ(reason_of([&] { aes_gcm_decrypt(key, sealed, "other"); }), "auth_failed");
  EXPECT_EQ(reason_of([&] { aes_gcm_decrypt(random_secret(32), sealed, "aad"); }), "auth_failed");
  // 27 bytes cannot hold a nonce and a tag, so the failure is bad_ciphertext rather than
  // auth_failed.
  EXPECT_EQ(reason_of([&] { aes_gcm_decrypt(key, sealed.substr(0, 27), "aad"); }),
            "bad_ciphertext");
  // A 16-byte key is refused as bad_key; only 32-byte keys are accepted here.
  EXPECT_EQ(reason_of([&] { aes_gcm_encrypt(SecretBytes(16), "x"); }), "bad_key");
  // An 8-byte nonce is refused as bad_nonce before any tag check.
  EXPECT_EQ(
      reason_of([&] { aes_gcm_decrypt(key, std::string(8, 'n'), "c", std::string(16, 't'), ""); }),
      "bad_nonce");
}

TEST(Crypto, AesGcmPrefixedFormCarriesTheHeaderOutsideTheSealedData) {
  SecretBytes key = random_secret(32);
  const std::string plain(100000, 'p');
  std::string out = aes_gcm_encrypt_prefixed(key, "HEAD", plain, "aad");
  // Layout is header, nonce, ciphertext, tag: 4 + nonce + 100000 + tag bytes, with the header
  // outside the sealed data.
  ASSERT_EQ(out.size(), 4 + AES_GCM_NONCE_BYTES + plain.size() + AES_GCM_TAG_BYTES);
  EXPECT_EQ(out.substr(0, 4), "HEAD");
  EXPECT_EQ(aes_gcm_decrypt(key, std::string_view(out).substr(4), "aad"), plain);
  // Changing the sealed data after the header fails the tag.
  out[4 + AES_GCM_NONCE_BYTES + 5] ^= 0x40;
  EXPECT_THROW(aes_gcm_decrypt(key, std::string_view(out).substr(4), "aad"), CryptoError);
  // With an empty header the first 12 bytes are the nonce, and they differ between two calls.
  EXPECT_NE(aes_gcm_encrypt_prefixed(key, "", "x").substr(0, 12),
            aes_gcm_encrypt_prefixed(key, "", "x").substr(0, 12));
}

TEST(Crypto, AesGcmIntoReusesTheBufferAndEmptiesItOnFailure) {
  SecretBytes key = random_secret(32);
  std::string sealed, opened = "left over from before";
  // The _into forms write into a caller's buffer, replacing what was there rather than appending
  // to it.
  aes_gcm_encrypt_prefixed_into(key, "H", "first text", "aad", sealed);
  aes_gcm_decrypt_into(key, std::string_view(sealed).substr(1), "aad", opened);
  EXPECT_EQ(opened, "first text");
  const std::string copy = sealed;
  aes_gcm_encrypt_prefixed_into(key, "H", "other text", "aad", sealed);
  EXPECT_NE(sealed, copy);
  EXPECT_EQ(aes_gcm_decrypt(key, std::string_view(sealed).substr(1), "aad"), "other text");
  sealed.back() ^= 1;
  EXPECT_THROW(aes_gcm_decrypt_into(key, std::string_view(sealed).substr(1), "aad", opened),
               CryptoError);
  // On failure the output buffer is emptied, so no partial plaintext is left behind.
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace platform
