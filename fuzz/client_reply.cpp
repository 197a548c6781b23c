// A firm server's reply as the desktop client reads it: status line, headers, empty line, body.
#include "fuzz_util.h"
#include "maroven/client.h"

int fuzz_client_reply(const uint8_t* data, size_t size) {
  platform::HttpReply reply = fuzz::reply_from_text(fuzz::text_of(data, size));
  try {
    platform::Json body = maroven::read_reply(reply);
    fuzz::require(reply.status == 200 && body.is_object(), "only a 200 with an object is accepted");
  } catch (const maroven::ServerError& e) {
    fuzz::require(!e.reason().empty() && !e.message().empty(), "a refusal has a reason and a message");
  }
  return 0;
}
