// The owner console's answer to a firm lookup: status on the first line, then the body (header
// lines, if any, up to an empty line, are ignored).
#include "fuzz_util.h"
#include "maroven/lookup.h"
#include "maroven/settings.h"
#include "platform/base64.h"

namespace {
constexpr const char* KEY = "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ01";
}

int fuzz_lookup_reply(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  static const platform::Environ env = {
      {maroven::DEV_CONSOLE_URL_ENV, "http://127.0.0.1:9"},
      {maroven::DEV_PUBKEY_ENV, platform::b64encode(fuzz::signing_key().public_raw())}};
  platform::HttpReply reply = fuzz::reply_from_text(fuzz::text_of(data, size));
  try {
    std::string url = maroven::find_server(
        KEY, [&](const std::string&) { return std::make_pair(reply.status, reply.body); }, &env,
        [] { return static_cast<double>(fuzz::FIXED_NOW); });
    fuzz::require(maroven::is_server_url(url), "a trusted answer is a server address");
  } catch (const maroven::LookupFailed&) {
  }
  return 0;
}
