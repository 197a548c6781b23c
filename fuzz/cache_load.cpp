// cache.json as found on the lawyer's disk.
#include "fuzz_util.h"
#include "maroven/settings.h"

// Writes the input as the cache file and requires that what loads is an object. Saving that object
// into "again" and loading it back must then give equal JSON.
int fuzz_cache_load(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  static const auto dir = [] {
    auto d = fuzz::scratch_dir() / "cache";
    // The "again" folder is made once, in the static initializer, so each run can save into it
    // straight away.
    std::filesystem::create_directories(d / "again");
    return d;
  }();
  fuzz::put_file(dir / maroven::CACHE_FILE, fuzz::text_of(data, size));
  platform::Json files = maroven::load_cache(dir);
  fuzz::require(files.is_object(), "the cache is an object");
  maroven::save_cache(dir / "again", files);
  fuzz::require(maroven::load_cache(dir / "again") == files, "a saved cache loads back the same");
  return 0;
}
