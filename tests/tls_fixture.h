// Test helpers for real TLS on loopback: a certificate authority generated for the run, server
// certificates it issues, and an HTTPS server (cpp-httplib) bound to a kernel-chosen port on
// 127.0.0.1 that runs on its own thread until the fixture is destroyed.
//
// Usage:
//   TestCa ca;                                  // a fresh CA; ca.pem() goes into HttpOptions
//   LoopbackHttps server(ca.issue());           // certificate for 127.0.0.1 and localhost
//   server.get().Get("/x", handler);           // register handlers, then:
//   server.start();  ...  server.url()          // "https://127.0.0.1:<port>"
#pragma once

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tls_fixture {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("tls fixture: ") + what);
}

inline PkeyPtr new_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

inline std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "PEM write");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate valid from an hour ago for a day, with a random serial.
inline X509Ptr new_cert(const std::string& common_name, EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

// A server's certificate and private key.
struct ServerIdentity {
  X509Ptr cert;
  PkeyPtr key;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "Maroven Test CA") : key_(new_key()) {
    cert_ = new_cert(name, key_.get());
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    add_ext(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "CA signature");
    pem_ = cert_pem(cert_.get());
  }

  // The CA certificate in PEM, to be trusted by the client under test.
  const std::string& pem() const { return pem_; }

  // A server certificate for the given subject alternative names ("DNS:x", "IP:y").
  ServerIdentity issue(const std::string& alt_names = "DNS:localhost,IP:127.0.0.1") const {
    ServerIdentity id{nullptr, new_key()};
    id.cert = new_cert("loopback test server", id.key.get());
    X509_set_issuer_name(id.cert.get(), X509_get_subject_name(cert_.get()));
    add_ext(id.cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(id.cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(id.cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    add_ext(id.cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
    add_ext(id.cert.get(), cert_.get(), NID_subject_alt_name, alt_names.c_str());
    check(X509_sign(id.cert.get(), key_.get(), EVP_sha256()) > 0, "server signature");
    return id;
  }

 private:
  PkeyPtr key_;
  X509Ptr cert_;
  std::string pem_;
};

// An HTTPS server on 127.0.0.1 and a kernel-chosen port. Register handlers on get() before
// start(); the destructor stops the server and joins its thread. Declare whatever the handlers
// capture by reference before the server, so it outlives the server's threads.
class LoopbackHttps {
 public:
  explicit LoopbackHttps(ServerIdentity identity)
      : identity_(std::move(identity)),
        server_(std::make_unique<httplib::SSLServer>(identity_.cert.get(), identity_.key.get())) {
    check(server_->is_valid(), "SSL server setup");
  }
  ~LoopbackHttps() { stop(); }
  LoopbackHttps(const LoopbackHttps&) = delete;
  LoopbackHttps& operator=(const LoopbackHttps&) = delete;

  httplib::SSLServer& get() { return *server_; }

  // Binds (the socket listens from here on, so clients may connect at once) and serves.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    check(port_ > 0, "bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the serving loop has begun, so wait for it here; the library
    // offers no signal to wait on.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  ServerIdentity identity_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tls_fixture
