/*
 * Implements the tool-module contract: limitation codes are checked while a ToolError is built,
 * results are clipped by Unicode code point rather than by byte, tool names are matched against
 * one pattern, and a module's definitions are checked one by one so every problem is reported, not
 * just the first. Code points are counted from UTF-8 lead bytes, which both clip helpers share, so
 * clipping never splits a multi-byte character.
 */
#include "ondrel/agent_tools/base.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/text.h"

namespace ondrel::agent_tools {

using platform::Json;

namespace {

std::string single_quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Byte offset just past the first `n` code points of UTF-8 text (lead bytes counted; a stray
// continuation byte counts as part of the code point before it).
size_t offset_after(std::string_view text, size_t n) {
  // Reaching lead byte number n+1 means the first n code points end just before it; e.g. "hé!"
  // (bytes h, two for é, !) with n=2 returns 3, the offset of "!".
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  // The text has at most n code points, so all of it fits and the end offset is returned.
  return text.size();
}

// Counts bytes that are not 10xxxxxx continuation bytes, so each UTF-8 character counts once; e.g.
// "hé" is 3 bytes but 2 code points.
size_t count_code_points(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::optional<std::string> ToolContext::extra_string(const std::string& key) const {
  auto it = extras.find(key);
  if (it == extras.end()) return std::nullopt;
  // any_cast on a pointer yields null instead of throwing when the stored type differs, so a value
  // stored as const char* or as a number also gives nullopt.
  if (const std::string* s = std::any_cast<std::string>(&it->second)) return *s;
  return std::nullopt;
}

bool is_limitation(std::string_view code) {
  return std::find(LIMITATIONS.begin(), LIMITATIONS.end(), code) != LIMITATIONS.end();
}

// Runs inside ToolError's base initializer, so an unknown code throws std::invalid_argument before
// platform::Error exists; e.g. "typo" gives "unknown limitation 'typo'".
static std::string checked_limitation(std::string_view code) {
  if (!is_limitation(code))
    throw std::invalid_argument("unknown limitation " + single_quoted(code));
  return std::string(code);
}

ToolError::ToolError(const std::string& message, std::string_view limitation)
    : platform::Error(checked_limitation(limitation), message) {}

// E.g. "héllo" with limit 3: 5 code points, so the 4 bytes of "hél" are kept, then a newline and
// "[truncated: 2 more characters]".
std::string clip(std::string_view text, size_t limit) {
  size_t total = count_code_points(text);
  if (total <= limit) return std::string(text);
  std::string out(text.substr(0, offset_after(text, limit)));
  out += "\n[truncated: " + std::to_string(total - limit) + " more characters]";
  return out;
}

bool valid_tool_name(std::string_view name) {
  // Built once on first call; full_match requires the whole name to be 3 to 64 characters, so "ab"
  // fails and "mail_search" passes.
  static const platform::Pattern pattern("[a-z][a-z0-9_]{2,63}");
  return pattern.full_match(name);
}

std::vector<std::string> validate_tool_module(const ToolModule& module) {
  // A null, non-array or empty TOOLS returns this one problem alone, without checking run_tool.
  if (!module.tools.is_array() || module.tools.empty()) return {"TOOLS must be a non-empty list"};
  std::vector<std::string> problems;
  if (!module.run_tool) problems.push_back("run_tool is missing");
  std::set<std::string> seen;
  for (const Json& def : module.tools) {
    // A name that is not text is shown as its JSON text and is never a valid name.
    std::string name;
    bool name_is_text = true;
    if (def.is_object()) {
      auto it = def.find("name");
      if (it != def.end()) {
        name_is_text = it->is_string();
        name = name_is_text ? it->get<std::string>() : it->dump();
      }
    }
    // A definition with no "name", or one that is not an object, leaves name empty, which fails
    // the pattern and reads "bad tool name ''".
    if (!name_is_text || !valid_tool_name(name))
      problems.push_back("bad tool name " + single_quoted(name));
    // Bad names are still inserted, so two nameless definitions also report "duplicate tool name
    // ''".
    if (!seen.insert(name).second) problems.push_back("duplicate tool name " + single_quoted(name));
    bool described = false;
    if (def.is_object()) {
      auto d = def.find("description");
      described = d != def.end() && d->is_string() && !d->get_ref<const std::string&>().empty();
    }
    // Later problems are prefixed with the name as found, even when it is invalid or empty.
    if (!described) problems.push_back(name + ": description is required");
    bool schema_ok = false;
    if (def.is_object()) {
      auto s = def.find("input_schema");
      if (s != def.end() && s->is_object()) {
        auto t = s->find("type");
        // Only the schema's top-level "type" is checked; nothing else in input_schema is examined.
        schema_ok = t != s->end() && t->is_string() && t->get<std::string>() == "object";
      }
    }
    if (!schema_ok) problems.push_back(name + ": input_schema must be a JSON Schema object");
  }
  return problems;
}

}  // namespace ondrel::agent_tools
