// Helpers shared by the fuzz target bodies (fuzz/<name>.cpp) and the corpus replay test.
//
// Each body is `int fuzz_<name>(const uint8_t* data, size_t size)`: it feeds one input to one
// entry point that reads outside input and returns 0. A body catches only the refusals the entry
// point documents; anything else (another exception, a crash, a sanitizer report, a hang) is a
// finding. Bodies keep their fixtures (temporary folders, keys) in function-local statics, made
// once per process; they are not meant to run from several threads at once.
#pragma once
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/environ.h"
#include "platform/http.h"

namespace fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at the first occurrence of `sep`; without one, everything is the head.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text,
                                                                 std::string_view sep) {
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + sep.size())};
}

// Turns off log output (refusals log a warning each) once per process.
void quiet_logs();

// A temporary folder for the whole process, removed at exit.
const std::filesystem::path& scratch_dir();

// An HTTP reply written as text: the status on the first line, then "Name: value" header lines
// up to an empty line, then the body. A first line that is not 1 to 3 digits gives status 0.
platform::HttpReply reply_from_text(std::string_view text);
std::string reply_text(int status, const std::vector<platform::HttpHeader>& headers,
                       std::string_view body);

// The fixed keys of the fuzz fixtures. The master key opens the key file that key_file_for
// writes; that key file holds data_key(). None of them protects anything real.
const platform::SecretBytes& master_key();
const platform::SecretBytes& data_key();
// A `.matter-key` file's text holding data_key() for `slug`, wrapped under master_key().
std::string key_file_for(const std::string& slug);
// An environment whose key provider is the fixed master key ("fuzz-static"), with the given
// folder as the server's data root.
platform::Environ key_env(const std::filesystem::path& data_root);

// The fixed Ed25519 key that signs requests and console replies in the fixtures.
const platform::Ed25519PrivateKey& signing_key();

inline constexpr int64_t FIXED_NOW = 1765000000;  // the fixtures' clock, seconds

}  // namespace fuzz

namespace fuzz {
// A broken property of an entry point: reported like a crash.
[[noreturn]] void fail(const char* what);
inline void require(bool ok, const char* what) {
  if (!ok) fail(what);
}
// Writes `data` to `path`, replacing it (no sync: a scratch file).
void put_file(const std::filesystem::path& path, std::string_view data);
}  // namespace fuzz
