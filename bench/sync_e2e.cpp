// End-to-end sync throughput against the development server on loopback, compared with the
// tool a user would otherwise pick: rclone copying the same folder to `rclone serve webdav`
// on loopback, over TLS with the same certificate, in the same run.
//
// Ours: sign up through the real lookup and enrolment, then a first sync of FILES files of
// FILE_BYTES each, then a sync of the unchanged folder. Theirs: `rclone copy` of the folder,
// then again unchanged. Prints files per second for each, then our time as a ratio of
// rclone's for the first sync and, on the last line, for the unchanged one.
//
// Usage: bench_sync_e2e BIN_DIR   (run inside scripts/keyring-session; bench/sync_e2e.sh does)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "../tests/e2e/desktop_harness.h"
#include "platform/crypto.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int FILES = 2000;
constexpr size_t FILE_BYTES = 20 * 1024;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A port that was free a moment ago (rclone needs a port number up front).
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A long-running child started from an argument vector, ended with SIGTERM.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> c;
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, c.data(), environ) != 0)
      throw std::runtime_error("could not start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
};

bool wait_for_port(int port) {
  for (int i = 0; i < 300; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_sync_e2e BIN_DIR\n";
    return 2;
  }
  const std::string bin = argv[1];
  const std::string rclone = "/usr/bin/rclone";
  TempDir tmp;
  const fs::path folder = tmp.path() / "Matters" / "Bench Matter";
  for (int i = 0; i < FILES; ++i) {
    fs::path p =
        folder / ("part-" + std::to_string(i % 20)) / ("doc-" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << platform::random_bytes(FILE_BYTES);
  }

  const std::string lawyer = "bench@firm.example";
  e2e::DevServerProcess server(bin + "/ondrel-devserver",
                               {"--data", (tmp.path() / "server").string(), "--lawyer", lawyer});
  e2e::Desktop desktop(server);
  auto& c = desktop.controller();
  if (auto err = c.sign_up(server.ready()["lawyers"][lawyer].get<std::string>(), lawyer)) {
    std::cerr << "sign-up failed: " << *err << "\n";
    return 1;
  }
  if (auto err = c.add_folder(folder.string())) {
    std::cerr << "adding the folder failed: " << *err << "\n";
    return 1;
  }

  auto t0 = std::chrono::steady_clock::now();
  auto first = c.sync();
  const double ours_first = seconds_since(t0);
  if (first.state != "ok" || first.uploaded != FILES) {
    std::cerr << "first sync did not send every file (" << first.state << ")\n";
    return 1;
  }
  t0 = std::chrono::steady_clock::now();
  auto again = c.sync();
  const double ours_again = seconds_since(t0);
  if (again.state != "ok" || again.uploaded != 0) {
    std::cerr << "the unchanged sync sent files\n";
    return 1;
  }
  server.stop();
  maroven::delete_device_key(server.get("firm_id"));

  // rclone over TLS with the development server's certificate, default settings otherwise.
  const fs::path tls = tmp.path() / "server" / "tls";
  const fs::path target = tmp.path() / "webdav";
  fs::create_directories(target);
  const int port = free_port();
  Child webdav({rclone, "serve", "webdav", target.string(), "--addr",
                "127.0.0.1:" + std::to_string(port), "--cert", (tls / "server.pem").string(),
                "--key", (tls / "server-key.pem").string(), "--config", "/dev/null"});
  if (!wait_for_port(port)) {
    std::cerr << "rclone serve webdav did not start\n";
    return 1;
  }
  const std::vector<std::string> copy = {
      rclone,          "copy",
      folder.string(), ":webdav:",
      "--webdav-url",  "https://localhost:" + std::to_string(port),
      "--ca-cert",     (tls / "ca.pem").string(),
      "--config",      "/dev/null"};
  t0 = std::chrono::steady_clock::now();
  auto r1 = platform::run_process(copy, std::chrono::minutes(30));
  const double theirs_first = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto r2 = platform::run_process(copy, std::chrono::minutes(30));
  const double theirs_again = seconds_since(t0);
  if (!r1.ok() || !r2.ok()) {
    std::cerr << "rclone copy failed\n" << r1.output << r2.output;
    return 1;
  }

  std::printf("files: %d of %zu bytes\n", FILES, FILE_BYTES);
  std::printf("maroven first sync: %.2f s, %.0f files/s\n", ours_first, FILES / ours_first);
  // The desktop pauses one second after every 20 items to spare the firm server.
  const double pauses = static_cast<double>((FILES - 1) / 20);
  std::printf("  of which batch pauses: %.0f s; the rest: %.2f s, %.0f files/s\n", pauses,
              ours_first - pauses, FILES / (ours_first - pauses));
  std::printf("maroven no-change sync: %.2f s, %.0f files/s\n", ours_again, FILES / ours_again);
  std::printf("rclone first copy: %.2f s, %.0f files/s\n", theirs_first, FILES / theirs_first);
  std::printf("rclone no-change copy: %.2f s, %.0f files/s\n", theirs_again, FILES / theirs_again);
  std::printf("first-sync ratio (ours/rclone time): %.3f (without the batch pauses: %.3f)\n",
              ours_first / theirs_first, (ours_first - pauses) / theirs_first);
  std::printf("ratio: %.3f\n", ours_again / theirs_again);
  return 0;
}
