// A small RFC 5322 address parser: bare addresses ("a@example.com") and display names followed
// by the address in angle brackets ("Ann Lee <a@example.com>"), separated by commas.
//
// Quoted strings ("Lee, Ann") and comments ((work)) are honoured, so a comma inside either does
// not split the list. The parser never validates the address itself beyond taking it apart;
// callers that need a well-formed address check the result (one "@", no white space, ...).
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct EmailAddress {
  std::string name;     // display name, unquoted, white space collapsed; may be empty
  std::string address;  // the bare address as written (case kept); empty when none was found
  bool operator==(const EmailAddress&) const = default;
};

// Every entry of an address list, in order. Blank entries (",," or a trailing comma) are
// dropped, so a blank text gives an empty list. An entry whose angle brackets are not closed,
// or that holds nothing but a name, has an empty address.
std::vector<EmailAddress> parse_address_list(std::string_view text);

// The one address in the text: std::nullopt when the text holds no entry, more than one entry,
// or an entry with an empty address.
std::optional<EmailAddress> parse_address(std::string_view text);

}  // namespace platform
