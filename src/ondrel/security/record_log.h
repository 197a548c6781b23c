// Encrypted record logs: the library's append-only JSON-lines files that may hold client
// content. Each line is sealed on its own into a one-line envelope (LINE_MAGIC and the base64
// of a version-2 blob under the data key of the log's slug, area "log") and appended under the
// log's sidecar lock ("<log>.lock"), so several processes can append to one encrypted log.
// When encryption comes on for a log that holds plain lines, the first encrypted append moves
// the plain file aside to a dated copy; readers read those copies first.
//
// Lines are split only at a line feed (one carriage return before it is dropped), the same
// way everywhere, so a record holding U+2028, NEL, VT or FF stays one record. The audit log's
// files are handled by the audit log alone (its own key folder and lock); the generic
// operations here refuse them.
//
// Threads: every function is safe from any thread; the rotation memory is process-wide and
// guarded by a mutex. Appends, rotation, removal and in-place encryption of one log all hold
// its sidecar lock; removal and in-place encryption also compare size and modification time
// before replacing the file.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environ.h"
#include "platform/error.h"

namespace ondrel::security {

namespace fs = std::filesystem;

class MatterStore;

inline constexpr std::string_view LINE_MAGIC = "ODLE2L ";
inline constexpr std::string_view PRE_ENCRYPTION_MARK = ".pre-encryption-";
inline constexpr std::string_view AUDIT_FILE_GLOB = "tool-calls-*.jsonl";
inline constexpr std::string_view AUDIT_SLUG = "audit-tool-calls";
inline constexpr size_t FIRST_LINE_WINDOW = 65536;
inline constexpr int REMOVAL_ATTEMPTS = 5;

struct RecordLogPattern {
  std::string_view pattern;  // relative to the log root, "/"-separated; "*" any run
  std::string_view slug;
};
inline constexpr std::array<RecordLogPattern, 10> RECORD_LOG_SLUGS = {{
    {"clarification-outbox.jsonl", "clarification-outbox"},
    {"inbox-dispatcher.jsonl", "inbox-dispatcher"},
    {"autonomy/perimeter-drops.jsonl", "perimeter-drops"},
    {"outbound-to-tav.jsonl", "outbound-to-tav"},
    {"outbound-refused-to-tav.jsonl", "outbound-refused-to-tav"},
    {"sent.jsonl", "sent-log"},
    {"review-log.jsonl", "review-log"},
    {"suppressed-sends.jsonl", "suppressed-sends"},
    {"wrapper-telemetry.jsonl", "wrapper-telemetry"},
    {"audit/tool-calls-*.jsonl", "audit-tool-calls"},
}};

// Reasons: "invalid_line", "not_a_record_log", "audit_log_file", "not_encrypted_line",
// "bad_base64", "decryption_failed", "invalid_text", "verification_failed", "log_changed",
// "kept_changing". Messages hold no line content, no path and no slug.
class RecordLogError : public platform::Error {
 public:
  using platform::Error::Error;
};

// The slug of a record log (a rotated copy counts as its log), or std::nullopt.
std::optional<std::string> record_log_slug(
    const fs::path& path, const std::optional<fs::path>& log_root_dir = std::nullopt,
    const platform::Environ& env = platform::process_environ());

// Appends one line and a line feed: sealed when the file is a record log and encryption is on
// (or the log already starts sealed), else plain (refused on a server unless `content_free`).
void append_line(const fs::path& path, std::string_view line, double timeout = 30.0,
                 bool content_free = false,
                 const platform::Environ& env = platform::process_environ());

// The plain lines of one file, envelopes opened; unreadable envelopes are skipped and counted
// in one warning. A missing or unreadable file gives nothing.
std::vector<std::string> read_lines(const fs::path& path,
                                    const std::optional<fs::path>& log_root_dir = std::nullopt,
                                    const platform::Environ& env = platform::process_environ());
// The rotated copies, oldest first, then the log itself.
std::vector<std::string> read_record_log(
    const fs::path& path, const std::optional<fs::path>& log_root_dir = std::nullopt,
    const platform::Environ& env = platform::process_environ());
std::vector<fs::path> pre_encryption_files(const fs::path& path);

bool is_encrypted_line(std::string_view raw);
// `root` holds the slugs' key folders (default: the log root).
std::string encrypt_line(const std::string& slug, std::string_view line,
                         const std::optional<fs::path>& root = std::nullopt,
                         const platform::Environ& env = platform::process_environ());
std::string decrypt_line(const std::string& slug, std::string_view raw,
                         const std::optional<fs::path>& root = std::nullopt,
                         const platform::Environ& env = platform::process_environ());
bool line_key_needs_unwrap(const std::string& slug,
                           const std::optional<fs::path>& root = std::nullopt,
                           const platform::Environ& env = platform::process_environ());

// Opens many lines of one slug with one lookup of the key store (decrypt_line resolves the root
// on every call): for reading a whole file. The store is looked up at the first line that needs
// it. decrypt() throws as decrypt_line does.
class LineDecoder {
 public:
  LineDecoder(std::string slug, const std::optional<fs::path>& root, platform::Environ env);
  std::string decrypt(std::string_view raw);

 private:
  std::string slug_;
  std::optional<fs::path> root_;
  platform::Environ env_;
  std::shared_ptr<MatterStore> store_;
};

// Removes the lines the predicate accepts from the log and its rotated copies (a copy left
// blank is deleted). Kept lines stay byte for byte.
size_t remove_record_lines(const fs::path& path,
                           const std::function<bool(const std::string&)>& predicate,
                           const platform::Environ& env = platform::process_environ());

// Seals the plain lines of a record log in place (verified, then one atomic rename; the file's
// times are kept). Returns how many were sealed.
size_t encrypt_plaintext_lines(const fs::path& path, double timeout = 30.0,
                               const platform::Environ& env = platform::process_environ());

// Splits at line feeds only, dropping one carriage return before each; a final line without a
// line feed counts.
std::vector<std::string_view> split_record_lines(std::string_view text);

// Forgets which logs are known to start sealed (the adapter's reset() calls it).
void clear_rotation_memory();

}  // namespace ondrel::security
