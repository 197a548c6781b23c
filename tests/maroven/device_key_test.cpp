// The device key in the real secret service (the test run sits inside a private D-Bus session
// with an unlocked gnome-keyring) and, for the migration and failure cases, in memory.
#include "maroven/device_key.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base64.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "platform/text.h"

namespace maroven {
namespace {

using platform::KeychainError;
using platform::MemoryKeychain;

const std::string FIRM = "firm_0123456789abcdef01234567";
const std::string ENTRY = "device-key:" + FIRM;

std::string reason_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const DeviceKeyError& e) {
    return e.reason();
  }
  return "no error";
}

std::string fresh_value() { return DeviceKey(platform::Ed25519PrivateKey::generate()).entry_value(); }

// A keychain whose writes do not store what they were given.
class AlteringKeychain : public MemoryKeychain {
 public:
  void write(const std::string& service, const std::string& account,
             const std::string& value) override {
    MemoryKeychain::write(service, account, value + "A");
  }
};

TEST(DeviceKeySecretService, CreatesOnceStoresAsTextAndDeletes) {
  // A firm of its own per run, so nothing is left over from an earlier run.
  const std::string firm = "firm_" + platform::hex_encode(platform::random_bytes(12));
  ASSERT_EQ(load_device_key(firm), nullptr);

  auto first = load_or_create_device_key(firm);
  ASSERT_NE(first, nullptr);
  auto second = load_or_create_device_key(firm);
  EXPECT_EQ(second->public_text(), first->public_text());
  EXPECT_EQ(load_device_key(firm)->public_text(), first->public_text());
  EXPECT_EQ(first->public_text().size(), 43u);

  platform::ProcessResult shown = platform::run_process(
      {"/usr/bin/secret-tool", "lookup", "service", "Maroven", "account", "device-key:" + firm},
      std::chrono::seconds(30));
  ASSERT_TRUE(shown.ok());
  EXPECT_TRUE(platform::full_match(shown.output, "ed25519:[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(shown.output, first->entry_value());

  delete_device_key(firm);
  EXPECT_EQ(load_device_key(firm), nullptr);
  delete_device_key(firm);  // nothing there: still no error
}

TEST(DeviceKey, EntryValueRoundTripsAndDamagedValuesAreRefused) {
  DeviceKey key(platform::Ed25519PrivateKey::generate());
  const std::string value = key.entry_value();
  ASSERT_EQ(value.size(), 51u);
  auto back = DeviceKey::from_entry_value(value);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->public_text(), key.public_text());

  const std::string body = value.substr(8);
  std::string std_alphabet = body;
  for (char& c : std_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    const char* name;
    std::string value;
    bool readable;
  };
  const Case cases[] = {
      {"padded", "ed25519:" + body + "=", true},
      {"standard alphabet", "ed25519:" + std_alphabet, true},
      {"42 characters", "ed25519:" + body.substr(0, 42), false},
      {"no prefix", body, false},
      {"other prefix", "ed448:" + body, false},
      {"upper-case prefix", "ED25519:" + body, false},
      {"31 bytes", "ed25519:" + platform::b64url_encode(std::string(31, 'k')), false},
      {"33 bytes", "ed25519:" + platform::b64url_encode(std::string(33, 'k')), false},
      {"foreign character", "ed25519:" + body.substr(0, 42) + "*", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = DeviceKey::from_entry_value(c.value);
    EXPECT_EQ(parsed != nullptr, c.readable);
    if (parsed) {
      EXPECT_EQ(parsed->public_text(), key.public_text());
    }
  }
}

TEST(DeviceKey, LoadGivesNothingAndWritesNothingWhenThereIsNoEntry) {
  MemoryKeychain k;
  EXPECT_EQ(load_device_key(FIRM, &k), nullptr);
  EXPECT_EQ(k.writes(), 0u);
  EXPECT_EQ(k.removes(), 0u);
}

TEST(DeviceKey, MovesALegacyEntryUnderTheCurrentService) {
  MemoryKeychain k;
  const std::string value = fresh_value();
  k.put("Halvorne", ENTRY, value);
  auto key = load_device_key(FIRM, &k);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->entry_value(), value);
  EXPECT_EQ(k.peek("Maroven", ENTRY), value);
  EXPECT_EQ(k.peek("Halvorne", ENTRY), std::nullopt);
}

TEST(DeviceKey, KeepsTheLegacyEntryWhenTheMoveDoesNotCount) {
  {
    SCOPED_TRACE("read-back differs");
    AlteringKeychain k;
    const std::string value = fresh_value();
    k.put("Halvorne", ENTRY, value);
    auto key = load_device_key(FIRM, &k);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->entry_value(), value);
    EXPECT_EQ(k.peek("Maroven", ENTRY), std::nullopt);
    EXPECT_EQ(k.peek("Halvorne", ENTRY), value);
  }
  {
    SCOPED_TRACE("write fails, and so does the clean-up");
    MemoryKeychain k;
    const std::string value = fresh_value();
    k.put("Halvorne", ENTRY, value);
    k.set_fault([](MemoryKeychain::Op op, const std::string& service, const std::string&) {
      if (op != MemoryKeychain::Op::Read && service == "Maroven") throw KeychainError();
    });
    auto key = load_device_key(FIRM, &k);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->entry_value(), value);
    EXPECT_EQ(k.peek("Halvorne", ENTRY), value);
  }
}

