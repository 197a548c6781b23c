// Invite links as they arrive from the browser or the command line.
#include "fuzz_util.h"
#include "maroven/invite_link.h"
#include "maroven/settings.h"

int fuzz_invite_link(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  // Only an accepted link is checked. The calls that follow run on every input, accepted or not.
  auto invite = maroven::parse(text);
  if (invite) {
    fuzz::require(maroven::is_email(invite->email), "an accepted link has a valid e-mail");
    fuzz::require(text.size() <= maroven::MAX_LINK_CHARS, "an accepted link is short");
  }
  maroven::split_url(text);
  // The text after the first "?" goes to parse_form. When there is no "?", the query is empty.
  auto [scheme, query] = fuzz::split_once(text, "?");
  maroven::parse_form(query);
  maroven::find_link({"maroven", std::string(text)});
  return 0;
}
