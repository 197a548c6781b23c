// The HTTP session against real HTTPS servers on loopback, trusting a CA made for the run.
#include "platform/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/files.h"
#include "test_util.h"
#include "tls_fixture.h"

namespace platform {
namespace {

using tls_fixture::LoopbackHttps;
using tls_fixture::TestCa;

// The options trust only the CA made for this run.
HttpOptions trusting(const TestCa& ca) {
  HttpOptions options;
  options.ca_pem = ca.pem();
  return options;
}

// A TCP port on 127.0.0.1 that nothing listens on (bound, then closed).
int closed_port() {
  // Port 0 lets the kernel choose a free port. After close() the number stays known but nothing
  // listens, so a connect is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns the HttpError reason. Other exceptions propagate, and a normal return, even with a 4xx
// status, gives "no error".
std::string error_reason(HttpSession& session, const HttpRequest& request) {
  try {
    session.send(request);
  } catch (const HttpError& e) {
    return e.reason();
  }
  return "no error";
}

TEST(HttpSession, SendsRequestAndReturnsStatusHeadersAndBody) {
  TestCa ca;
  LoopbackHttps server(ca.issue());
  httplib::Request seen;
  // The handler copies each request into seen on the server thread; the test reads it only after
  // send returns.
  server.get().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 429;
    res.set_header("Retry-After", "17");
    res.set_content("{\"reason\":\"rate_limited\"}", "application/json");
  });
  server.get().Get("/plain", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.set_content("hello", "text/plain");
  });
  server.start();
  HttpSession session(trusting(ca));

  // 3u << 20 is 3,145,728 bytes of i*7 truncated to char, which includes zero bytes, so any
  // text-style handling would cut the body short.
  std::string body(3u << 20, '\0');  // binary, several megabytes, sent whole
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  HttpReply reply = session.send({"POST", server.url() + "/upload",
                                  {{"X-Maroven-Test", "a value"}, {"Content-Type", "application/octet-stream"}},
                                  body});
  // Error statuses come back as a reply; they are not thrown.
  EXPECT_EQ(reply.status, 429);
  // Header lookup ignores case.
  EXPECT_EQ(reply.header("retry-after"), "17");
  EXPECT_EQ(reply.header("RETRY-AFTER"), "17");
  EXPECT_EQ(reply.header("X-Absent"), std::nullopt);
  EXPECT_EQ(reply.body, "{\"reason\":\"rate_limited\"}");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.get_header_value("X-Maroven-Test"), "a value");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/octet-stream");
  // No "Expect" header, so the body goes out without waiting for an interim reply.
  EXPECT_FALSE(seen.has_header("Expect"));
  EXPECT_TRUE(seen.body == body);

  // The same session serves the next request; a POST without a type gets no invented one.
  reply = session.send({"GET", server.url() + "/plain", {}, {}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello");
  EXPECT_EQ(seen.method, "GET");
  reply = session.send({"POST", server.url() + "/upload", {}, {}});
  EXPECT_FALSE(seen.has_header("Content-Type"));
  EXPECT_EQ(seen.body, "");
}

TEST(HttpSession, NeverFollowsARedirect) {
  std::atomic<int> target_hits{0};
  TestCa ca;
  LoopbackHttps server(ca.issue());
  server.get().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target", 302);
  });
  server.get().Post("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target", 307);
  });
  server.get().Get("/target", [&](const httplib::Request&, httplib::Response&) { ++target_hits; });
  server.get().Post("/target", [&](const httplib::Request&, httplib::Response&) { ++target_hits; });
  server.start();
  HttpSession session(trusting(ca));

  // Both the 302 and the 307 come back as replies with Location intact, and target_hits stays at
  // zero.
  HttpReply reply = session.send({"GET", server.url() + "/moved", {}, {}});
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("Location"), "/target");
  reply = session.send({"POST", server.url() + "/moved", {}, "x"});
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(target_hits.load(), 0);
}

TEST(HttpSession, TellsTlsFailuresFromOtherFailures) {
  TestCa ca;
  TestCa other("Someone Else's CA");
  LoopbackHttps foreign(other.issue());
  LoopbackHttps wrong_name(ca.issue("DNS:firm.example"));
  for (auto* s : {&foreign, &wrong_name}) {
    s->get().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    s->start();
  }
  HttpSession session(trusting(ca));
  EXPECT_EQ(error_reason(session, {"GET", foreign.url() + "/", {}, {}}), "tls");
  EXPECT_EQ(error_reason(session, {"GET", wrong_name.url() + "/", {}, {}}), "tls");
  // The operating system's store does not know the run's CA either.
  HttpSession system_session;
  EXPECT_EQ(error_reason(system_session, {"GET", foreign.url() + "/", {}, {}}), "tls");

  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
  EXPECT_EQ(error_reason(session, {"GET", closed, {}, {}}), "unreachable");
  // The ".invalid" name never resolves, and that failure is classed with a closed port as
  // "unreachable".
  EXPECT_EQ(error_reason(session, {"GET", "https://no-such-host.invalid/", {}, {}}), "unreachable");
  // Plain http is refused before anything is sent.
  EXPECT_EQ(error_reason(session, {"GET", "http://127.0.0.1:1/", {}, {}}), "unreachable");
}

