/*
 * Implements HTTP requests over one libcurl easy handle per HttpSession. The constructor starts
 * libcurl once per process and checks that the chosen certificate source can be loaded. send
 * validates the request, then under the session mutex resets the handle, applies this call's
 * options and performs it. The Transfer record gathers body and headers through on_body and
 * on_header and notes when a size limit stopped the transfer. send then maps libcurl's result onto
 * HttpError reasons, while an HTTP error status such as 404 comes back as an ordinary reply.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <stdexcept>
#include <system_error>

#include "platform/text.h"

namespace platform {
namespace {

// 256 << 10 is 262144 bytes, counted over every header line received, interim responses included.
constexpr size_t MAX_HEADER_BYTES = 256u << 10;

void global_init() {
  static std::once_flag once;
  // If curl_global_init fails, the throw leaves the once_flag unset, so the next session tries
  // again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError("unreachable", "The HTTP client could not start.");
    }
  });
}

[[noreturn]] void trust_failure() {
  throw HttpError("tls", "The certificate store of this computer could not be loaded.");
}

// True when the PEM text holds at least one certificate and nothing malformed before it.
bool pem_has_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  // Only the first certificate is parsed; its presence is enough to accept the text.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

bool store_loads_file(const char* path) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  bool ok = X509_STORE_load_file(store, path) == 1;
  X509_STORE_free(store);
  return ok;
}

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view name) {
  // Allows the token characters of HTTP field names, meaning letters, digits and the listed
  // symbols; an empty name is refused.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                 std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // A CR, LF or NUL would end the header line early or cut the C string handed to libcurl, so
    // such values are refused.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_lower(h.name) == ascii_lower(name)) return true;
  }
  return false;
}

struct Transfer {
  size_t max_body;
  HttpReply reply;
  size_t header_bytes = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Example: with max_body 1000 and 900 bytes held, a 200-byte chunk sets too_large and returns 0,
  // which makes libcurl stop with a write error.
  if (t->reply.body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->reply.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > MAX_HEADER_BYTES) {
    t->too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response starts (after an interim 1xx or a proxy's CONNECT reply): only the
    // final response's headers count.
    t->reply.headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  // Lines without a colon, including the empty line that ends the headers, are skipped, as is a
  // line starting with ':'.
  if (colon == std::string_view::npos || colon == 0) return n;
  // Values are trimmed; names keep their case, and repeated headers are all kept in order.
  t->reply.headers.push_back(
      {std::string(line.substr(0, colon)), trim(line.substr(colon + 1))});
  return n;
}

class SList {
 public:
  ~SList() { curl_slist_free_all(list_); }
  void add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so list_ is
    // replaced only on success and the destructor still frees everything.
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // Case-insensitive lookup that returns the value of the first matching header.
  std::string wanted = ascii_lower(name);
  for (const auto& h : headers) {
    if (ascii_lower(h.name) == wanted) return h.value;
  }
  return std::nullopt;
}

struct HttpSession::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpSession::HttpSession(HttpOptions options)
    : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
  global_init();
  handle_->curl = curl_easy_init();
  if (handle_->curl == nullptr) throw HttpError("unreachable", "The HTTP client could not start.");

  // The CA source is checked here so that a missing or empty store fails when the session is made
  // rather than on the first request; ca_pem takes precedence over ca_file.
  if (options_.ca_pem) {
    if (!pem_has_certificate(*options_.ca_pem)) trust_failure();
  } else if (options_.ca_file) {
    if (!store_loads_file(options_.ca_file->c_str())) trust_failure();
  } else {
#if !defined(__APPLE__) && !defined(_WIN32)
    // The system CA bundle that libcurl was built to use; loading it proves it is there.
    char* cainfo = nullptr;
    char* capath = nullptr;
    curl_easy_getinfo(handle_->curl, CURLINFO_CAINFO, &cainfo);
    curl_easy_getinfo(handle_->curl, CURLINFO_CAPATH, &capath);
    bool loaded = cainfo != nullptr && store_loads_file(cainfo);
    // When no bundle file loads, an existing CA folder is accepted without reading its
    // certificates.
    if (!loaded && capath != nullptr) {
      std::error_code ec;
      loaded = std::filesystem::is_directory(capath, ec);
    }
    if (!loaded) trust_failure();
#endif
  }
}

HttpSession::~HttpSession() = default;

HttpReply HttpSession::send(const HttpRequest& request) {
  static const char* const METHODS[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
  bool known = false;
  // Only these six methods are allowed, and the comparison is exact, so "get" is refused.
  for (const char* m : METHODS) known = known || request.method == m;
  if (!known) throw std::invalid_argument("unsupported HTTP method");
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || !is_header_value(h.value)) {
      throw std::invalid_argument("malformed HTTP header");
    }
  }
  if (!is_header_value(request.url)) throw std::invalid_argument("malformed URL");

  SList headers;
  for (const auto& h : request.headers) {
    // libcurl sends a header with an empty value only in the "Name;" form; "Name:" would remove
    // the header instead.
    headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  headers.add("Expect:");  // send the body at once, never wait for "100 Continue"
  bool has_body = request.method != "GET" && request.method != "HEAD";
  if (has_body && !has_header(request.headers, "Content-Type")) {
    headers.add("Content-Type:");  // no made-up form type
  }

  // The mutex serialises use of the single easy handle; the validation above runs before it is
  // taken.
  std::lock_guard<std::mutex> lock(mu_);
  CURL* c = handle_->curl;
  curl_easy_reset(c);  // keeps the connection cache, drops every option

  // transfer lives on this stack frame, and the callbacks reach it through WRITEDATA and
  // HEADERDATA.
  Transfer transfer{options_.max_reply_bytes, {}, 0, false};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  // Redirects are never followed, so a 3xx comes back as the reply.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 0L);
  const char* protocols = options_.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // TLS 1.2 is the lowest version allowed.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_blob blob{};
  if (options_.ca_pem) {
    blob.data = const_cast<char*>(options_.ca_pem->data());
    blob.len = options_.ca_pem->size();
    // With CURL_BLOB_NOCOPY libcurl reads options_.ca_pem in place, and that string lives as long
    // as the session.
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    // Clearing CAPATH leaves the given PEM as the only trust source.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
  } else if (options_.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
  } else {
#if defined(__APPLE__) || defined(_WIN32)
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_s);
  // At most stall_timeout seconds below one byte per second; no limit on the whole transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options_.stall_timeout_s);
  // This lets libcurl refuse a reply whose announced length exceeds the limit before any body
  // arrives; on_body enforces the limit when no length is announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options_.max_reply_bytes));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POST carries the body; CUSTOMREQUEST then renames the method for PUT, PATCH and DELETE,
    // which therefore also send a body, possibly empty.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS points at request.body without copying, which holds because request outlives
    // curl_easy_perform.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  CURLcode rc = curl_easy_perform(c);
  // Drop every pointer into this call's locals so nothing dangles between requests.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  if (rc != CURLE_OK) {
    // too_large is tested first because an abort from a callback surfaces as a write error, which
    // would otherwise be reported as unreachable.
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      throw HttpError("too_large", "The server's reply was too large.");
    }
    if (is_tls_failure(rc)) {
      throw HttpError("tls", "The server's certificate could not be verified.");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError("timeout", "The server did not answer in time.");
    }
    throw HttpError("unreachable", "The server could not be reached.");
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A 4xx or 5xx status is returned here like any other.
  transfer.reply.status = static_cast<int>(status);
  return std::move(transfer.reply);
}

}  // namespace platform
