/*
 * Provides the fixture helpers that the fuzz bodies share: turning logs off, a temporary folder
 * for the whole process, turning an HTTP reply into text and back, a fixed Ed25519 signing key,
 * the abort on a broken property, and scratch file writes. Each process-wide resource is a
 * function-local static or sits behind a once_flag, so it is made on the first input and reused by
 * every later one.
 */
#include "fuzz_util.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <system_error>


namespace fuzz {

void quiet_logs() {
  static std::once_flag once;
  std::call_once(once, [] { spdlog::set_level(spdlog::level::off); });
}

namespace {
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mrv-fuzz-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
    // std::string and the edited buffer becomes the path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor that runs
    // at process exit.
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

const std::filesystem::path& scratch_dir() {
  static Scratch scratch;
  return scratch.path;
}

platform::HttpReply reply_from_text(std::string_view text) {
  platform::HttpReply reply;
  auto [status_line, rest] = split_once(text, "\n");
  // At most 3 characters are summed, so status cannot overflow. A non-digit still adds to the sum
  // but clears digits, so reply.status is left unset: "404" gives 404, while "2x0" sets nothing.
  if (!status_line.empty() && status_line.size() <= 3) {
    int status = 0;
    bool digits = true;
    for (char c : status_line) {
      if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
      status = status * 10 + (c - '0');
    }
    if (digits) reply.status = status;
  }
  while (!rest.empty()) {
    auto [line, after] = split_once(rest, "\n");
    rest = after;
    if (line.empty()) break;
    // A header line without a colon becomes a header whose value is empty.
    auto [name, value] = split_once(line, ":");
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.push_back({std::string(name), std::string(value)});
  }
  reply.body = std::string(rest);
  return reply;
}

std::string reply_text(int status, const std::vector<platform::HttpHeader>& headers,
                       std::string_view body) {
  // Writes the layout that reply_from_text reads back. A round trip keeps values only if no header
  // contains a line feed and no value starts with a space.
  std::string out = std::to_string(status) + "\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\n";
  out += "\n";
  out += body;
  return out;
}

const platform::Ed25519PrivateKey& signing_key() {
  static const platform::Ed25519PrivateKey key =
      platform::Ed25519PrivateKey::from_seed(platform::SecretBytes(std::string(32, '\x07')));
  return key;
}

}  // namespace fuzz

#include <cstdio>
#include <fstream>

namespace fuzz {
void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

void put_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("scratch write failed");
}
}  // namespace fuzz
