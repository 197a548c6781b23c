// End to end: the desktop's real controller, enrolment, lookup, client and sync engine against
// the real ondrel-devserver process over TLS, with the server's CA handed to the desktop's
// HTTP session (the one thing a test injects; the programs themselves trust only the system
// store). Device keys live in the session's real secret service.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_harness.h"
#include "devserver_process.h"
#include "maroven/controller.h"
#include "maroven/device_key.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// The address the devserver is started with through --lawyer; its ready() reply maps this address
// to that lawyer's enrolment key, and every test signs up as it.
constexpr const char* LAWYER = "alice@firm.example";

// Creates the parent folders first, so nested paths such as Pleadings/claim.md can be written in
// one call; an existing file is truncated and replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns the whole file as raw bytes; if the file cannot be opened the stream yields nothing and
// the result is an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small matter folder: five files the server accepts and two it never sees.
fs::path make_matter(const fs::path& root) {
  fs::path m = root / "Smith v Jones";
  write(m / "note-1.txt", "first note");
  write(m / "note-2.txt", "second note");
  write(m / "Pleadings" / "claim.md", "# Claim\n");
  write(m / "Pleadings" / "costs.csv", "a,b\n1,2\n");
  write(m / "letter.html", "<p>Dear Sir</p>");
  // This file and the next are the two that the first sync's count of 5 and the five-entry
  // manifest leave out.
  write(m / ".hidden.txt", "never sent");
  write(m / "~$lock.docx", "never sent");
  return m;
}

// Walks the server's data folder recursively and collects every index.json;
// recursive_directory_iterator throws if data/"data" does not exist yet.
std::vector<fs::path> server_indexes(const fs::path& data) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(data / "data"))
    if (e.path().filename() == "index.json") out.push_back(e.path());
  return out;
}

TEST(EndToEnd, SignUpSyncChangeDeleteAndRecoverAfterTheServerLostItsList) {
  TempDir tmp;
  e2e::DevServerProcess server(e2e::devserver_binary(), {"--data", (tmp.path() / "server").string(), "--lawyer", LAWYER});
  // ready() returns the devserver's startup JSON, and the lawyer's enrolment key is read from its
  // "lawyers" map.
  const std::string key = server.ready()["lawyers"][LAWYER].get<std::string>();
  e2e::Desktop desktop(server);
  auto& c = desktop.controller();

  ASSERT_EQ(c.sign_up(key, "  Alice@Firm.Example "), std::nullopt);
  ASSERT_TRUE(c.settings());
  EXPECT_EQ(c.settings()->email, LAWYER);
  EXPECT_EQ(c.settings()->server_url, server.get("server_url"));
  EXPECT_EQ(c.page(), "folders");

  fs::path matter = make_matter(tmp.path() / "Matters");
  ASSERT_EQ(c.add_folder(matter.string()), std::nullopt);
  // The label is taken from the saved settings rather than assumed, because the controller chooses
  // it and the manifest is keyed by it.
  const std::string label = c.settings()->folders.at(0).label;

  auto first = c.sync();
  EXPECT_EQ(first.state, "ok") << first.message;
  // Five uploads: note-1.txt, note-2.txt, claim.md, costs.csv and letter.html.
  EXPECT_EQ(first.uploaded, 5);
  auto roots = desktop.manifest()["roots"];
  ASSERT_EQ(roots[label].size(), 5u);
  // The manifest records the SHA-256 of the content, so hashing the text the test wrote must give
  // the same hex string.
  EXPECT_EQ(roots[label]["Pleadings/claim.md"]["sha256"], platform::sha256_hex("# Claim\n"));
  EXPECT_FALSE(roots[label].contains(".hidden.txt"));

  EXPECT_EQ(c.sync().uploaded, 0) << "an unchanged folder sends nothing";

  write(matter / "note-1.txt", "first note, revised");
  fs::remove(matter / "letter.html");
  auto second = c.sync();
  EXPECT_EQ(second.state, "ok") << second.message;
  // Only the revised note is sent again and the removed letter.html is deleted, which leaves 5 - 1
  // = 4 entries.
  EXPECT_EQ(second.uploaded, 1);
  EXPECT_EQ(second.deleted, 1);
  roots = desktop.manifest()["roots"];
  EXPECT_EQ(roots[label].size(), 4u);
  EXPECT_EQ(roots[label]["note-1.txt"]["sha256"], platform::sha256_hex("first note, revised"));

  // The server's list is cut away; the desktop's next run plans from the server's manifest,
  // not from its own cache, and sends every file again.
  auto indexes = server_indexes(tmp.path() / "server");
  // One lawyer with one folder gives exactly one index.json, so indexes[0] is the file to remove.
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(read(indexes[0]).find("note-1.txt"), std::string::npos) << "the index is encrypted";
  fs::remove(indexes[0]);
  auto third = c.sync();
  EXPECT_EQ(third.state, "ok") << third.message;
  // With the server's list gone, every one of the four remaining files is uploaded again, even
  // though the desktop's cache still lists them.
  EXPECT_EQ(third.uploaded, 4);
  EXPECT_EQ(desktop.manifest()["roots"][label].size(), 4u);

  // stop() returns the devserver's exit code, and 0 means it shut down cleanly.
  EXPECT_EQ(server.stop(), 0);
  // The device key lives in the session's secret service under the firm id, so it would outlast
  // the temporary folders unless deleted here.
  maroven::delete_device_key(server.get("firm_id"));
}

