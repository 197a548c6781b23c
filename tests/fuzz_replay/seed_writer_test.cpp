// Writes the seed corpora under fuzz/corpus/ from valid inputs made by the real writers (signed
// requests, saved settings, sealed blobs, recorded audit entries). Disabled in the normal run;
// run it by hand after a format change:
//   fuzz_replay_tests --gtest_also_run_disabled_tests --gtest_filter='SeedWriter.*'
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "maroven/lookup.h"
#include "maroven/settings.h"
#include "ondrel/desktop_sync/store.h"
#include "ondrel/security/audit_log.h"
#include "ondrel/security/matter_store.h"
#include "ondrel/security/record_log.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "protocol/signing.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace sec = ondrel::security;
using platform::Json;

namespace {
// Names the files seed-1, seed-2 and so on in list order; it never deletes, so numbered seeds from
// an earlier, longer run stay in the folder.
void write_seeds(const std::string& target, const std::vector<std::string>& seeds) {
  fs::path dir = fs::path(MAROVEN_SOURCE_DIR) / "fuzz" / "corpus" / target;
  fs::create_directories(dir);
  for (size_t i = 0; i < seeds.size(); ++i) fuzz::put_file(dir / ("seed-" + std::to_string(i + 1)), seeds[i]);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

// Every seed is produced by the real writers or the fixtures' fixed keys, so the fuzzers start
// from inputs that parse and verify.
TEST(SeedWriter, DISABLED_WriteSeeds) {
  TempDir tmp;
  // The variations cover a lowercase scheme, an uppercase scheme with the parameters reversed, a
  // trailing path slash with '+' and a fragment, and a non-invite https URL with a bracketed IPv6
  // host and a malformed percent escape.
  write_seeds("invite_link",
              {"maroven://enrol?k=HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ01&e=ann%40firm.example",
               "MAROVEN://enrol?e=Ann%40Firm.Example&k=HK1.firm_0123456789abcdef01234567.ABCDEFGHJKMNPQRSTVWXYZ01",
               "maroven://enrol/?k=HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ01&e=a+b%40x.example#f",
               "https://user@[::1]:8/p?q=1&r&s=%zz"});

  maroven::Settings s{"firm_0123456789abcdef01234567", "https://files.firm.example:8443", "ann@firm.example",
                      {{"Matters", "/home/ann/Matters"}, {"Clients 2", "/home/ann/Clients"}}};
  // A second settings seed with no folders, so the loader's empty-list path is covered.
  maroven::Settings empty{"firm_0123456789abcdef01234567", "https://firm.example", "ann@firm.example", {}};
  write_seeds("settings_load", {maroven::settings_text(s), maroven::settings_text(empty)});

  // Each cache entry is a three-element array ending in a 64-character hex string; the same files
  // object later feeds the scanner_plan seed.
  Json files = {{"Matters", {{"a.pdf", Json::array({10, 1500000000, std::string(64, 'a')})},
                             {"b/c.docx", Json::array({0, 2000000000, std::string(64, 'b')})}}}};
  // The cache is written by save_cache and read back from disk, so the seed is exactly the on-disk
  // format.
  maroven::save_cache(tmp.path(), files);
  std::string cache_text = read_all(tmp.path() / maroven::CACHE_FILE);
  write_seeds("cache_load", {cache_text, R"({"schema_version": 1, "files": {}})"});

  // a.pdf carries the same hash as in the cache, while old.pdf and locked/x.pdf exist only on the
  // server side, which gives the planner both matching and server-only entries.
  Json manifest = {{"Matters", {{"a.pdf", {{"sha256", std::string(64, 'a')}, {"size", 10}, {"mtime", 1.5}}},
                                {"old.pdf", {{"sha256", std::string(64, 'c')}, {"size", 3}, {"mtime", 1.0}}},
                                {"locked/x.pdf", {{"sha256", std::string(64, 'd')}, {"size", 3}, {"mtime", 1.0}}}}}};
  // The scanner_plan input is two JSON documents separated by a newline, cache files first and
  // manifest second; the last two seeds give empty objects and wrongly typed values.
  write_seeds("scanner_plan", {files.dump() + "\n" + manifest.dump(), "{}\n{}", "[]\n{\"Matters\": []}"});

  // A fixed clock makes the signed timestamp FIXED_NOW, so the request seeds come out the same on
  // every run.
  auto clock = [] { return static_cast<double>(fuzz::FIXED_NOW); };
  std::vector<std::string> requests;
  for (auto [method, path, meta, body] :
       std::vector<std::tuple<std::string, std::string, Json, std::string>>{
           {"GET", "/api/desktop/v1/config", Json::object(), ""},
           {"POST", "/api/desktop/v1/files", Json{{"mtime", 1.5}, {"path", "a/b.pdf"}, {"root", "Matters"}}, "%PDF-1.4"},
           {"GET", "/api/desktop/v1/manifest", Json{{"root", "M\u00e4tters"}}, ""}}) {
    // Each seed is laid out as the method line, the path line, one "name: value" line per signed
    // header, a blank line and then the body.
    std::string text = method + "\n" + path + "\n";
    for (const auto& [n, v] : protocol::sign_headers(fuzz::signing_key(), method, path, meta, body, clock))
      text += n + ": " + v + "\n";
    requests.push_back(text + "\n" + body);
  }
  write_seeds("verifier", requests);

  // The replies cover success, a 429 with Retry-After in seconds, a 503 with an HTTP-date
  // Retry-After, a redirect, and a 403 carrying a reason.
  write_seeds("client_reply",
              {fuzz::reply_text(200, {{"Content-Type", "application/json"}}, R"({"ok": true, "files": {}})"),
               fuzz::reply_text(429, {{"Retry-After", "30"}}, R"({"reason": "rate_limited", "error": "Slow down."})"),
               fuzz::reply_text(503, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, ""),
               fuzz::reply_text(302, {{"Location", "https://elsewhere.example/"}}, ""),
               fuzz::reply_text(403, {}, R"({"reason": "departed", "error": "You were removed."})")});

  const std::string firm = "firm_0123456789abcdef01234567";
  const std::string url = "https://files.firm.example:8443";
  // The signature is made over lookup_signed_text for the same firm, URL and time placed in the
  // reply, and the matching public key is included, so the first lookup seed verifies.
  auto signature = platform::b64encode(fuzz::signing_key().sign(maroven::lookup_signed_text(firm, url, fuzz::FIXED_NOW)));
  Json lookup = {{"ok", true}, {"firm_id", firm}, {"enrol_url", url}, {"issued_at", fuzz::FIXED_NOW},
                 {"public_key", platform::b64encode(fuzz::signing_key().public_raw())}, {"signature", signature}};
  write_seeds("lookup_reply", {fuzz::reply_text(200, {}, lookup.dump()), fuzz::reply_text(404, {}, "{}"),
                               fuzz::reply_text(200, {}, R"({"ok": false})")});

  // The enrolment is set to expire 600 seconds after FIXED_NOW.
  Json start = {{"enrol_id", "enr_0123456789abcdef"}, {"expires_at", fuzz::FIXED_NOW + 600},
                {"signin_url", "https://firm.example:8443/signin/start?state=a1b2"}};
  write_seeds("enrol_start", {fuzz::reply_text(200, {}, start.dump()),
                              fuzz::reply_text(400, {}, R"({"reason": "bad_key", "error": "That key is not valid."})")});

  // Folder-rule inputs cover backslashes, a drive letter, a parent-folder escape, a non-ASCII name
  // with a ~$ lock-file prefix, and a name containing a space.
  write_seeds("folder_rules", {"Matters/2024/brief.pdf", "a\\b\\c.docx", "C:/x.pdf", "../up.txt",
                               "Cafe\xcc\x81/~$lock.docx", "Clients 2"});

  // Sealed blobs and key files under the fixtures' fixed keys.
  fs::path root = tmp.path() / "matters";
  fs::create_directories(root / "m-1");
  // The key file must exist in the matter folder before MatterStore seals anything for m-1.
  fuzz::put_file(root / "m-1" / sec::KEY_FILENAME, fuzz::key_file_for("m-1"));
  sec::MatterStore store(root, std::make_shared<sec::StaticKeyProvider>(fuzz::master_key().copy()), true,
                         "matters", nullptr, fuzz::key_env(root));
  auto env = fuzz::key_env(root);
  write_seeds("matter_blob", {store.encrypt_blob("m-1", "client letter", env), store.encrypt_blob("m-1", "", env),
                              "plain bytes pass through"});
  // The second key-file seed has the right shape but empty fields.
  write_seeds("matter_key_file", {fuzz::key_file_for("m-1"), R"({"v": 2, "nonce": "", "wrapped": ""})"});

  fs::path logs = tmp.path() / "logs";
  fs::create_directories(logs / "sent-log");
  fuzz::put_file(logs / "sent-log" / sec::KEY_FILENAME, fuzz::key_file_for("sent-log"));
  auto log_env = fuzz::key_env(logs);
  write_seeds("record_log_line",
              {sec::encrypt_line("sent-log", R"({"to": "ann@firm.example"})", logs, log_env) + "\n" +
                   sec::encrypt_line("sent-log", R"({"n": 2})", logs, log_env) + "\r\n",
               "{\"plain\": 1}\n{\"plain\": 2}\n", "ODLE2L not-base64\n"});

  fs::path audit = tmp.path() / "audit";
  sec::RecordOptions o;
  o.log_dir = audit;
  o.env = platform::Environ{{"HOME", tmp.path().string()}};
  o.now = std::chrono::system_clock::time_point(std::chrono::seconds(1767355200));  // 2026-01-02 12:00 UTC
  // The second call sets a result first, so the day file holds entries both with and without one.
  sec::record_tool_call("mail_search", {{"q", "x"}}, sec::AuditContext{"ann@firm.example", "acme"}, "ok", o);
  o.result = "three results";
  sec::record_tool_call("matter_read", {{"path", "a.pdf"}}, sec::AuditContext{"ann@firm.example", "acme"}, "ok", o);
  std::string day = read_all(audit / "tool-calls-2026-01-02.jsonl");
  ASSERT_FALSE(day.empty());
  // The audit lines are sealed with a key kept under audit/KEY_DIR/AUDIT_SLUG, which gives the
  // day-file target both a plain and a sealed version of the same entries.
  fs::path keys = audit / sec::KEY_DIR;
  fs::create_directories(keys / sec::AUDIT_SLUG);
  fuzz::put_file(keys / sec::AUDIT_SLUG / sec::KEY_FILENAME, fuzz::key_file_for(std::string(sec::AUDIT_SLUG)));
  std::string sealed;
  for (auto line : sec::split_record_lines(day))
    sealed += sec::encrypt_line(std::string(sec::AUDIT_SLUG), line, keys, fuzz::key_env(audit)) + "\n";
  write_seeds("audit_day_file", {day, sealed});

  // A plain desktop store's index after uploads, a replacement and a removal.
  platform::Environ store_env{{"ONDREL_DATA_ROOT", (tmp.path() / "data").string()},
                              {"HOME", tmp.path().string()}};
  // Each clock call adds 0.25 before returning, so the first call sees 1700000000.25 and every
  // later call sees a strictly later time.
  double store_now = 1700000000.0;
  ondrel::desktop_sync::DesktopStore desk(tmp.path() / "desk", [&] { return store_now += 0.25; }, store_env);
  desk.put("ann@firm.example", "Work", "a/\xc3\xa9t\xc3\xa9.pdf", "one", Json(1.5));
  // An mtime of 1e16 and, on the next line, 0 put extreme values into the index.
  desk.put("ann@firm.example", "Work", "b.txt", "two", Json(1e16));
  desk.put("ann@firm.example", "Clients", "c.docx", "three", Json(0));
  desk.put("ann@firm.example", "Work", "b.txt", "two again", Json(2.0));
  desk.remove("ann@firm.example", "Work", "a/\xc3\xa9t\xc3\xa9.pdf");
  // The index is read from the store's own folder for the user, after all five operations.
  std::string index = read_all(desk.store_dir("ann@firm.example") / ondrel::desktop_sync::INDEX_FILE);
  ASSERT_FALSE(index.empty());
  // A minimal empty index is the second seed.
  write_seeds("store_index", {index, R"({"version": 1, "seq": 0, "entries": {}, "log": []})"});
}
