/*
 * Keeps a development CA and a localhost server certificate as PEM files in a folder, reusing them
 * while they still fit together. The CA is kept when its certificate and key both load and match;
 * otherwise a new P-256 key and self-signed certificate valid for 3650 days replace it. The server
 * certificate is kept only if the CA was not just replaced, its key matches, the CA issued it and
 * it outlives the next day. Otherwise a new P-256 key and a 397-day certificate signed by the CA
 * are written. OpenSSL objects live in unique_ptrs with custom deleters, and PEM passes through
 * memory BIOs.
 */
#include "devserver/dev_tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/files.h"

namespace devserver {

namespace {

// Deleters let every early throw from check() free what was already allocated.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Lifetimes in days; new_cert turns them into seconds, e.g. 397 × 86400 = 34,300,800.
constexpr long CA_DAYS = 3650;
constexpr long SERVER_DAYS = 397;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("development TLS setup failed: ") + what);
}

// Copies the memory BIO's n bytes; the BIO still owns the buffer.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return bio_text(bio.get());
}

// Null means unreadable or not a PEM certificate, and the caller then makes a new one.
X509Ptr read_cert(const fs::path& path) {
  auto text = platform::read_file(path, 1 << 20);
  if (!text) return nullptr;
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr read_key(const fs::path& path) {
  auto text = platform::read_file(path, 1 << 20);
  if (!text) return nullptr;
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The context names the issuer so that "keyid:always" and "hash" can be computed. X509_add_ext
// stores its own copy, so the local extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version value 2 is X.509 v3. The serial's top bit is cleared so the 16-byte number stays a
// positive ASN.1 integer. notBefore is set an hour back so a client whose clock runs slightly
// behind still accepts the certificate. The issuer is left to the caller.
X509Ptr new_cert(const char* common_name, EVP_PKEY* key, long days) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

// X509_cmp_time is negative when notAfter lies before now + 86400 seconds.
bool expires_within_a_day(X509* cert) {
  time_t soon = time(nullptr) + 86400;
  return X509_cmp_time(X509_get0_notAfter(cert), &soon) < 0;
}

}  // namespace

TlsFiles ensure_tls(const fs::path& dir) {
  platform::make_private_dirs(dir);
  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  const fs::path ca_key_path = dir / "ca-key.pem";

  X509Ptr ca = read_cert(files.ca_cert);
  PkeyPtr ca_key = read_key(ca_key_path);
  bool new_ca = false;
  // A missing file or a key that does not fit the certificate replaces both.
  if (!ca || !ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1) {
    ca_key.reset(EVP_EC_gen("P-256"));
    check(ca_key != nullptr, "CA key");
    ca = new_cert("Ondrel Development CA", ca_key.get(), CA_DAYS);
    // Self-signed; pathlen:0 lets this CA sign only end-entity certificates.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");
    platform::write_private_atomic(ca_key_path, key_pem(ca_key.get()));
    platform::write_private_atomic(files.ca_cert, cert_pem(ca.get()));
    new_ca = true;
  }

  X509Ptr server = read_cert(files.server_cert);
  PkeyPtr server_key = read_key(files.server_key);
  // A freshly made CA forces a new server certificate, since the old one was signed by the
  // replaced key.
  bool usable = !new_ca && server && server_key &&
                X509_check_private_key(server.get(), server_key.get()) == 1 &&
                X509_check_issued(ca.get(), server.get()) == X509_V_OK &&
                !expires_within_a_day(server.get());
  if (!usable) {
    server_key.reset(EVP_EC_gen("P-256"));
    check(server_key != nullptr, "server key");
    server = new_cert("localhost", server_key.get(), SERVER_DAYS);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Points at the CA's subject key identifier, which the CA gets at its creation above.
    add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // Covers both names a local client may dial: localhost and 127.0.0.1.
    add_ext(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");
    platform::write_private_atomic(files.server_key, key_pem(server_key.get()));
    platform::write_private_atomic(files.server_cert, cert_pem(server.get()));
  }
  return files;
}

}  // namespace devserver
