/*
 * Maps a lawyer to a bucket folder under LAWYERS_DIR, and lists the existing buckets. Bucket names
 * come from the lowercased email, passed through an allow-list and hashed when the address changes
 * or is too long. scoped_root uses the shared root directly unless walls are enforced; otherwise
 * it picks the lawyer's bucket, and the NO_LAWYER bucket when no lawyer can be found.
 */
#include "ondrel/learning_scope.h"

#include <sys/stat.h>

#include <algorithm>

#include "ondrel/security/matter_io.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace ondrel {

namespace {

bool allowed_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '@' ||
         c == '+' || c == '-';
}

// One "_" per code point that is not allowed (a multi-byte character counts once).
std::string clean(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += allowed_char(c) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // A multi-byte character such as "é" becomes a single "_", and its continuation bytes are
    // skipped.
    out += '_';
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

fs::path absolute_clean(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p).lexically_normal() : r;
}

}  // namespace

std::string bucket_name(const security::Lawyer& lawyer) {
  const std::string lower = platform::to_lower(lawyer.email);
  if (lower.empty()) return std::string(NO_LAWYER);
  std::string cleaned = clean(lower);
  // Leading dots and underscores are stripped, so a bucket name never starts with a character that
  // iter_buckets skips.
  cleaned.erase(0, cleaned.find_first_not_of("._"));
  if (cleaned == lower && cleaned.size() <= MAX_BUCKET_NAME) return cleaned;
  if (cleaned.empty()) cleaned = "lawyer";
  const std::string suffix = "-" + platform::sha256_hex(lower).substr(0, 12);
  // Capped so the name with its suffix still fits the bucket pattern: such a lawyer keeps a
  // bucket (and a key) of their own.
  if (cleaned.size() > MAX_BUCKET_NAME - suffix.size())
    cleaned.resize(MAX_BUCKET_NAME - suffix.size());
  return cleaned + suffix;
}

fs::path default_shared_root() {
  return security::installation_dir() / "matters" / "_shared";
}

fs::path lawyers_base(const fs::path& shared_root, const platform::Environ& env) {
  // Both paths are made absolute and normalised before comparing, so a relative or differently
  // spelled path to the default shared root is also redirected to security::default_root.
  if (absolute_clean(shared_root) == absolute_clean(default_shared_root()))
    return security::default_root(env) / std::string(LAWYERS_DIR);
  return shared_root / std::string(LAWYERS_DIR);
}

fs::path bucket_for(const fs::path& shared_root, const std::optional<security::Lawyer>& lawyer,
                    const platform::Environ& env) {
  return lawyers_base(shared_root, env) /
         (lawyer ? bucket_name(*lawyer) : std::string(NO_LAWYER));
}

fs::path scoped_root(const fs::path& shared_root, const std::optional<security::Lawyer>& lawyer,
                     const platform::Environ& env) {
  if (!security::walls_enforced(env)) return shared_root;
  std::optional<security::Lawyer> who = lawyer;
  // With no lawyer given, the current lawyer is looked up. If that lookup throws, the work falls
  // into the NO_LAWYER bucket instead of failing.
  if (!who) {
    try {
      who = security::current_lawyer(nullptr, env);
    } catch (...) {
      who.reset();
    }
  }
  return bucket_for(shared_root, who, env);
}

std::optional<security::Lawyer> lawyer_for_sender(const std::optional<std::string>& sender) {
  if (!sender || platform::is_blank(*sender)) return std::nullopt;
  try {
    return security::lawyer(platform::trim(*sender));
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<fs::path> iter_buckets(const fs::path& shared_root, const platform::Environ& env) {
  std::vector<fs::path> out;
  const fs::path base = lawyers_base(shared_root, env);
  std::error_code ec;
  // An error while opening or advancing the iterator ends the listing quietly with what was
  // collected so far.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '_' || name.front() == '.') continue;
    struct stat st {};
    // ::stat follows symbolic links, so a link to a folder is listed as a bucket too.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

}  // namespace ondrel
