// An encrypted file as read back from a matter folder: decrypt_blob under a fixed data key.
#include "fuzz_util.h"
#include "ondrel/security/matter_store.h"

namespace sec = ondrel::security;

int fuzz_matter_blob(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  // Made once and kept for the whole process: folder m-1 holds a key file for data_key() wrapped
  // under master_key(), so decrypt_blob can open it through the static provider.
  static sec::MatterStore* store = [] {
    auto root = fuzz::scratch_dir() / "matters";
    std::filesystem::create_directories(root / "m-1");
    fuzz::put_file(root / "m-1" / sec::KEY_FILENAME, fuzz::key_file_for("m-1"));
    return new sec::MatterStore(root, std::make_shared<sec::StaticKeyProvider>(fuzz::master_key().copy()),
                                true, "matters", nullptr, fuzz::key_env(root));
  }();
  std::string_view blob = fuzz::text_of(data, size);
  try {
    std::string plain = store->decrypt_blob("m-1", blob);
    // The length rule holds only for input whose first HEADER_BYTES equal MAGIC. For a 100-byte
    // blob, the plain text may be at most 100 minus BLOB_OVERHEAD bytes.
    if (blob.substr(0, sec::HEADER_BYTES) == sec::MAGIC)
      fuzz::require(plain.size() + sec::BLOB_OVERHEAD <= blob.size(), "a sealed blob is longer than its text");
  } catch (const sec::DecryptionError&) {
  }
  return 0;
}
