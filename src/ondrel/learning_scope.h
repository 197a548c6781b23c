// Learning scope: learning features (mined patterns, voice profiles and the like) use one
// lawyer's own work only. While ethical walls are in force every learned store lives in a
// per-lawyer folder, a bucket, under "_lawyers"; on a single-lawyer computer (walls off) the
// stores stay where they are. This module names the buckets and computes their paths.
//
// A bucket name is derived from the lawyer's address alone and always fits the matter store's
// bucket pattern (lower-case ASCII letters, digits and ".", "_", "@", "+", "-", at most 200
// characters, never beginning with "." or "_"), so every lawyer gets a bucket with a key of its
// own. Pure functions over the environment map and the file system; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel/security/walls.h"
#include "platform/environ.h"

namespace ondrel {

namespace fs = std::filesystem;

inline constexpr std::string_view LAWYERS_DIR = "_lawyers";
inline constexpr std::string_view NO_LAWYER = "_no-lawyer";
// The longest bucket name the matter store gives a key of its own.
inline constexpr size_t MAX_BUCKET_NAME = 200;

// The bucket name of a lawyer (from the address only).
std::string bucket_name(const security::Lawyer& lawyer);

// The library's default shared folder: "matters/_shared" under the installation folder.
fs::path default_shared_root();

// The bucket base of a shared folder: for the default shared folder the matters root's
// "_lawyers" (lawyer data never lies in the code's own tree), else the folder's own "_lawyers".
fs::path lawyers_base(const fs::path& shared_root,
                      const platform::Environ& env = platform::process_environ());

// The bucket base joined with the lawyer's bucket name, or with "_no-lawyer" without a lawyer.
fs::path bucket_for(const fs::path& shared_root, const std::optional<security::Lawyer>& lawyer,
                    const platform::Environ& env = platform::process_environ());

// Where a learning feature keeps its store: the shared folder itself while walls are off; else
// the bucket of the given lawyer, or of the current lawyer, or "_no-lawyer". Never fails for want
// of a lawyer.
fs::path scoped_root(const fs::path& shared_root,
                     const std::optional<security::Lawyer>& lawyer = std::nullopt,
                     const platform::Environ& env = platform::process_environ());

// The lawyer of a sender text (trimmed, exactly one valid address), or null.
std::optional<security::Lawyer> lawyer_for_sender(const std::optional<std::string>& sender);

// The bucket folders under the shared folder's bucket base (names beginning neither with "_"
// nor "."), sorted; empty when the base does not exist.
std::vector<fs::path> iter_buckets(const fs::path& shared_root,
                                   const platform::Environ& env = platform::process_environ());

}  // namespace ondrel
