// The store's checks of a folder label and a relative path as received from a desktop.
#include "fuzz_util.h"
#include "protocol/folder_rules.h"

int fuzz_folder_rules(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  if (protocol::valid_root(text))
    fuzz::require(text.size() >= 1 && text.size() <= 64 && text != "..", "a root is 1 to 64 characters");
  // extension_of and is_skip_name run on every input only to find crashes; their answers are not
  // checked.
  protocol::extension_of(text);
  protocol::is_skip_name(text);
  auto path = protocol::normalize_relative_path(text);
  if (path) {
    // Only a path that normalisation accepts is checked further and passed to upload_refusal,
    // whose answer is likewise ignored.
    fuzz::require(protocol::path_within_limits(*path), "a normalised path is within the limits");
    fuzz::require(protocol::normalize_relative_path(*path) == path, "normalising is idempotent");
    fuzz::require(path->front() != '/' && path->find('\\') == std::string::npos, "a normalised path is relative");
    protocol::upload_refusal(*path, protocol::allowed_extensions());
  }
  return 0;
}