TEST(EndToEnd, DepartedLawyerForgetsSettingsCacheAndKey) {
  TempDir tmp;
  const fs::path data = tmp.path() / "server";
  e2e::DevServerProcess server(e2e::devserver_binary(), {"--data", data.string(), "--lawyer", LAWYER});
  e2e::Desktop desktop(server);
  auto& c = desktop.controller();
  ASSERT_EQ(c.sign_up(server.ready()["lawyers"][LAWYER].get<std::string>(), LAWYER), std::nullopt);
  ASSERT_EQ(c.add_folder(make_matter(tmp.path() / "Matters").string()), std::nullopt);
  ASSERT_EQ(c.sync().state, "ok");
  // These preconditions show that the cache and key exist before departure, so the negative checks
  // below prove that departure removed them.
  ASSERT_TRUE(fs::exists(desktop.settings_dir() / maroven::CACHE_FILE));
  ASSERT_TRUE(maroven::load_device_key(server.get("firm_id")));

  // The devserver's depart subcommand runs as a separate process against the same data folder
  // while the server keeps running, with a 120-second limit.
  auto depart = platform::run_process(
      {e2e::devserver_binary(), "depart", "--data", data.string(), LAWYER}, std::chrono::seconds(120));
  ASSERT_TRUE(depart.ok()) << depart.output;

  // The desktop learns of the departure only on its next sync, and that sync also wipes settings,
  // cache and key and returns to the sign-up page.
  auto r = c.sync();
  EXPECT_EQ(r.state, "departed");
  EXPECT_FALSE(fs::exists(desktop.settings_dir() / maroven::SETTINGS_FILE));
  EXPECT_FALSE(fs::exists(desktop.settings_dir() / maroven::CACHE_FILE));
  EXPECT_FALSE(maroven::load_device_key(server.get("firm_id")));
  EXPECT_EQ(c.page(), "signup");
  EXPECT_EQ(server.stop(), 0);
}

TEST(EndToEnd, SigningInAsSomeoneElseIsAnEmailMismatch) {
  TempDir tmp;
  // --signin-as makes the server's sign-in report a different address from the one the key was
  // issued for.
  e2e::DevServerProcess server(e2e::devserver_binary(), {"--data", (tmp.path() / "server").string(), "--lawyer", LAWYER,
                                "--signin-as", "bob@firm.example"});
  e2e::Desktop desktop(server);
  auto& c = desktop.controller();
  auto err = c.sign_up(server.ready()["lawyers"][LAWYER].get<std::string>(), LAWYER);
  ASSERT_TRUE(err);
  // The expected text is built from EnrolFailed itself, so the test follows any change to the
  // message wording.
  EXPECT_EQ(*err, maroven::EnrolFailed("email_mismatch").message());
  EXPECT_FALSE(c.settings()) << "nothing is saved";
  EXPECT_EQ(server.stop(), 0);
  maroven::delete_device_key(server.get("firm_id"));
}

TEST(EndToEnd, WrongKeyIsRefusedByTheServer) {
  TempDir tmp;
  e2e::DevServerProcess server(e2e::devserver_binary(), {"--data", (tmp.path() / "server").string(), "--lawyer", LAWYER});
  e2e::Desktop desktop(server);
  // The right firm, a well-formed secret that is not Alice's.
  const std::string wrong = "HK1." + server.get("firm_id") + ".AAAA-BBBB-CCCC-DDDD-EEEE-FFFF";
  auto err = desktop.controller().sign_up(wrong, LAWYER);
  ASSERT_TRUE(err);
  // Only the word "key" is checked, so the exact wording of the server's refusal can change
  // without breaking the test.
  EXPECT_NE(err->find("key"), std::string::npos) << *err;
  EXPECT_FALSE(desktop.controller().settings());
  EXPECT_EQ(server.stop(), 0);
  maroven::delete_device_key(server.get("firm_id"));
}

}  // namespace
