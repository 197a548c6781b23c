// A `.matter-key` file's content, unwrapped under a fixed master key.
#include "fuzz_util.h"
#include "ondrel/security/matter_store.h"

namespace sec = ondrel::security;

int fuzz_matter_key_file(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  // Unlike the blob fixture, this folder holds no key file. The input itself is handed to
  // unwrap_key_bytes as m-1's key file text.
  static sec::MatterStore* store = [] {
    auto root = fuzz::scratch_dir() / "keyfiles";
    std::filesystem::create_directories(root);
    return new sec::MatterStore(root, std::make_shared<sec::StaticKeyProvider>(fuzz::master_key().copy()),
                                true, "matters", nullptr, fuzz::key_env(root));
  }();
  try {
    platform::SecretBytes key = store->unwrap_key_bytes("m-1", fuzz::text_of(data, size));
    // A key that unwraps without a DecryptionError must be 32 bytes, the same length as
    // data_key().
    fuzz::require(key.size() == 32, "an unwrapped data key is 32 bytes");
  } catch (const sec::DecryptionError&) {
  }
  return 0;
}
