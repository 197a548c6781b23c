// Requests verified per second by protocol::Verifier with a warm replay cache of 100,000
// entries, against raw Ed25519 verifications per second through OpenSSL (one parsed key,
// EVP_DigestVerify) of the same signatures in the same run. Target ratio >= 0.8.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "protocol/signing.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr double NOW = 1700000000;
constexpr int WARM = 100000, MEASURED = 10000;

struct Signed {
  protocol::HeaderList headers;
  std::string canonical;
  std::string signature;
};

}  // namespace

int main() {
  auto key = platform::Ed25519PrivateKey::generate();
  const std::string device = protocol::public_key_text(key);
  const std::string body = "file contents of a small upload";
  const platform::Json meta = {{"root", "Work"}, {"path", "Matters/a.pdf"}, {"mtime", 1.7e9}};
  auto make = [&](int n) {
    std::vector<Signed> out;
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
      Signed s;
      s.headers = protocol::sign_headers(key, "POST", "/api/desktop/v1/files", meta, body,
                                         [] { return NOW; });
      s.canonical =
          protocol::canonical("POST", "/api/desktop/v1/files", int64_t(NOW), s.headers[2].second,
                              s.headers[3].second, platform::sha256_hex(body));
      s.signature = *platform::b64url_decode(s.headers[4].second);
      out.push_back(std::move(s));
    }
    return out;
  };
  std::printf("signing %d requests...\n", WARM + MEASURED);
  auto warm = make(WARM);
  auto measured = make(MEASURED);

  protocol::Verifier verifier(
      [&](const std::string& d) -> std::optional<std::string> {
        return d == device ? std::optional<std::string>("lawyer@firm.example") : std::nullopt;
      },
      [] { return NOW; });
  for (const auto& s : warm) verifier.verify("POST", "/api/desktop/v1/files", s.headers, body);
  std::printf("replay cache: %zu entries\n", verifier.nonce_count());

  // Raw OpenSSL: one parsed key, one context per verification (as any caller needs).
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.public_raw().data()),
      32);
  // Each round verifies a fresh tenth of the measured requests both ways (a request passes
  // the Verifier once), raw first; the best round of each counts.
  const int per_round = MEASURED / 10;
  double best_raw = 0, best_ours = 0;
  for (int round = 0; round < 10; ++round) {
    const size_t from = size_t(round * per_round), to = from + size_t(per_round);
    int ok = 0;
    auto t = Clock::now();
    for (size_t i = from; i < to; ++i) {
      const Signed& s = measured[i];
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
      ok += EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(s.signature.data()),
                             s.signature.size(),
                             reinterpret_cast<const unsigned char*>(s.canonical.data()),
                             s.canonical.size()) == 1;
      EVP_MD_CTX_free(ctx);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t).count();
    if (ok != per_round) {
      std::printf("raw verification failed\n");
      return 1;
    }
    best_raw = std::max(best_raw, per_round / secs);
    t = Clock::now();
    for (size_t i = from; i < to; ++i)
      verifier.verify("POST", "/api/desktop/v1/files", measured[i].headers, body);
    secs = std::chrono::duration<double>(Clock::now() - t).count();
    best_ours = std::max(best_ours, per_round / secs);
  }
  EVP_PKEY_free(pkey);
  if (verifier.nonce_count() != size_t(protocol::DEFAULT_MAX_NONCES)) {
    std::printf("replay cache did not stay at its bound\n");
    return 1;
  }
  std::printf("raw Ed25519 verifications: %.0f/s\n", best_raw);
  std::printf("Verifier.verify (warm cache of 100,000): %.0f/s\n", best_ours);
  std::printf("ratio: %.2f\n", best_ours / best_raw);
  return 0;
}
