// The folder and path rules that the desktop scanner and the firm server's desktop store share:
// the allowed extensions, the size and count limits, the skipped names, the folder-label rule
// and the relative-path check. Both sides apply them from here, so the app never sends what the
// store refuses. Lengths are counted in Unicode code points. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace protocol {

inline constexpr size_t MAX_PATH_CHARS = 1024;      // per relative path
inline constexpr size_t MAX_COMPONENT_CHARS = 255;  // per path component
inline constexpr size_t MAX_DEPTH = 32;             // components per relative path

inline constexpr int64_t MAX_FILE_BYTES = 52428800;      // 50 MiB per file
inline constexpr int64_t MAX_TOTAL_BYTES = 21474836480;  // 20 GiB per lawyer
inline constexpr int64_t MAX_FILES_PER_LAWYER = 100000;  // entries per lawyer

// File names never synced, compared in lower case.
inline constexpr std::array<std::string_view, 2> SKIP_NAMES = {"thumbs.db", "desktop.ini"};

// The extensions the store accepts by default (with their dot, lower case).
const std::set<std::string>& allowed_extensions();

// A folder label (root): 1 to 64 ASCII characters, the first a letter or digit, the rest
// letters, digits, space, "_", "." or "-"; ".." is refused as well.
bool valid_root(std::string_view label);

// The extension of a file name: from its last dot to the end, lower-cased; empty when the name
// has no dot or ends in one (such a name has no allowed extension).
std::string extension_of(std::string_view name);

// True when the lower-cased name is one of SKIP_NAMES.
bool is_skip_name(std::string_view name);

// The limits both sides apply to a relative path that is already "/"-joined and in NFC:
// non-empty, at most MAX_PATH_CHARS code points, no control character (below 32, or 127), at
// most MAX_DEPTH components, each non-empty, not "." or "..", and at most MAX_COMPONENT_CHARS
// code points. False as well for text that is not well-formed UTF-8.
bool path_within_limits(std::string_view nfc_path);

// The store's check of a relative path as received: every backslash becomes "/", the text is
// normalised to NFC, it must not begin with "/" or a drive prefix ("C:"), and it must pass
// path_within_limits. Gives the normalised path, or std::nullopt when the path is refused.
std::optional<std::string> normalize_relative_path(std::string_view path);

// Why a normalised relative path is not uploadable: "skipped" when a component begins with
// ".", the file name begins with "~$" or is one of SKIP_NAMES; else "unsupported_type" when its
// extension is not in `extensions` (lower case, with the dot). std::nullopt when uploadable.
std::optional<std::string> upload_refusal(std::string_view nfc_path,
                                          const std::set<std::string>& extensions);

}  // namespace protocol
