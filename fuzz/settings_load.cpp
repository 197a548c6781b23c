// settings.json as found on the lawyer's disk.
#include "fuzz_util.h"
#include "maroven/settings.h"

int fuzz_settings_load(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  static const auto dir = [] {
    auto d = fuzz::scratch_dir() / "settings";
    std::filesystem::create_directories(d / "again");
    return d;
  }();
  fuzz::put_file(dir / maroven::SETTINGS_FILE, fuzz::text_of(data, size));
  // Only settings that load are checked. They must validate with no errors, and saving them into
  // "again" and loading that back must compare equal to the first load.
  auto settings = maroven::load(dir);
  if (settings) {
    fuzz::require(maroven::validate(*settings).empty(), "loaded settings are valid");
    maroven::save(dir / "again", *settings);
    fuzz::require(maroven::load(dir / "again") == settings, "saved settings load back the same");
  }
  return 0;
}
