// An audit day file as found in the audit folder, checked by the chain verifier and the reader.
#include "fuzz_util.h"
#include "ondrel/security/audit_log.h"
#include "ondrel/security/matter_store.h"
#include "ondrel/security/record_log.h"

namespace sec = ondrel::security;

int fuzz_audit_day_file(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  static const auto dir = [] {
    auto d = fuzz::scratch_dir() / "audit";
    auto keys = d / sec::KEY_DIR / sec::AUDIT_SLUG;
    std::filesystem::create_directories(keys);
    fuzz::put_file(keys / sec::KEY_FILENAME, fuzz::key_file_for(std::string(sec::AUDIT_SLUG)));
    return d;
  }();
  static const platform::Environ env = fuzz::key_env(dir);
  const auto file = dir / "tool-calls-2026-01-02.jsonl";
  fuzz::put_file(file, fuzz::text_of(data, size));
  sec::verify_chain(file, sec::GENESIS_HASH, env);
  try {
    sec::read_entries(file, env);
  } catch (const sec::AuditError&) {
  }
  sec::verify_dir_report(dir, env);
  return 0;
}
