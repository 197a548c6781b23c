#include "maroven/self_check.h"

#include <openssl/x509_vfy.h>

#include "platform/error.h"

namespace maroven {

void self_check() {
  // The trust store that verifies the firm server's certificate must load.
  X509_STORE* store = X509_STORE_new();
  bool ok = store && X509_STORE_set_default_paths(store) == 1;
  X509_STORE_free(store);
  if (!ok) throw platform::Error("trust_store", "The system's certificate store could not be loaded.");
}

}  // namespace maroven
