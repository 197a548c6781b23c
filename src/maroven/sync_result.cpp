/*
 * Formats sync progress as two counts with thousands separators, or "Up to date" when total is
 * zero.
 */
#include "maroven/sync_result.h"

#include "platform/text.h"

namespace maroven {

std::string progress_text(int64_t done, int64_t total) {
  if (total == 0) return "Up to date";
  return platform::with_thousands(done) + " of " + platform::with_thousands(total);
}

}  // namespace maroven
