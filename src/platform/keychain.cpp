/*
 * Provides the keychain pieces that need no operating system: the priority check, the
 * always-failing fall-back, the in-memory test store and the choice among backends. MemoryKeychain
 * guards its entries, counters, priority and fault hook with one mutex. read, write and remove
 * each count the attempt and run the fault hook first, while peek and put reach the map directly.
 * choose_keychain ranks candidates by their usable priorities and falls back to a NoKeychain.
 */
#include "platform/keychain.h"

#include <cmath>

namespace platform {

// Passes only a double that is not NaN and is at least 1, so std::monostate, true, 0.5 and
// NoKeychain's 0.0 are all unusable.
bool is_usable(const KeychainPriority& priority) {
  const double* number = std::get_if<double>(&priority);
  return number != nullptr && !std::isnan(*number) && *number >= 1.0;
}

std::optional<std::string> NoKeychain::read(const std::string&, const std::string&) {
  throw KeychainError("No keychain is available on this computer.");
}

void NoKeychain::write(const std::string&, const std::string&, const std::string&) {
  throw KeychainError("No keychain is available on this computer.");
}

bool NoKeychain::remove(const std::string&, const std::string&) {
  throw KeychainError("No keychain is available on this computer.");
}

// The counter rises before the fault runs, so a failed operation is still counted. The hook is
// copied under the lock and called after the lock is released, so a hook that calls peek, put or
// set_fault does not deadlock on the non-recursive mutex.
void MemoryKeychain::before(Op op, const std::string& service, const std::string& account) {
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    switch (op) {
      case Op::Read: ++reads_; break;
      case Op::Write: ++writes_; break;
      case Op::Remove: ++removes_; break;
    }
    fault = fault_;
  }
  if (fault) fault(op, service, account);
}

std::optional<std::string> MemoryKeychain::read(const std::string& service,
                                                const std::string& account) {
  before(Op::Read, service, account);
  return peek(service, account);
}

void MemoryKeychain::write(const std::string& service, const std::string& account,
                           const std::string& value) {
  before(Op::Write, service, account);
  put(service, account, value);
}

// If the fault throws, the entry stays. Otherwise erase reports whether the (service, account)
// pair existed.
bool MemoryKeychain::remove(const std::string& service, const std::string& account) {
  before(Op::Remove, service, account);
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.erase({service, account}) > 0;
}

KeychainPriority MemoryKeychain::priority() {
  std::lock_guard<std::mutex> lock(mu_);
  return priority_;
}

void MemoryKeychain::set_priority(KeychainPriority priority) {
  std::lock_guard<std::mutex> lock(mu_);
  priority_ = priority;
}

void MemoryKeychain::set_fault(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = std::move(fault);
}

size_t MemoryKeychain::reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

size_t MemoryKeychain::writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

size_t MemoryKeychain::removes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return removes_;
}

std::optional<std::string> MemoryKeychain::peek(const std::string& service,
                                                const std::string& account) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::put(const std::string& service, const std::string& account,
                         const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[{service, account}] = value;
}

std::shared_ptr<Keychain> choose_keychain(
    const std::vector<std::shared_ptr<Keychain>>& candidates) {
  std::shared_ptr<Keychain> best;
  // best_priority is read only once best is set, so its starting value never decides the choice.
  double best_priority = 0;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    KeychainPriority priority = candidate->priority();
    if (!is_usable(priority)) continue;
    double value = std::get<double>(priority);
    // The strict comparison keeps the first of equal priorities: with priorities 2, 3 and 3, the
    // second candidate wins.
    if (!best || value > best_priority) {
      best = candidate;
      best_priority = value;
    }
  }
  if (best) return best;
  // With no usable candidate, including an empty or all-null list, the result is a new NoKeychain,
  // whose read, write and remove all throw KeychainError.
  return std::make_shared<NoKeychain>();
}

// The platform backend is the only candidate, so the result is that backend when its priority is
// usable, and a NoKeychain otherwise.
std::shared_ptr<Keychain> default_keychain() { return choose_keychain({platform_keychain()}); }

}  // namespace platform
