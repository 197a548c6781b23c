/*
 * Tests the folder rules for uploads: normalize_relative_path checks a relative path and returns
 * its normalised form (forward slashes, NFC) or nothing, valid_root accepts root labels, and
 * upload_refusal, with extension_of and is_skip_name, gives the reason a path would not be
 * uploaded.
 */
#include "protocol/folder_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace protocol {
namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Builds n path components, d/d/.../d.pdf, for the component-count limit.
std::string components(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "/d" : "d");
  return out + ".pdf";
}

TEST(FolderRules, RelativePathCheckAndNormalisation) {
  const std::string e_acute_nfd = "e\xcc\x81";  // e + combining acute
  const std::string e_acute_nfc = "\xc3\xa9";
  // out is the normalised path, or nothing when the path is refused.
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"plain", "a/b.pdf", "a/b.pdf"},
      {"backslashes become slashes", "a\\b\\c.pdf", "a/b/c.pdf"},
      {"decomposed becomes NFC", "x/" + e_acute_nfd + ".pdf", "x/" + e_acute_nfc + ".pdf"},
      {"drive prefix", "C:x.pdf", std::nullopt},
      {"lower-case drive prefix", "c:/x.pdf", std::nullopt},
      {"leading slash", "/a.pdf", std::nullopt},
      {"leading backslash", "\\a.pdf", std::nullopt},
      {"empty component", "a//b.pdf", std::nullopt},
      {"dot component", "a/./b.pdf", std::nullopt},
      {"dot-dot component", "a/../b.pdf", std::nullopt},
      {"trailing slash", "a/", std::nullopt},
      {"empty", "", std::nullopt},
      {"control character", "a\tb.pdf", std::nullopt},
      {"DEL", "a\x7f.pdf", std::nullopt},
      {"bad UTF-8", "a\xff.pdf", std::nullopt},
      {"1024 characters", repeat(repeat("a", 200) + "/", 4) + repeat("b", 216) + ".pdf",
       repeat(repeat("a", 200) + "/", 4) + repeat("b", 216) + ".pdf"},
      {"1025 characters", repeat(repeat("a", 200) + "/", 4) + repeat("b", 217) + ".pdf",
       std::nullopt},
      {"32 components", components(32), components(32)},
      {"33 components", components(33), std::nullopt},
      {"255-character component", repeat("a", 251) + ".pdf", repeat("a", 251) + ".pdf"},
      {"256-character component", repeat("a", 252) + ".pdf", std::nullopt},
      // Counted in code points, not bytes: 255 two-byte characters pass.
      {"255 non-ASCII code points", repeat(e_acute_nfc, 251) + ".pdf",
       repeat(e_acute_nfc, 251) + ".pdf"},
      // 251 decomposed characters are 502 code points on the wire but 251 after NFC.
      {"limit applies after NFC", repeat(e_acute_nfd, 251) + ".pdf",
       repeat(e_acute_nfc, 251) + ".pdf"},
  };
  // Length arithmetic in the cases: four 200-character components with their slashes make 804
  // characters, and 216 b's plus .pdf bring the total to 1024, which passes, while 217 b's make
  // 1025; 251 characters plus .pdf make a 255-character component.
  for (const auto& c : cases) EXPECT_EQ(normalize_relative_path(c.in), c.out) << c.name;
}

TEST(FolderRules, RootLabels) {
  // In these cases a label passes when 1 to 64 ASCII characters long and starting with a letter or
  // digit; a leading dot or underscore, a slash, a space, a newline or a non-ASCII letter refuses
  // it.
  struct Case {
    std::string label;
    bool ok;
  } cases[] = {
      {"Matters", true},
      {"9 Client_A-1.x", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"..", false},
      {".hidden", false},
      {"_x", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {" a", false},
      {"a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_root(c.label), c.ok) << c.label;
}

TEST(FolderRules, UploadRefusals) {
  const auto& exts = allowed_extensions();
  // The extension list has exactly 20 entries and is passed into upload_refusal.
  EXPECT_EQ(exts.size(), 20u);
  struct Case {
    const char* path;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a/memo.PDF", std::nullopt},         {".git/x.pdf", "skipped"},
      {"a/.hidden.pdf", "skipped"},         {"~$memo.docx", "skipped"},
      {"a/Thumbs.db", "skipped"},           {"DESKTOP.INI", "skipped"},
      {"notes.exe", "unsupported_type"},    {"noext", "unsupported_type"},
      {"trailingdot.", "unsupported_type"}, {"a.pdf/b", "unsupported_type"},
  };
  // Hidden components, names starting with ~$ and system files such as Thumbs.db are skipped; a
  // missing or empty extension, or one only on a directory component, is unsupported_type;
  // extension matching ignores case.
  for (const auto& c : cases) EXPECT_EQ(upload_refusal(c.path, exts), c.refusal) << c.path;
  // extension_of takes the text from the last dot, lower-cased; a trailing dot gives an empty
  // extension.
  EXPECT_EQ(extension_of("Report.Final.DOCX"), ".docx");
  EXPECT_EQ(extension_of("x."), "");
  // is_skip_name compares whole names without regard to case, so a skip name with a further
  // extension is not one.
  EXPECT_TRUE(is_skip_name("tHuMbS.Db"));
  EXPECT_FALSE(is_skip_name("thumbs.db.pdf"));
}

}  // namespace
}  // namespace protocol
