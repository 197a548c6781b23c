#include "maroven/self_check.h"

#include "maroven/client.h"
#include "platform/error.h"
#include "platform/keychain.h"

namespace maroven {

void self_check() {
  // The device key lives in the keychain: a computer without a usable one cannot sign up.
  if (!platform::is_usable(platform::default_keychain()->priority()))
    throw platform::Error("keychain", "No usable keychain was found on this computer.");
  // One session that verifies TLS against the system's trust store; no request is made.
  make_session().reset();
}

}  // namespace maroven
