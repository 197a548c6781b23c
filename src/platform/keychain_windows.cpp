// The Windows Credential Manager: one generic credential per (service, account), named
// "<account>@<service>", whose blob holds the value's UTF-8 bytes. Compiled on Windows only.
#ifdef _WIN32

#include <windows.h>
#include <wincred.h>

#include "platform/keychain.h"

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#endif

namespace platform {
namespace {

// An empty input returns early because MultiByteToWideChar gives 0 for zero-length input, which
// the check below would take as failure. The first call measures the result and the second fills
// it; for example, "é" (2 bytes) gives n = 1.
std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  // MB_ERR_INVALID_CHARS makes ill-formed UTF-8 fail here, rather than being replaced silently.
  if (n <= 0) throw KeychainError("The keychain can hold only text.");
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

std::wstring target_name(const std::string& service, const std::string& account) {
  // For example, account "bob" and service "mail" give the target "bob@mail".
  return wide(account + "@" + service);
}

// The GetLastError code is not included in the message.
[[noreturn]] void fail() { throw KeychainError("The Windows Credential Manager could not be used."); }

class CredentialManagerKeychain : public Keychain {
 public:
  std::optional<std::string> read(const std::string& service,
                                  const std::string& account) override {
    std::wstring target = target_name(service, account);
    PCREDENTIALW cred = nullptr;
    // On success CredReadW allocates the credential, which must be released with CredFree.
    // ERROR_NOT_FOUND means no entry; any other failure throws.
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      if (GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
      fail();
    }
    // The blob's bytes are copied as they are, with no check that they are UTF-8.
    std::string value(reinterpret_cast<const char*>(cred->CredentialBlob),
                      cred->CredentialBlobSize);
    // The library's copy of the secret is wiped before it is freed.
    SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    CredFree(cred);
    return value;
  }

  void write(const std::string& service, const std::string& account,
             const std::string& value) override {
    // Checked before anything is converted. This also keeps the DWORD cast below from truncating.
    if (value.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
      throw KeychainError("The value is too long for the Windows Credential Manager.");
    }
    std::wstring target = target_name(service, account);
    std::wstring user = wide(account);
    CREDENTIALW cred = {};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(value.size());
    // target, user and value all outlive the CredWriteW call, which only reads through these
    // pointers.
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // CredWriteW creates the credential or replaces one with the same target and type, so no
    // separate update path is needed.
    if (!CredWriteW(&cred, 0)) fail();
  }

  bool remove(const std::string& service, const std::string& account) override {
    std::wstring target = target_name(service, account);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
      // Returns false when there was nothing to delete.
      if (GetLastError() == ERROR_NOT_FOUND) return false;
      fail();
    }
    return true;
  }

  KeychainPriority priority() override { return 5.0; }
  std::string name() const override { return "credential_manager"; }
};

}  // namespace

std::shared_ptr<Keychain> platform_keychain() {
  // Each call makes a new instance; the instances share no state.
  return std::make_shared<CredentialManagerKeychain>();
}

}  // namespace platform

#endif
