// Standard base64 (with "=" padding) and url-safe base64 (without padding), both decoded
// strictly: a character outside the alphabet, bad padding, or stray low bits in the last
// character make the text invalid (std::nullopt), so one value has exactly one encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string b64encode(std::string_view bytes);
std::optional<std::string> b64decode(std::string_view text);
std::string b64url_encode(std::string_view bytes);  // no padding
std::optional<std::string> b64url_decode(std::string_view text);  // refuses padding

}  // namespace platform