TEST(DeviceKey, CleansUpAnEqualLegacyEntryOnly) {
  MemoryKeychain k;
  const std::string value = fresh_value();
  k.put("Maroven", ENTRY, value);
  k.put("Halvorne", ENTRY, value);
  EXPECT_EQ(load_device_key(FIRM, &k)->entry_value(), value);
  EXPECT_EQ(k.peek("Halvorne", ENTRY), std::nullopt);

  const std::string other = fresh_value();
  k.put("Halvorne", ENTRY, other);
  EXPECT_EQ(load_device_key(FIRM, &k)->entry_value(), value);
  EXPECT_EQ(k.peek("Halvorne", ENTRY), other);

  // A failing clean-up is not reported.
  k.put("Halvorne", ENTRY, value);
  k.set_fault([](MemoryKeychain::Op op, const std::string& service, const std::string&) {
    if (service == "Halvorne" && op == MemoryKeychain::Op::Remove) throw KeychainError();
  });
  EXPECT_EQ(load_device_key(FIRM, &k)->entry_value(), value);
}

TEST(DeviceKey, DamagedEntryIsBadKeyForLoadAndReplacedByLoadOrCreate) {
  for (const char* service : {"Maroven", "Halvorne"}) {
    SCOPED_TRACE(service);
    MemoryKeychain k;
    const std::string damaged = "ed25519:" + fresh_value().substr(8, 42);
    k.put(service, ENTRY, damaged);
    EXPECT_EQ(reason_of([&] { load_device_key(FIRM, &k); }), "bad_key");
    EXPECT_EQ(k.peek(service, ENTRY), damaged);  // load leaves it in place
    EXPECT_EQ(k.writes(), 0u);

    auto fresh = load_or_create_device_key(FIRM, &k);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(k.peek("Maroven", ENTRY), fresh->entry_value());
    EXPECT_EQ(load_device_key(FIRM, &k)->public_text(), fresh->public_text());
  }
}

TEST(DeviceKey, LoadOrCreateStoresOneKeyAndGivesItAgain) {
  MemoryKeychain k;
  auto first = load_or_create_device_key(FIRM, &k);
  auto second = load_or_create_device_key(FIRM, &k);
  EXPECT_EQ(first->public_text(), second->public_text());
  EXPECT_EQ(k.writes(), 1u);
  EXPECT_EQ(k.peek("Maroven", ENTRY), first->entry_value());
  EXPECT_EQ(k.peek("Halvorne", ENTRY), std::nullopt);
}

