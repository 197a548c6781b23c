// A record log as found on disk ("sent.jsonl" under a log root): every line through the reader,
// and each line alone through decrypt_line.
#include "fuzz_util.h"
#include "ondrel/security/matter_store.h"
#include "ondrel/security/record_log.h"
#include "platform/text.h"

namespace sec = ondrel::security;

int fuzz_record_log_line(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  static const auto root = [] {
    auto r = fuzz::scratch_dir() / "logs";
    std::filesystem::create_directories(r / "sent-log");
    fuzz::put_file(r / "sent-log" / sec::KEY_FILENAME, fuzz::key_file_for("sent-log"));
    return r;
  }();
  static const platform::Environ env = fuzz::key_env(root);
  std::string_view text = fuzz::text_of(data, size);
  fuzz::put_file(root / "sent.jsonl", text);
  for (const std::string& line : sec::read_lines(root / "sent.jsonl", root, env))
    fuzz::require(line.find('\n') == std::string::npos, "a record is one line");
  for (std::string_view raw : sec::split_record_lines(text)) {
    if (!sec::is_encrypted_line(raw)) continue;
    try {
      std::string plain = sec::decrypt_line("sent-log", raw, root, env);
      fuzz::require(platform::valid_utf8(plain), "an opened line is UTF-8");
    } catch (const sec::RecordLogError&) {
    }
  }
  return 0;
}
