// The operating system's keychain: one text value per (service, account) entry.
//
// Backends: the freedesktop secret service (Linux, libsecret), the macOS Keychain (generic
// passwords), the Windows Credential Manager (generic credentials), an in-memory store for
// tests, and the "no keychain" fall-back that stands for a computer without a usable one.
// default_keychain() gives the usable backend of highest priority, else the fall-back.
//
// Every operation either answers (a value, "missing", done) or throws KeychainError: a
// keychain that cannot be reached, is locked or refuses the request never reads as "missing".
// Messages never hold a service, an account or a value. All backends are safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform {

class KeychainError : public Error {
 public:
  explicit KeychainError(const std::string& message = "The keychain could not be used.")
      : Error("keychain", message) {}
};

// A backend's priority as the backend reports it. A well-behaved backend gives a number; a
// broken one may give nothing or a yes/no value. Only a number of at least 1 is usable.
using KeychainPriority = std::variant<std::monostate, bool, double>;
bool is_usable(const KeychainPriority& priority);

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored value, or std::nullopt when there is no such entry.
  virtual std::optional<std::string> read(const std::string& service,
                                          const std::string& account) = 0;
  // Creates or replaces the entry.
  virtual void write(const std::string& service, const std::string& account,
                     const std::string& value) = 0;
  // True when an entry was removed, false when there was none.
  virtual bool remove(const std::string& service, const std::string& account) = 0;
  // May probe the keychain (for example whether the session bus answers); never throws.
  virtual KeychainPriority priority() = 0;
  // A short stable name for logs ("secret_service", "memory", ...).
  virtual std::string name() const = 0;
};

// Where no keychain is usable: priority 0, and every operation fails.
class NoKeychain : public Keychain {
 public:
  std::optional<std::string> read(const std::string&, const std::string&) override;
  void write(const std::string&, const std::string&, const std::string&) override;
  bool remove(const std::string&, const std::string&) override;
  KeychainPriority priority() override { return 0.0; }
  std::string name() const override { return "none"; }
};

// An in-memory keychain for tests. Counts operations, and lets a test make any operation fail.
class MemoryKeychain : public Keychain {
 public:
  enum class Op { Read, Write, Remove };
  // Called before every operation; throw KeychainError from it to make that operation fail.
  using Fault = std::function<void(Op, const std::string& service, const std::string& account)>;

  explicit MemoryKeychain(KeychainPriority priority = 1.0) : priority_(priority) {}

  std::optional<std::string> read(const std::string& service, const std::string& account) override;
  void write(const std::string& service, const std::string& account,
             const std::string& value) override;
  bool remove(const std::string& service, const std::string& account) override;
  KeychainPriority priority() override;
  std::string name() const override { return "memory"; }

  void set_priority(KeychainPriority priority);
  void set_fault(Fault fault);
  // Operations attempted so far (failed ones included).
  size_t reads() const;
  size_t writes() const;
  size_t removes() const;
  // Direct view of the store, bypassing counters and faults.
  std::optional<std::string> peek(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, const std::string& value);

 private:
  void before(Op op, const std::string& service, const std::string& account);

  mutable std::mutex mu_;
  KeychainPriority priority_;
  Fault fault_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  size_t reads_ = 0, writes_ = 0, removes_ = 0;
};

// The platform's own keychain backend (secret service, macOS Keychain or Credential Manager).
std::shared_ptr<Keychain> platform_keychain();

// The usable backend of highest priority among the platform's, else a NoKeychain.
std::shared_ptr<Keychain> default_keychain();

// The choice among given candidates, for tests: highest usable priority, else a NoKeychain.
std::shared_ptr<Keychain> choose_keychain(const std::vector<std::shared_ptr<Keychain>>& candidates);

}  // namespace platform
