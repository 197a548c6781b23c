/*
 * Wraps OpenSSL's EVP interfaces for SHA-256, HMAC-SHA256, Ed25519 and AES-256-GCM, along with
 * random bytes, hex and a constant-time compare, and turns each unexpected OpenSSL result into a
 * CryptoError. SecretBytes holds key material in a heap buffer that is cleansed on destruction,
 * move-assignment and wipe. OpenSSL contexts are owned through unique_ptr deleters so they are
 * freed when an error is thrown, and the SHA-256 and AES-GCM algorithms are fetched once and
 * shared. Sealed AES-GCM data is laid out as nonce, ciphertext, tag, with an optional prefix in
 * front, and every opening path wipes its output when the tag fails.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Errors leave as CryptoError with a short reason and a message that holds none of the data.
[[noreturn]] void fail(const char* reason, const char* message) {
  throw CryptoError(reason, message);
}

// One fixed message for any unexpected OpenSSL result, so nothing from the inputs or from
// OpenSSL's error queue reaches the error.
[[noreturn]] void openssl_failure() {
  fail("crypto_failure", "A cryptographic operation failed unexpectedly.");
}

// These deleters let unique_ptr free OpenSSL contexts on every path out, including throws.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Algorithms are fetched once; a fetched EVP_MD/EVP_CIPHER is immutable and shareable.
const EVP_MD* sha256_md() {
  // The static is set on the first call only; if that fetch fails it stays null, and every later
  // call throws instead of fetching again.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) openssl_failure();
  return md;
}

const EVP_CIPHER* aes256gcm_cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!c) openssl_failure();
  return c;
}

// Reinterprets the string's bytes as the unsigned pointer OpenSSL takes, without copying.
const unsigned char* uc(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL takes int lengths; larger inputs are fed in pieces where that is possible.
constexpr size_t MAX_CHUNK = 1u << 30;

}  // namespace

// ---- SecretBytes ----

SecretBytes::SecretBytes(size_t size)
    : data_(size ? new unsigned char[size]() : nullptr), size_(size) {}

// Delegates to the sized constructor, which zero-fills; memcpy is skipped for empty input because
// data_ is then null.
SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

// The bytes are cleansed before the buffer is freed.
SecretBytes::~SecretBytes() { wipe(); }

// The source is left with null data and size 0, so its own destructor has nothing to wipe.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

// The current contents are cleansed before they are replaced; moving an object into itself changes
// nothing.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

// The characters are overwritten in place before clear, which keeps the capacity that now holds
// only zeros.
void wipe(std::string& s) noexcept {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Calling this again does nothing more, since after the first call data_ is null and size_ is 0.
void SecretBytes::wipe() noexcept {
  if (data_ && size_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

// Different lengths compare unequal at once; equal lengths compare in a time that does not depend
// on the contents.
bool SecretBytes::equals(const SecretBytes& other) const {
  return constant_time_equal(view(), other.view());
}

// ---- random, hex, comparison ----

std::string random_bytes(size_t n) {
  // RAND_bytes takes an int length, so large requests are filled in pieces of at most MAX_CHUNK.
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    size_t piece = std::min(n - done, MAX_CHUNK);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(piece)) !=
        1)
      openssl_failure();
    done += piece;
  }
  return out;
}

SecretBytes random_secret(size_t n) {
  SecretBytes out(n);
  // One RAND_bytes call covers the whole size; an n of zero skips it and returns an empty secret.
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) openssl_failure();
  return out;
}

// Lower-case digits, two per byte, high nibble first.
std::string hex_encode(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = DIGITS[b >> 4];
    out[2 * i + 1] = DIGITS[b & 15];
  }
  return out;
}

// Accepts either case; an odd length or any non-hex character gives std::nullopt. Example: "aB"
// gives the single byte 10*16+11 = 171.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// Empty inputs are equal without calling CRYPTO_memcmp, whose data pointers could then be null.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- SHA-256 ----

struct Sha256::Ctx {
  // Context behind the Sha256 object; a null from EVP_MD_CTX_new is caught in the constructor.
  MdCtx md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex2(ctx_->md.get(), sha256_md(), nullptr) != 1) openssl_failure();
}

Sha256::~Sha256() = default;

// Zero-length updates skip OpenSSL, and any update after finish throws.
void Sha256::update(const void* data, size_t size) {
  if (finished_) fail("crypto_failure", "The digest was already finished.");
  if (size && EVP_DigestUpdate(ctx_->md.get(), data, size) != 1) openssl_failure();
}

// finished_ is set before the final call, so the object cannot be used again even when finishing
// fails.
std::string Sha256::finish() {
  if (finished_) fail("crypto_failure", "The digest was already finished.");
  finished_ = true;
  std::string out(SHA256_BYTES, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != SHA256_BYTES)
    openssl_failure();
  return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

// ---- HMAC-SHA256 ----

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // One-shot HMAC through EVP_Q_mac; both the return code and the output length are checked.
  std::string out(SHA256_BYTES, '\0');
  size_t len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char EMPTY = 0;
  const unsigned char* k = key.empty() ? &EMPTY : uc(key);
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(), uc(data), data.size(),
                 reinterpret_cast<unsigned char*>(out.data()), out.size(), &len) ||
      len != SHA256_BYTES)
    openssl_failure();
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return hex_encode(hmac_sha256(key, data));
}

// ---- Ed25519 ----

struct PkeyHandle {
  // Owns one EVP_PKEY and frees it on destruction; copying is deleted, so each key object has
  // exactly one owner.
  EVP_PKEY* pkey = nullptr;
  explicit PkeyHandle(EVP_PKEY* p) : pkey(p) {}
  ~PkeyHandle() { EVP_PKEY_free(pkey); }
  PkeyHandle(const PkeyHandle&) = delete;
  PkeyHandle& operator=(const PkeyHandle&) = delete;
};

Ed25519PublicKey::Ed25519PublicKey(std::unique_ptr<PkeyHandle> key) : key_(std::move(key)) {}
Ed25519PublicKey::~Ed25519PublicKey() = default;
Ed25519PublicKey::Ed25519PublicKey(Ed25519PublicKey&&) noexcept = default;
Ed25519PublicKey& Ed25519PublicKey::operator=(Ed25519PublicKey&&) noexcept = default;

// A length other than ED25519_PUBLIC_BYTES, or bytes OpenSSL refuses as a key, give std::nullopt
// rather than an error.
std::optional<Ed25519PublicKey> Ed25519PublicKey::from_raw(std::string_view raw32) {
  if (raw32.size() != ED25519_PUBLIC_BYTES) return std::nullopt;
  EVP_PKEY* p =
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, uc(raw32), raw32.size());
  if (!p) return std::nullopt;
  return Ed25519PublicKey(std::make_unique<PkeyHandle>(p));
}

std::string Ed25519PublicKey::raw() const {
  std::string out(ED25519_PUBLIC_BYTES, '\0');
  size_t len = out.size();
  if (!key_ ||
      EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1 ||
      len != ED25519_PUBLIC_BYTES)
    openssl_failure();
  return out;
}

// Every failure, whether in setup or a bad signature, returns false and nothing is thrown; a
// moved-from key (null key_) verifies nothing. Ed25519 works on the whole message in one pass, so
// no digest is set and EVP_DigestVerify gets the message itself.
bool Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  if (!key_ || signature.size() != ED25519_SIGNATURE_BYTES) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_->pkey, nullptr) !=
      1)
    return false;
  static const unsigned char EMPTY = 0;
  // An empty message still needs a valid pointer.
  const unsigned char* m = message.empty() ? &EMPTY : uc(message);
  return EVP_DigestVerify(ctx.get(), uc(signature), signature.size(), m, message.size()) == 1;
}

bool ed25519_verify(std::string_view public_raw32, std::string_view message,
                    std::string_view signature) {
  auto key = Ed25519PublicKey::from_raw(public_raw32);
  return key && key->verify(message, signature);
}

Ed25519PrivateKey::Ed25519PrivateKey(std::unique_ptr<PkeyHandle> key) : key_(std::move(key)) {}
Ed25519PrivateKey::~Ed25519PrivateKey() = default;
Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&&) noexcept = default;

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  // The seed is held in SecretBytes and cleansed when this function returns.
  SecretBytes seed = random_secret(ED25519_SEED_BYTES);
  return from_seed(seed);
}

// Throws "bad_key" for a seed of the wrong size or one that OpenSSL refuses.
Ed25519PrivateKey Ed25519PrivateKey::from_seed(const SecretBytes& seed32) {
  if (seed32.size() != ED25519_SEED_BYTES)
    fail("bad_key", "The private key is not a 32-byte Ed25519 seed.");
  EVP_PKEY* p =
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed32.data(), seed32.size());
  if (!p) fail("bad_key", "The private key is not a valid Ed25519 seed.");
  return Ed25519PrivateKey(std::make_unique<PkeyHandle>(p));
}

// Returns a fresh SecretBytes copy of the seed; a moved-from key throws.
SecretBytes Ed25519PrivateKey::seed() const {
  SecretBytes out(ED25519_SEED_BYTES);
  size_t len = out.size();
  if (!key_ || EVP_PKEY_get_raw_private_key(key_->pkey, out.data(), &len) != 1 ||
      len != ED25519_SEED_BYTES)
    openssl_failure();
  return out;
}

std::string Ed25519PrivateKey::public_raw() const {
  std::string out(ED25519_PUBLIC_BYTES, '\0');
  size_t len = out.size();
  if (!key_ ||
      EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1 ||
      len != ED25519_PUBLIC_BYTES)
    openssl_failure();
  return out;
}

// Built from the raw public bytes, so the result holds its own EVP_PKEY apart from this private
// key.
Ed25519PublicKey Ed25519PrivateKey::public_key() const {
  auto key = Ed25519PublicKey::from_raw(public_raw());
  if (!key) openssl_failure();
  return std::move(*key);
}

// Throws for a moved-from key or any signing failure, and also checks the signature's length.
std::string Ed25519PrivateKey::sign(std::string_view message) const {
  if (!key_) openssl_failure();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_->pkey,
                                    nullptr) != 1)
    openssl_failure();
  std::string sig(ED25519_SIGNATURE_BYTES, '\0');
  size_t len = sig.size();
  static const unsigned char EMPTY = 0;
  const unsigned char* m = message.empty() ? &EMPTY : uc(message);
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, m,
                     message.size()) != 1 ||
      len != ED25519_SIGNATURE_BYTES)
    openssl_failure();
  return sig;
}

// ---- AES-256-GCM ----

namespace {

// Only keys of exactly AES_GCM_KEY_BYTES bytes are accepted.
void check_key(const SecretBytes& key) {
  if (key.size() != AES_GCM_KEY_BYTES) fail("bad_key", "The encryption key is not 32 bytes.");
}

// GCM is a stream mode, so each piece writes as many bytes as it reads and `out + done` stays in
// step with the input. A null `out` feeds the bytes as additional authenticated data.
void cipher_update(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in) {
  size_t done = 0;
  while (done < in.size()) {
    size_t piece = std::min(in.size() - done, MAX_CHUNK);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &len, uc(in) + done,
                         static_cast<int>(piece)) != 1)
      openssl_failure();
    done += piece;
  }
}

// Decrypts into `out` (sized to the ciphertext by the caller) and verifies the tag. On a failed
// check the written bytes are wiped before the error leaves, so no unverified plaintext survives.
void gcm_open_into(const SecretBytes& key, std::string_view nonce, std::string_view ciphertext,
                   std::string_view tag, std::string_view aad, unsigned char* out) {
  check_key(key);
  // We only ever draw 12-byte nonces; other lengths go through GHASH and are refused.
  if (nonce.size() != AES_GCM_NONCE_BYTES) fail("bad_nonce", "The nonce is not 12 bytes.");
  // A tag of the wrong length gets the same reason and message as a failed check.
  if (tag.size() != AES_GCM_TAG_BYTES) fail("auth_failed", "The data failed its integrity check.");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) openssl_failure();
  if (EVP_DecryptInit_ex2(ctx.get(), aes256gcm_cipher(), key.data(), uc(nonce), nullptr) != 1)
    openssl_failure();
  // AAD must go in before any ciphertext.
  cipher_update(ctx.get(), nullptr, aad);
  // If decryption fails partway, the bytes already written are wiped before the error is rethrown.
  try {
    cipher_update(ctx.get(), out, ciphertext);
  } catch (...) {
    if (!ciphertext.empty()) OPENSSL_cleanse(out, ciphertext.size());
    throw;
  }
  // The control call takes a non-const pointer, so the tag is first copied into a local buffer.
  unsigned char tag_copy[AES_GCM_TAG_BYTES];
  std::memcpy(tag_copy, tag.data(), AES_GCM_TAG_BYTES);
  // GCM writes no further output at final; the buffer is there only because the call needs one.
  unsigned char final_block[16];
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(AES_GCM_TAG_BYTES),
                          tag_copy) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), final_block, &len) != 1) {
    if (!ciphertext.empty()) OPENSSL_cleanse(out, ciphertext.size());
    fail("auth_failed", "The data failed its integrity check.");
  }
}

// Decrypts into a wiped buffer; the buffer is released only when the tag verified.
SecretBytes gcm_open(const SecretBytes& key, std::string_view nonce, std::string_view ciphertext,
                     std::string_view tag, std::string_view aad) {
  // A zero-filled buffer the size of the ciphertext; on a failed tag gcm_open_into wipes it, and
  // the throw lets SecretBytes free it.
  SecretBytes plain(ciphertext.size());
  gcm_open_into(key, nonce, ciphertext, tag, aad, plain.data());
  return plain;
}

// Plaintext that is not key material goes straight into a string: one pass over the data
// instead of a wiped bounce buffer and a copy.
std::string gcm_open_string(const SecretBytes& key, std::string_view nonce,
                            std::string_view ciphertext, std::string_view tag,
                            std::string_view aad) {
  std::string plain(ciphertext.size(), '\0');
  gcm_open_into(key, nonce, ciphertext, tag, aad, reinterpret_cast<unsigned char*>(plain.data()));
  return plain;
}

// Splits nonce || ciphertext || tag, so the ciphertext is whatever lies between the nonce and the
// tag. Input shorter than nonce plus tag is refused before OpenSSL is touched.
SecretBytes gcm_open_joined(const SecretBytes& key, std::string_view sealed, std::string_view aad) {
  check_key(key);
  if (sealed.size() < AES_GCM_NONCE_BYTES + AES_GCM_TAG_BYTES)
    fail("bad_ciphertext", "The encrypted data is too short.");
  return gcm_open(
      key, sealed.substr(0, AES_GCM_NONCE_BYTES),
      sealed.substr(AES_GCM_NONCE_BYTES, sealed.size() - AES_GCM_NONCE_BYTES - AES_GCM_TAG_BYTES),
      sealed.substr(sealed.size() - AES_GCM_TAG_BYTES), aad);
}

}  // namespace

// Draws a fresh random nonce on each call and returns nonce, ciphertext and tag as separate
// strings; the AAD goes in before the plaintext.
GcmSealed aes_gcm_seal(const SecretBytes& key, std::string_view plaintext, std::string_view aad) {
  check_key(key);
  GcmSealed out;
  out.nonce = random_bytes(AES_GCM_NONCE_BYTES);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), aes256gcm_cipher(), key.data(), uc(out.nonce), nullptr) != 1)
    openssl_failure();
  cipher_update(ctx.get(), nullptr, aad);
  // Sized up front because cipher_update writes into it in place.
  out.ciphertext.assign(plaintext.size(), '\0');
  cipher_update(ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()), plaintext);
  unsigned char final_block[16];
  int len = 0;
  // GCM finishes the tag at final, so the tag can be read only after EncryptFinal.
  if (EVP_EncryptFinal_ex(ctx.get(), final_block, &len) != 1) openssl_failure();
  out.tag.assign(AES_GCM_TAG_BYTES, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES_GCM_TAG_BYTES),
                          out.tag.data()) != 1)
    openssl_failure();
  return out;
}

std::string aes_gcm_encrypt(const SecretBytes& key, std::string_view plaintext,
                            std::string_view aad) {
  return aes_gcm_encrypt_prefixed(key, {}, plaintext, aad);
}

std::string aes_gcm_encrypt_prefixed(const SecretBytes& key, std::string_view prefix,
                                     std::string_view plaintext, std::string_view aad) {
  std::string out;
  aes_gcm_encrypt_prefixed_into(key, prefix, plaintext, aad, out);
  return out;
}

void aes_gcm_encrypt_prefixed_into(const SecretBytes& key, std::string_view prefix,
                                   std::string_view plaintext, std::string_view aad,
                                   std::string& out) {
  // Writes prefix || nonce || ciphertext || tag into `out`. The prefix is only copied and never
  // passed to the cipher, so it is authenticated only if the caller also puts it in `aad`.
  check_key(key);
  const std::string nonce = random_bytes(AES_GCM_NONCE_BYTES);
  // Every byte is written below, so an existing buffer of the right size is reused as it is.
  out.resize(prefix.size() + AES_GCM_NONCE_BYTES + plaintext.size() + AES_GCM_TAG_BYTES);
  auto* base = reinterpret_cast<unsigned char*>(out.data());
  if (!prefix.empty()) std::memcpy(base, prefix.data(), prefix.size());
  std::memcpy(base + prefix.size(), nonce.data(), AES_GCM_NONCE_BYTES);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), aes256gcm_cipher(), key.data(), uc(nonce), nullptr) != 1)
    openssl_failure();
  cipher_update(ctx.get(), nullptr, aad);
  unsigned char* body = base + prefix.size() + AES_GCM_NONCE_BYTES;
  cipher_update(ctx.get(), body, plaintext);
  unsigned char final_block[16];
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), final_block, &len) != 1) openssl_failure();
  // The tag is written straight into the tail of `out`, right after the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES_GCM_TAG_BYTES),
                          body + plaintext.size()) != 1)
    openssl_failure();
}

std::string aes_gcm_decrypt(const SecretBytes& key, std::string_view sealed, std::string_view aad) {
  std::string out;
  aes_gcm_decrypt_into(key, sealed, aad, out);
  return out;
}

// Reverses aes_gcm_encrypt's layout without a prefix, so `sealed` must begin at the nonce.
void aes_gcm_decrypt_into(const SecretBytes& key, std::string_view sealed, std::string_view aad,
                          std::string& out) {
  check_key(key);
  if (sealed.size() < AES_GCM_NONCE_BYTES + AES_GCM_TAG_BYTES)
    fail("bad_ciphertext", "The encrypted data is too short.");
  const std::string_view ciphertext =
      sealed.substr(AES_GCM_NONCE_BYTES, sealed.size() - AES_GCM_NONCE_BYTES - AES_GCM_TAG_BYTES);
  // Resizing first lets gcm_open_into decrypt straight into the caller's buffer.
  out.resize(ciphertext.size());
  try {
    gcm_open_into(key, sealed.substr(0, AES_GCM_NONCE_BYTES), ciphertext,
                  sealed.substr(sealed.size() - AES_GCM_TAG_BYTES), aad,
                  reinterpret_cast<unsigned char*>(out.data()));
  } catch (...) {
    out.clear();  // gcm_open_into has wiped what it wrote
    throw;
  }
}

// Same layout as aes_gcm_decrypt, but the plaintext stays in SecretBytes.
SecretBytes aes_gcm_decrypt_secret(const SecretBytes& key, std::string_view sealed,
                                   std::string_view aad) {
  return gcm_open_joined(key, sealed, aad);
}

// The form for the separate pieces that aes_gcm_seal returns.
std::string aes_gcm_decrypt(const SecretBytes& key, std::string_view nonce,
                            std::string_view ciphertext, std::string_view tag,
                            std::string_view aad) {
  return gcm_open_string(key, nonce, ciphertext, tag, aad);
}

}  // namespace platform
