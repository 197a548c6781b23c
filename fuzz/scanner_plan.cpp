// The sync engine's use of cache.json's files and the server's manifest reply: the cache text,
// a line feed, then the manifest reply text. Both are looked up for the folder "Matters" the way
// a sync run does, and planned against a fixed scan.
#include <algorithm>
#include <set>

#include "fuzz_util.h"
#include "maroven/scanner.h"
#include "platform/json.h"

int fuzz_scanner_plan(const uint8_t* data, size_t size) {
  auto [cache_text, manifest_text] = fuzz::split_once(fuzz::text_of(data, size), "\n");
  auto cache_doc = platform::parse_json(cache_text);
  auto manifest_doc = platform::parse_json(manifest_text);
  static const platform::Json EMPTY = platform::Json::object();
  auto folder_of = [](const std::optional<platform::Json>& doc) -> const platform::Json& {
    if (!doc || !doc->is_object()) return EMPTY;
    auto it = doc->find("Matters");
    return it != doc->end() && it->is_object() ? *it : EMPTY;
  };
  maroven::ScanResult scanned;
  scanned.files = {{"a.pdf", "/m/a.pdf", 10, 1.5, 1500000000},
                   {"b/c.docx", "/m/b/c.docx", 0, 2.0, 2000000000},
                   {"z\xc3\xa9.txt", "/m/z.txt", 7, 3.0, 3000000000}};
  scanned.unreadable = {"locked"};
  auto hasher = [](const std::string& p) { return std::string(64 - std::min<size_t>(p.size(), 64), '0') + p.substr(0, 64); };
  // Both whole documents too, as a cache or manifest may be handed over without the lookup.
  for (const platform::Json* cache : {&folder_of(cache_doc), cache_doc ? &*cache_doc : &EMPTY}) {
    for (const platform::Json* remote : {&folder_of(manifest_doc), manifest_doc ? &*manifest_doc : &EMPTY}) {
      maroven::Plan p = maroven::plan(scanned, *cache, *remote, hasher);
      fuzz::require(p.cache.is_object() && p.cache.size() <= scanned.files.size(),
                    "the new cache holds only scanned files");
      fuzz::require(std::is_sorted(p.deletes.begin(), p.deletes.end()), "deletes are sorted");
      for (const auto& d : p.deletes) {
        fuzz::require(d != "locked" && d.rfind("locked/", 0) != 0, "nothing unreadable is deleted");
        for (const auto& f : scanned.files) fuzz::require(d != f.path, "a present file is not deleted");
      }
    }
  }
  return 0;
}
