/*
 * Parses comma-separated address lists in two passes: split_entries cuts the text at commas
 * outside quoted strings, comments and angle brackets, and parse_entry splits each piece into a
 * display name and an address. parse_entry looks for the first '<' outside quotes and comments.
 * Without one, the whole entry is the address and its comments become the name. Otherwise the text
 * before '<' is read as a phrase and the text up to the next '>' becomes the address. read_phrase
 * and strip_comments both honour backslash escapes and nested parentheses, but each keeps a
 * different part of the text.
 */
#include "platform/email_address.h"

#include "platform/text.h"

namespace platform {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits at commas that lie outside quoted strings, comments and angle brackets.
std::vector<std::string_view> split_entries(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  int comment = 0;
  bool angle = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Inside quotes or a comment, a backslash consumes the next character, so an escaped '"' or
    // ')' leaves the state unchanged.
    if ((quoted || comment > 0) && c == '\\') {
      ++i;  // an escaped character never ends anything
      continue;
    }
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (comment > 0) {
      if (c == '(') ++comment;
      if (c == ')') --comment;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comment = 1;
    } else if (angle) {
      if (c == '>') angle = false;
    } else if (c == '<') {
      angle = true;
    } else if (c == ',') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The tail after the last comma is always pushed, so a trailing comma yields a blank final entry
  // that parse_address_list then drops.
  out.push_back(text.substr(start));
  return out;
}

// Reads a phrase (display name): quoted strings are unquoted, comments are collected apart,
// and runs of white space become one blank.
struct Phrase {
  std::string text;
  std::string comments;
};

Phrase read_phrase(std::string_view s) {
  Phrase p;
  std::string raw;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        raw += s[i];
      }
    } else if (c == '(') {
      int depth = 1;
      std::string comment;
      // Nested parentheses raise depth; the break at the matching ')' leaves i on it, and the
      // outer loop's ++i steps past it.
      for (++i; i < s.size() && depth > 0; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          comment += s[++i];
          continue;
        }
        if (s[i] == '(') ++depth;
        if (s[i] == ')' && --depth == 0) break;
        comment += s[i];
      }
      if (!p.comments.empty()) p.comments += ' ';
      p.comments += trim(comment);
      // A comment stands in the phrase as one blank, so "Ann(x)Lee" reads as text "Ann Lee" with
      // comments "x".
      raw += ' ';
    } else {
      raw += c;
    }
  }
  // Collapse white space.
  bool space = false;
  for (char c : raw) {
    if (is_ws(c)) {
      space = true;
      continue;
    }
    // Leading blanks are dropped because text is still empty, and trailing blanks never appear
    // because a blank is only written before the next non-blank character.
    if (space && !p.text.empty()) p.text += ' ';
    space = false;
    p.text += c;
  }
  return p;
}

// Removes comments from an address, keeping quoted strings as written.
std::string strip_comments(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      out += c;
      for (++i; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '\\' && i + 1 < s.size()) {
          out += s[++i];
          continue;
        }
        if (s[i] == '"') break;
      }
    } else if (c == '(') {
      int depth = 1;
      for (++i; i < s.size() && depth > 0; ++i) {
        if (s[i] == '\\') {
          ++i;
          continue;
        }
        if (s[i] == '(') ++depth;
        if (s[i] == ')' && --depth == 0) break;
      }
    } else {
      out += c;
    }
  }
  return out;
}

EmailAddress parse_entry(std::string_view entry) {
  EmailAddress out;
  // Find an opening angle bracket outside quoted strings and comments.
  size_t open = std::string_view::npos;
  bool quoted = false;
  int comment = 0;
  for (size_t i = 0; i < entry.size(); ++i) {
    char c = entry[i];
    if ((quoted || comment > 0) && c == '\\') {
      ++i;
      continue;
    }
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (comment > 0) {
      if (c == '(') ++comment;
      if (c == ')') --comment;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comment = 1;
    } else if (c == '<') {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) {
    // A bare address; a comment beside it serves as the name.
    Phrase p = read_phrase(entry);
    // Example: "a@x (Ann)" gives address "a@x" and name "Ann".
    out.address = trim(strip_comments(entry));
    out.name = p.comments;
    return out;
  }
  size_t close = entry.find('>', open + 1);
  Phrase p = read_phrase(entry.substr(0, open));
  // Example: "(work) <a@x>" has no phrase text, so the name falls back to "work", while "Ann
  // (work) <a@x>" is named "Ann".
  out.name = p.text.empty() ? p.comments : p.text;
  if (close == std::string_view::npos) return out;  // unterminated: no address
  std::string addr = trim(strip_comments(entry.substr(open + 1, close - open - 1)));
  // An obsolete source route ("@relay,@relay2:user@host") is dropped.
  if (!addr.empty() && addr[0] == '@') {
    size_t colon = addr.find(':');
    // A route with no colon leaves the address empty.
    addr = colon == std::string::npos ? std::string() : trim(addr.substr(colon + 1));
  }
  out.address = addr;
  return out;
}

}  // namespace

std::vector<EmailAddress> parse_address_list(std::string_view text) {
  std::vector<EmailAddress> out;
  for (std::string_view entry : split_entries(text)) {
    if (is_blank(entry)) continue;
    out.push_back(parse_entry(entry));
  }
  return out;
}

std::optional<EmailAddress> parse_address(std::string_view text) {
  std::vector<EmailAddress> all = parse_address_list(text);
  // Example: "a@x, b@y" holds two entries and so gives std::nullopt.
  if (all.size() != 1 || all[0].address.empty()) return std::nullopt;
  return all[0];
}

}  // namespace platform
