// The development server's own certificate authority and its server certificate for
// "localhost" and 127.0.0.1, made with OpenSSL on first use and kept as PEM files in the
// server's folder (private keys 0600). A firm's IT installs such a CA on its lawyers'
// computers; the demo trusts it only inside a private mount namespace.
//
// Called once at start-up from one thread.
#pragma once

#include <filesystem>

namespace devserver {

namespace fs = std::filesystem;

struct TlsFiles {
  fs::path ca_cert;
  fs::path server_cert;
  fs::path server_key;
};

// The CA (ca.pem, ca-key.pem) and the server certificate (server.pem, server-key.pem) in
// `dir`, made when missing; a server certificate that expires within a day is made afresh from
// the same CA. Throws std::runtime_error when OpenSSL fails.
TlsFiles ensure_tls(const fs::path& dir);

}  // namespace devserver
