// The fixed keys and key-provider environment of the server-side fuzz fixtures.
#include <mutex>

#include "fuzz_util.h"
#include "ondrel/security/matter_store.h"
#include "platform/base64.h"
#include "platform/json.h"

namespace fuzz {

const platform::SecretBytes& master_key() {
  // Thirty-two repeated bytes in a function-local static, so every caller shares one key that is
  // made on first use.
  static const platform::SecretBytes key(std::string(32, '\x4d'));
  return key;
}

const platform::SecretBytes& data_key() {
  static const platform::SecretBytes key(std::string(32, '\x64'));
  return key;
}

std::string key_file_for(const std::string& slug) {
  // The result is split below: its first AES_GCM_NONCE_BYTES bytes become "nonce" and the rest
  // become "wrapped". KEY_WRAP_LABEL followed by the slug goes in as the third argument, so each
  // slug gets its own wrapping.
  std::string sealed = platform::aes_gcm_encrypt(master_key(), data_key().view(),
                                                 std::string(ondrel::security::KEY_WRAP_LABEL) + slug);
  platform::Json doc = {
      {"v", 1},
      {"nonce", platform::b64encode(sealed.substr(0, platform::AES_GCM_NONCE_BYTES))},
      {"wrapped", platform::b64encode(sealed.substr(platform::AES_GCM_NONCE_BYTES))}};
  return doc.dump();
}

platform::Environ key_env(const std::filesystem::path& data_root) {
  static std::once_flag once;
  // The factory is registered only once per process, however many fixtures call key_env. It throws
  // for any kind other than "fuzz-static" and otherwise builds a StaticKeyProvider from a copy of
  // master_key().
  std::call_once(once, [] {
    ondrel::security::set_cloud_key_provider_factory(
        [](const std::string& kind, const platform::Environ&) -> std::shared_ptr<ondrel::security::KeyProvider> {
          if (kind != "fuzz-static") throw std::invalid_argument("unknown key provider");
          return std::make_shared<ondrel::security::StaticKeyProvider>(master_key().copy());
        });
  });
  platform::Environ env;
  // HOME and ONDREL_DATA_DIR both point at data_root, and the provider kind is set to the one name
  // that the registered factory accepts.
  env["HOME"] = data_root.string();
  env["ONDREL_DATA_DIR"] = data_root.string();
  env[std::string(ondrel::security::ENV_KEY_PROVIDER)] = "fuzz-static";
  return env;
}

}  // namespace fuzz
