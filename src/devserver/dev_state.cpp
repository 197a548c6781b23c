/*
 * Loads the development server's folder state, creating each missing piece on the way: the firm
 * id, the console signing key, then the lawyers. The firm id is settled first because every
 * lawyer's keychain entry is named after it. New addresses are normalised and get a fresh key in
 * the keychain, while lawyers.json keeps only the key secret's digest. Finally every listed lawyer
 * becomes a LawyerRecord carrying whatever key the keychain still returns.
 */
#include "devserver/dev_state.h"

#include <stdexcept>

#include "ondrel/desktop_sync/enrolment.h"
#include "ondrel/security/walls.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/keychain.h"
#include "platform/text.h"
#include "protocol/enrolment.h"

namespace devserver {

namespace {

// 1 << 20 = 1,048,576 bytes; a larger state file is not read.
constexpr uint64_t MAX_STATE_BYTES = 1 << 20;

// Absence (read_file yields nothing) returns nullopt so the caller makes fresh state. Text that is
// not a JSON object throws instead, so damaged state is never silently replaced.
std::optional<platform::Json> read_json_file(const fs::path& path) {
  auto text = platform::read_file(path, MAX_STATE_BYTES);
  if (!text) return std::nullopt;
  auto doc = platform::parse_json(*text);
  if (!doc || !doc->is_object())
    throw std::runtime_error("a state file of the development server is damaged");
  return doc;
}

void write_json_file(const fs::path& path, const platform::Json& doc) {
  platform::write_private_atomic(path, platform::dump_json(doc, platform::pretty2_ascii()) + "\n");
}

std::string keychain_entry(const std::string& firm_id, const std::string& email) {
  return "lawyer-key:" + firm_id + ":" + email;
}

}  // namespace

DevState DevState::open(const fs::path& dir, const std::vector<std::string>& new_lawyers,
                        std::shared_ptr<platform::Keychain> keychain) {
  platform::make_private_dirs(dir);
  DevState st;

  const fs::path firm_file = dir / "firm.json";
  if (auto doc = read_json_file(firm_file)) {
    auto id = platform::get_string(*doc, "firm_id");
    // A stored id is never regenerated: the keychain entries already written are named after it.
    if (!id || !platform::full_match(*id, protocol::FIRM_ID_PATTERN))
      throw std::runtime_error("firm.json of the development server is damaged");
    st.firm_id_ = *id;
  } else {
    // 12 random bytes give 24 hex digits after "firm_".
    st.firm_id_ = "firm_" + platform::hex_encode(platform::random_bytes(12));
    write_json_file(firm_file, {{"firm_id", st.firm_id_}});
  }

  const fs::path console_file = dir / "console.key";
  // The text is trimmed to drop the newline written below; the decoded seed must be exactly 32
  // bytes.
  if (auto text = platform::read_file(console_file, 4096)) {
    auto seed = platform::b64decode(platform::trim(*text));
    if (!seed || seed->size() != 32)
      throw std::runtime_error("console.key of the development server is damaged");
    st.console_key_ = std::make_shared<platform::Ed25519PrivateKey>(
        platform::Ed25519PrivateKey::from_seed(platform::SecretBytes(*seed)));
  } else {
    st.console_key_ =
        std::make_shared<platform::Ed25519PrivateKey>(platform::Ed25519PrivateKey::generate());
    // Only the seed is stored, so a later run rebuilds the same key with from_seed.
    const platform::SecretBytes seed = st.console_key_->seed();
    platform::write_private_atomic(console_file, platform::b64encode(seed.view()) + "\n");
  }

  const fs::path lawyers_file = dir / "lawyers.json";
  platform::Json lawyers_doc = {{"lawyers", platform::Json::object()}};
  if (auto doc = read_json_file(lawyers_file)) {
    if (!doc->contains("lawyers") || !(*doc)["lawyers"].is_object())
      throw std::runtime_error("lawyers.json of the development server is damaged");
    lawyers_doc = *doc;
  }
  bool changed = false;
  // lawyer() returns the normalised address; its error is replaced by a message that does not echo
  // the typed text.
  for (const auto& typed : new_lawyers) {
    std::string email;
    try {
      email = ondrel::security::lawyer(platform::trim(typed)).email;
    } catch (const std::exception&) {
      throw std::runtime_error("a --lawyer address is not a valid e-mail address");
    }
    // Existing lawyers keep their key, and a repeated --lawyer is skipped once its first copy is
    // added.
    if (lawyers_doc["lawyers"].contains(email)) continue;
    const std::string secret = protocol::new_key_secret();
    keychain->write(KEYCHAIN_SERVICE, keychain_entry(st.firm_id_, email),
                    protocol::format_lawyer_key(st.firm_id_, secret));
    lawyers_doc["lawyers"][email] = {{"secret_sha256", ondrel::desktop_sync::secret_digest(secret)}};
    changed = true;
  }
  // The file is rewritten only when an address was added.
  if (changed) write_json_file(lawyers_file, lawyers_doc);

  // Each entry needs a 64-character digest. A keychain read that throws just leaves the key empty,
  // so a lost entry does not stop start-up.
  for (const auto& [email, entry] : lawyers_doc["lawyers"].items()) {
    auto digest = entry.is_object() ? platform::get_string(entry, "secret_sha256") : std::nullopt;
    if (!digest || digest->size() != 64)
      throw std::runtime_error("lawyers.json of the development server is damaged");
    LawyerRecord rec{*digest, std::nullopt};
    try {
      rec.key = keychain->read(KEYCHAIN_SERVICE, keychain_entry(st.firm_id_, email));
    } catch (const std::exception&) {
      rec.key = std::nullopt;
    }
    st.lawyers_[email] = rec;
  }
  return st;
}

// The lookup is exact, so callers must pass the normalised address.
std::optional<std::string> DevState::secret_digest_of(const std::string& email) const {
  auto it = lawyers_.find(email);
  if (it == lawyers_.end()) return std::nullopt;
  return it->second.secret_sha256;
}

}  // namespace devserver
