// The desktop store's index.json loader: any text either loads or is refused as a load refuses
// it, and what loads writes back out as text that loads to the same thing.
#include "fuzz_util.h"
#include "ondrel/desktop_sync/store.h"
#include "ondrel/security/matter_io.h"

namespace ds = ondrel::desktop_sync;
namespace sec = ondrel::security;

int fuzz_store_index(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  std::string once;
  try {
    once = ds::reserialise_index(fuzz::text_of(data, size));
  } catch (const sec::MatterIoError&) {
    return 0;
  } catch (const ds::StoreError&) {
    return 0;
  }
  std::string twice = ds::reserialise_index(once);
  fuzz::require(twice == once, "a saved index loads back to the same index");
  return 0;
}
