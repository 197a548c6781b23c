// The firm server's checks of a signed desktop request: method and path on the first two lines,
// then "Name: value" header lines up to an empty line, then the body.
#include "fuzz_util.h"
#include "protocol/signing.h"

int fuzz_verifier(const uint8_t* data, size_t size) {
  // The text form of signing_key(). The owner lookup below knows only this device, so any other
  // device key has no owner.
  static const std::string device = protocol::public_key_text(fuzz::signing_key());
  // Headers are parsed the same way as reply_from_text does it. A line without a colon gives an
  // empty value, spaces after the colon are dropped, and the first empty line ends the headers.
  auto [method, rest] = fuzz::split_once(fuzz::text_of(data, size), "\n");
  auto [path, after] = fuzz::split_once(rest, "\n");
  protocol::HeaderList headers;
  while (!after.empty()) {
    auto [line, next] = fuzz::split_once(after, "\n");
    after = next;
    if (line.empty()) break;
    auto [name, value] = fuzz::split_once(line, ":");
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(name), std::string(value));
  }
  std::string_view body = after;
  protocol::Verifier verifier(
      [](const std::string& d) -> std::optional<std::string> {
        if (d == device) return std::string("ann@firm.example");
        return std::nullopt;
      },
      [] { return static_cast<double>(fuzz::FIXED_NOW); });
  try {
    auto pre = verifier.precheck(headers);
    fuzz::require(pre.device == device, "a precheck passes only the enrolled device");
  } catch (const protocol::SignatureError&) {
  }
  // A request that verifies must be refused when sent again to the same verifier object, with the
  // reason "replay". A second success or any other reason breaks the property.
  try {
    auto v = verifier.verify(method, path, headers, body);
    fuzz::require(v.device == device && v.meta.is_object(), "a verified request has its device and meta");
    bool replayed = false;
    try {
      verifier.verify(method, path, headers, body);
    } catch (const protocol::SignatureError& e) {
      replayed = e.reason() == "replay";
    }
    fuzz::require(replayed, "the same request twice is a replay");
  } catch (const protocol::SignatureError&) {
  }
  return 0;
}
