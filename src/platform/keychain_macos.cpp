// The macOS Keychain: one generic password per (service, account), through the Security
// framework's SecItem functions. Compiled on macOS only.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "platform/keychain.h"

namespace platform {
namespace {

// Owns one Core Foundation reference.
template <typename T>
class CfRef {
 public:
  // Takes over a reference the caller already holds, as returned by a Create or Copy call. A null
  // reference is allowed and is never released.
  explicit CfRef(T ref = nullptr) : ref_(ref) {}
  // Releases exactly once. With copying deleted, two owners can never release the same reference.
  ~CfRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  T get() const { return ref_; }
  // Gives an output parameter, such as the result of SecItemCopyMatching, the place to store a new
  // reference that this object then owns. Use it only while the object is empty, because a
  // reference already held would be overwritten without being released.
  T* out() { return &ref_; }

 private:
  T ref_;
};

CfRef<CFStringRef> cf_string(const std::string& text) {
  CfRef<CFStringRef> s(CFStringCreateWithBytes(kCFAllocatorDefault,
                                               reinterpret_cast<const UInt8*>(text.data()),
                                               static_cast<CFIndex>(text.size()),
                                               kCFStringEncodingUTF8, false));
  // CFStringCreateWithBytes gives null for bytes that are not valid UTF-8. That case becomes a
  // text error rather than a null key in the query.
  if (s.get() == nullptr) throw KeychainError("The keychain can hold only text.");
  return s;
}

// A mutable query for the generic password of (service, account).
CfRef<CFMutableDictionaryRef> item_query(CFStringRef service, CFStringRef account) {
  // The CFType callbacks make the dictionary retain the service and account strings, so it stays
  // valid on its own after they are released.
  CfRef<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (query.get() == nullptr) throw KeychainError();
  // Class, service and account are the only search keys. read, write and remove all start from
  // this query and add their own keys to it.
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service);
  CFDictionarySetValue(query.get(), kSecAttrAccount, account);
  return query;
}

// Both interaction-not-allowed and authentication failure are reported as a locked keychain. Any
// other status gets a generic message that leaves out the numeric code.
[[noreturn]] void fail(OSStatus status) {
  if (status == errSecInteractionNotAllowed || status == errSecAuthFailed) {
    throw KeychainError("The keychain is locked.");
  }
  throw KeychainError("The macOS Keychain could not be used.");
}

class MacKeychain : public Keychain {
 public:
  std::optional<std::string> read(const std::string& service,
                                  const std::string& account) override {
    auto s = cf_string(service);
    auto a = cf_string(account);
    auto query = item_query(s.get(), a.get());
    // Asks for the item's data bytes and at most one match, so a success yields a single CFData
    // rather than an array.
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CfRef<CFTypeRef> result;
    OSStatus status = SecItemCopyMatching(query.get(), result.out());
    // A missing entry is a normal outcome, not an error.
    if (status == errSecItemNotFound) return std::nullopt;
    if (status != errSecSuccess) fail(status);
    // The type is checked before the cast below, so an unexpected reply cannot be read as bytes.
    if (result.get() == nullptr || CFGetTypeID(result.get()) != CFDataGetTypeID()) {
      throw KeychainError("The macOS Keychain gave an unexpected answer.");
    }
    auto data = static_cast<CFDataRef>(result.get());
    // Copies by length, so the value comes back byte for byte, including any NUL bytes.
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<size_t>(CFDataGetLength(data)));
  }

  void write(const std::string& service, const std::string& account,
             const std::string& value) override {
    auto s = cf_string(service);
    auto a = cf_string(account);
    CfRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                       reinterpret_cast<const UInt8*>(value.data()),
                                       static_cast<CFIndex>(value.size())));
    if (data.get() == nullptr) throw KeychainError();
    auto query = item_query(s.get(), a.get());
    CfRef<CFMutableDictionaryRef> update(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (update.get() == nullptr) throw KeychainError();
    CFDictionarySetValue(update.get(), kSecValueData, data.get());
    // Updating first changes only the data of an existing item. Only when no item matches is one
    // added, using the same query with the data attached; the status of that add then goes through
    // the check below.
    OSStatus status = SecItemUpdate(query.get(), update.get());
    if (status == errSecItemNotFound) {
      CFDictionarySetValue(query.get(), kSecValueData, data.get());
      status = SecItemAdd(query.get(), nullptr);
    }
    if (status != errSecSuccess) fail(status);
  }

  bool remove(const std::string& service, const std::string& account) override {
    auto s = cf_string(service);
    auto a = cf_string(account);
    auto query = item_query(s.get(), a.get());
    OSStatus status = SecItemDelete(query.get());
    // Returns false when there was nothing to remove, and true when something was deleted.
    if (status == errSecItemNotFound) return false;
    if (status != errSecSuccess) fail(status);
    return true;
  }

  // A fixed priority; the keychain is not probed to decide it.
  KeychainPriority priority() override { return 5.0; }
  std::string name() const override { return "macos_keychain"; }
};

}  // namespace

std::shared_ptr<Keychain> platform_keychain() { return std::make_shared<MacKeychain>(); }

}  // namespace platform

#endif