TEST(HttpSession, RefusesRepliesAboveTheBound) {
  TestCa ca;
  LoopbackHttps server(ca.issue());
  server.get().Get("/sized", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'a'), "text/plain");
  });
  server.get().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::string chunk(1000, 'b');
      for (int i = 0; i < 5; ++i) sink.write(chunk.data(), chunk.size());
      sink.done();
      return true;
    });
  });
  server.start();
  HttpOptions options = trusting(ca);
  options.max_reply_bytes = 4096;
  HttpSession session(options);
  // The fixed-length reply of 5000 bytes and the chunked reply of five 1000-byte chunks both
  // exceed 4096. With the bound at 5000, the same 5000 bytes pass, so the bound is inclusive.
  EXPECT_EQ(error_reason(session, {"GET", server.url() + "/sized", {}, {}}), "too_large");
  EXPECT_EQ(error_reason(session, {"GET", server.url() + "/chunked", {}, {}}), "too_large");
  options.max_reply_bytes = 5000;
  HttpSession roomy(options);
  EXPECT_EQ(roomy.send({"GET", server.url() + "/chunked", {}, {}}).body.size(), 5000u);
}

TEST(HttpSession, GivesUpOnAServerThatStallsPastTheLimit) {
  // Declared before the server, so the server's threads end before these go away.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestCa ca;
  LoopbackHttps server(ca.issue());
  server.get().Get("/stall", [released](const httplib::Request&, httplib::Response& res) {
    // The handler blocks until release. With a 1-second stall limit the client gives up first with
    // "timeout".
    released.wait();
    res.set_content("late", "text/plain");
  });
  server.start();
  HttpOptions options = trusting(ca);
  options.stall_timeout_s = 1;
  HttpSession session(options);
  EXPECT_EQ(error_reason(session, {"GET", server.url() + "/stall", {}, {}}), "timeout");
  // Releasing lets the blocked handler return, so the server can shut down.
  release.set_value();
}

TEST(HttpSession, RefusesMalformedRequestsAndTrust) {
  TestCa ca;
  HttpSession session(trusting(ca));
  // A CR LF in a header value would start a new header line. It is refused, as are a blank in a
  // header name and the CONNECT method, all before any connection.
  EXPECT_THROW(session.send({"GET", "https://127.0.0.1/", {{"X-A", "1\r\nX-B: 2"}}, {}}),
               std::invalid_argument);
  EXPECT_THROW(session.send({"GET", "https://127.0.0.1/", {{"Bad Name", "1"}}, {}}),
               std::invalid_argument);
  EXPECT_THROW(session.send({"CONNECT", "https://127.0.0.1/", {}, {}}), std::invalid_argument);

  HttpOptions junk;
  // Text with no certificate in it fails at construction with reason "tls".
  junk.ca_pem = "not a certificate";
  try {
    HttpSession bad(junk);
    FAIL() << "a trust store without certificates was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.reason(), "tls");
  }
  TempDir tmp;
  HttpOptions missing_file;
  missing_file.ca_file = tmp.path() / "absent.pem";
  // A CA file that does not exist also fails at construction.
  EXPECT_THROW(HttpSession{missing_file}, HttpError);
}

// A proxy that answers every CONNECT with a refusal, recording the request line.
TEST(HttpSession, TakesTheProxyFromTheEnvironment) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string request_head;
  // The proxy thread reads until the blank line that ends the request head, then answers 403 and
  // closes.
  std::thread proxy([&] {
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    char buf[1024];
    while (request_head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request_head.append(buf, static_cast<size_t>(n));
    }
    const char refusal[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(conn, refusal, sizeof refusal - 1);
    ::close(conn);
  });

  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::setenv("https_proxy", proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  TestCa ca;
  HttpSession session(trusting(ca));
  std::string reason = error_reason(session, {"GET", "https://firm.example:8443/x", {}, {}});
  ::unsetenv("https_proxy");
  proxy.join();
  ::close(fd);
  // The proxy's refusal of CONNECT is reported as "unreachable".
  EXPECT_EQ(reason, "unreachable");
  // The first line must be a CONNECT to the target's host and port as given, with no name
  // resolution on the client side.
  EXPECT_EQ(request_head.substr(0, request_head.find("\r\n")), "CONNECT firm.example:8443 HTTP/1.1");
}

}  // namespace
}  // namespace platform
