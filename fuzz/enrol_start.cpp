// The firm server's reply to the unsigned enrolment start: status line, headers, empty line, body.
#include "fuzz_util.h"
#include "maroven/device_key.h"
#include "maroven/enrol.h"

namespace {
constexpr const char* SERVER = "https://firm.example:8443";
constexpr const char* KEY = "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-JKMN-PQRS-TVWX-YZ01";

// An HttpSession that ignores the request and returns the reply the current input placed in it, so
// start sees the fuzz input as the server's answer.
class CannedSession : public platform::HttpSession {
 public:
  platform::HttpReply reply;
  platform::HttpReply send(const platform::HttpRequest&) override { return reply; }
};
}  // namespace

int fuzz_enrol_start(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  // Made once and shared by all inputs. Each run overwrites reply before calling start.
  static const auto session = std::make_shared<CannedSession>();
  static const maroven::DeviceKey device(
      platform::Ed25519PrivateKey::from_seed(fuzz::signing_key().seed()));
  session->reply = fuzz::reply_from_text(fuzz::text_of(data, size));
  try {
    maroven::StartReply r = maroven::start(SERVER, KEY, "ann@firm.example", device, session);
    // Any StartReply returned must have a sign-in URL that trusted_signin_url accepts for SERVER.
    // EnrolFailed is the only refusal that is caught.
    fuzz::require(maroven::trusted_signin_url(r.signin_url, SERVER), "the sign-in page is the server's");
  } catch (const maroven::EnrolFailed&) {
  }
  return 0;
}
