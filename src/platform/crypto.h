// RAII wrappers over OpenSSL 3: secure random bytes, SHA-256, HMAC-SHA256, Ed25519 and
// AES-256-GCM. Nothing here is hand-rolled crypto; every primitive is OpenSSL's.
//
// Key material lives in SecretBytes, which wipes its buffer (OPENSSL_cleanse) when freed.
// Encryption never takes a nonce from its caller: a fresh random 12-byte nonce is drawn inside
// and returned with the ciphertext. Decryption releases plaintext only after the tag verified.
// Failures throw CryptoError; messages never hold key bytes, data or signatures.
// Every function and every const method is safe to call from any thread; one Sha256 object
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Reasons: "bad_key" (wrong length or malformed key), "bad_nonce", "bad_ciphertext" (too
// short to hold nonce and tag), "auth_failed" (tag did not verify), "crypto_failure" (OpenSSL
// refused an operation it should not refuse).
class CryptoError : public Error {
 public:
  using Error::Error;
};

// A fixed-size buffer for keys and other secrets; wiped when destroyed or moved from.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size);  // zero-filled
  explicit SecretBytes(std::string_view bytes);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes copy() const { return SecretBytes(view()); }

  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  // Constant-time comparison of contents (length is not secret).
  bool equals(const SecretBytes& other) const;

 private:
  void wipe() noexcept;
  std::unique_ptr<unsigned char[]> data_;
  size_t size_ = 0;
};

// Overwrites a string that held secret material (a token, a code, key bytes in transit) so
// that no copy stays in freed memory, then empties it.
void wipe(std::string& s) noexcept;

// Cryptographically secure random bytes.
std::string random_bytes(size_t n);
SecretBytes random_secret(size_t n);

// Lower-case hexadecimal; hex_decode accepts either case and refuses odd lengths.
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);

// Constant-time equality of two byte strings (false for different lengths).
bool constant_time_equal(std::string_view a, std::string_view b);

inline constexpr size_t SHA256_BYTES = 32;

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits

// Incremental SHA-256. finish() may be called once; further updates throw.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::string finish();  // 32 raw bytes
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool finished_ = false;
};

// 32 raw bytes of HMAC-SHA256 (any key length).
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

inline constexpr size_t ED25519_SEED_BYTES = 32;
inline constexpr size_t ED25519_PUBLIC_BYTES = 32;
inline constexpr size_t ED25519_SIGNATURE_BYTES = 64;

struct PkeyHandle;  // owns an EVP_PKEY

// An Ed25519 public key, parsed once so that many verifications share it.
class Ed25519PublicKey {
 public:
  // std::nullopt when the bytes are not 32 or are not a key OpenSSL accepts.
  static std::optional<Ed25519PublicKey> from_raw(std::string_view raw32);
  ~Ed25519PublicKey();
  Ed25519PublicKey(Ed25519PublicKey&&) noexcept;
  Ed25519PublicKey& operator=(Ed25519PublicKey&&) noexcept;
  std::string raw() const;
  // False on a bad signature or any malformed input; never throws for those.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  explicit Ed25519PublicKey(std::unique_ptr<PkeyHandle> key);
  std::unique_ptr<PkeyHandle> key_;
};

// One-shot verification from raw key bytes; false on any malformed input.
bool ed25519_verify(std::string_view public_raw32, std::string_view message,
                    std::string_view signature);

// An Ed25519 private key; its seed is only reachable as SecretBytes.
class Ed25519PrivateKey {
 public:
  static Ed25519PrivateKey generate();
  // Throws CryptoError("bad_key") unless the seed is 32 bytes.
  static Ed25519PrivateKey from_seed(const SecretBytes& seed32);
  ~Ed25519PrivateKey();
  Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept;
  SecretBytes seed() const;
  std::string public_raw() const;  // 32 bytes
  Ed25519PublicKey public_key() const;
  std::string sign(std::string_view message) const;  // 64 bytes

 private:
  explicit Ed25519PrivateKey(std::unique_ptr<PkeyHandle> key);
  std::unique_ptr<PkeyHandle> key_;
};

inline constexpr size_t AES_GCM_KEY_BYTES = 32;
inline constexpr size_t AES_GCM_NONCE_BYTES = 12;
inline constexpr size_t AES_GCM_TAG_BYTES = 16;

// The parts of one AES-256-GCM encryption. joined() is nonce || ciphertext || tag, the form
// aes_gcm_decrypt(key, sealed, aad) reads back.
struct GcmSealed {
  std::string nonce;       // 12 bytes, drawn at random by the encryption
  std::string ciphertext;  // as long as the plaintext
  std::string tag;         // 16 bytes
  std::string joined() const { return nonce + ciphertext + tag; }
};

// Encrypts under a 32-byte key with a fresh random nonce.
GcmSealed aes_gcm_seal(const SecretBytes& key, std::string_view plaintext,
                       std::string_view aad = {});
// Same, returning nonce || ciphertext || tag.
std::string aes_gcm_encrypt(const SecretBytes& key, std::string_view plaintext,
                            std::string_view aad = {});

// Same, returning prefix || nonce || ciphertext || tag in one buffer (a file header in front of
// the sealed data without a further copy of the data).
std::string aes_gcm_encrypt_prefixed(const SecretBytes& key, std::string_view prefix,
                                     std::string_view plaintext, std::string_view aad = {});
// Same, into `out` (resized; a buffer of the right size is reused without another allocation).
// `out` must not overlap the plaintext.
void aes_gcm_encrypt_prefixed_into(const SecretBytes& key, std::string_view prefix,
                                   std::string_view plaintext, std::string_view aad,
                                   std::string& out);

// Decrypts nonce || ciphertext || tag. Throws CryptoError ("bad_key", "bad_ciphertext",
// "auth_failed"); no plaintext leaves unless the tag verified.
std::string aes_gcm_decrypt(const SecretBytes& key, std::string_view sealed,
                            std::string_view aad = {});
// Same, into `out` (resized and reused; must not overlap `sealed`). On any failure `out` is
// left empty and what was written into it has been wiped.
void aes_gcm_decrypt_into(const SecretBytes& key, std::string_view sealed, std::string_view aad,
                          std::string& out);
SecretBytes aes_gcm_decrypt_secret(const SecretBytes& key, std::string_view sealed,
                                   std::string_view aad = {});
// Decryption with the parts given apart (for data stored that way and for published vectors).
// Only decryption ever accepts a nonce.
std::string aes_gcm_decrypt(const SecretBytes& key, std::string_view nonce,
                            std::string_view ciphertext, std::string_view tag,
                            std::string_view aad);

}  // namespace platform