TEST(DeviceKey, KeychainFailuresAreReportedAsKeychain) {
  {
    SCOPED_TRACE("read fails");
    MemoryKeychain k;
    k.set_fault([](MemoryKeychain::Op op, const std::string&, const std::string&) {
      if (op == MemoryKeychain::Op::Read) throw KeychainError();
    });
    EXPECT_EQ(reason_of([&] { load_device_key(FIRM, &k); }), "keychain");
    EXPECT_EQ(reason_of([&] { load_or_create_device_key(FIRM, &k); }), "keychain");
    EXPECT_EQ(k.writes(), 0u);
  }
  {
    SCOPED_TRACE("write fails");
    MemoryKeychain k;
    k.set_fault([](MemoryKeychain::Op op, const std::string&, const std::string&) {
      if (op == MemoryKeychain::Op::Write) throw KeychainError();
    });
    EXPECT_EQ(reason_of([&] { load_or_create_device_key(FIRM, &k); }), "keychain");
  }
  {
    SCOPED_TRACE("read-back differs: the new key is not given out");
    AlteringKeychain k;
    EXPECT_EQ(reason_of([&] { load_or_create_device_key(FIRM, &k); }), "keychain");
  }
  try {
    platform::NoKeychain none;
    load_device_key(FIRM, &none);
    FAIL() << "no error";
  } catch (const DeviceKeyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Maroven could not use this computer's secure key store (Keychain / Credential "
              "Manager). Unlock it or ask IT.");
  }
}

TEST(DeviceKey, UnusableBackendIsRefusedBeforeAnyRead) {
  const platform::KeychainPriority priorities[] = {0.0, -1.0, std::monostate{}, true, false};
  for (const auto& priority : priorities) {
    MemoryKeychain k(priority);
    k.put("Maroven", ENTRY, fresh_value());
    EXPECT_EQ(reason_of([&] { load_device_key(FIRM, &k); }), "keychain");
    EXPECT_EQ(reason_of([&] { load_or_create_device_key(FIRM, &k); }), "keychain");
    EXPECT_EQ(reason_of([&] { delete_device_key(FIRM, &k); }), "keychain");
    EXPECT_EQ(k.reads() + k.writes() + k.removes(), 0u);
  }
}

TEST(DeviceKey, FirmIdIsCheckedBeforeTheBackend) {
  platform::NoKeychain unusable;
  const std::string bad_firms[] = {
      "firm_0123456789ABCDEF01234567", "firm_0123456789abcdef0123456", "firm_0123456789abcdef012345678",
      "Firm_0123456789abcdef01234567", "", "firm_0123456789abcdef0123456g"};
  for (const auto& firm : bad_firms) {
    SCOPED_TRACE(firm);
    EXPECT_EQ(reason_of([&] { load_device_key(firm, &unusable); }), "bad_firm");
    EXPECT_EQ(reason_of([&] { load_or_create_device_key(firm, &unusable); }), "bad_firm");
    EXPECT_EQ(reason_of([&] { delete_device_key(firm, &unusable); }), "bad_firm");
  }
}

TEST(DeviceKey, DeleteRemovesBothAndTriesBothDespiteAFailure) {
  MemoryKeychain k;
  delete_device_key(FIRM, &k);  // neither exists: silent
  EXPECT_EQ(k.removes(), 2u);

  k.put("Maroven", ENTRY, fresh_value());
  k.put("Halvorne", ENTRY, fresh_value());
  delete_device_key(FIRM, &k);
  EXPECT_EQ(k.peek("Maroven", ENTRY), std::nullopt);
  EXPECT_EQ(k.peek("Halvorne", ENTRY), std::nullopt);

  k.put("Maroven", ENTRY, fresh_value());
  k.put("Halvorne", ENTRY, fresh_value());
  k.set_fault([](MemoryKeychain::Op op, const std::string& service, const std::string&) {
    if (op == MemoryKeychain::Op::Remove && service == "Maroven") throw KeychainError();
  });
  EXPECT_EQ(reason_of([&] { delete_device_key(FIRM, &k); }), "keychain");
  EXPECT_EQ(k.peek("Halvorne", ENTRY), std::nullopt);
}

TEST(DeviceKeyError, MessagesFollowTheReason) {
  EXPECT_EQ(std::string(DeviceKeyError("bad_key").what()),
            "This computer's Maroven sign-up is damaged. Sign up again with a new key from IT.");
  EXPECT_EQ(std::string(DeviceKeyError("bad_firm").what()),
            "That key doesn't look right. Check it and try again.");
  EXPECT_EQ(std::string(DeviceKeyError("something_else").what()),
            DeviceKeyError::message_for("keychain"));
  EXPECT_EQ(std::string(DeviceKeyError("keychain", "Own words.").what()), "Own words.");
}

}  // namespace
}  // namespace maroven
