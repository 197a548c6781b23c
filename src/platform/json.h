// JSON forms shared by every file format and signed text of the system.
//
// Reading is strict: parse() never throws and never leaks the parser's message (which quotes the
// input); the get_* helpers check a value's type before reading it (an integer is not a boolean
// and not a real with a fraction). Writing reproduces the exact bytes of Python's json.dumps for
// the same options, including reals in their shortest round-trip form with ".0" on whole values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses UTF-8 JSON text; std::nullopt for anything malformed. Never throws.
std::optional<Json> parse_json(std::string_view text);
std::optional<OrderedJson> parse_ordered_json(std::string_view text);  // small documents only

// Strict typed reads of obj[key]; std::nullopt when missing or of another type.
std::optional<int64_t> get_int(const Json& obj, std::string_view key);
std::optional<std::string> get_string(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);
std::optional<double> get_number(const Json& obj, std::string_view key);  // integer or real
bool is_int(const Json& v);  // integer JSON number (not a boolean, not a real)

// A real as Python's repr prints it: "1.5", "1000000000000000.0", "1e+16", "1e-05".
std::string format_real(double value);

// Appends a JSON string literal. ensure_ascii escapes every non-ASCII character as \uXXXX
// (surrogate pairs above U+FFFF) and DEL as \u007f. Throws std::invalid_argument for bad UTF-8.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);

struct DumpOptions {
  int indent = -1;                  // -1: one line; n >= 0: newline and n spaces per level
  std::string item_separator = ", ";  // Python uses "," whenever indent is given
  std::string key_separator = ": ";
  bool ensure_ascii = true;
  bool sort_keys = false;  // Json objects are always sorted; OrderedJson keeps insertion order
};

std::string dump_json(const Json& value, const DumpOptions& options = {});
std::string dump_json(const OrderedJson& value, const DumpOptions& options = {});

// Streams one-line JSON in the file forms that fix their bytes: ", " between items and ": "
// after keys, non-ASCII as raw UTF-8, reals as format_real, keys in the order they are written
// (no tree, so large objects cost one pass). The caller keeps the nesting right; raw() splices a
// fragment this writer (or another in the same form) made earlier, for caches of serialised
// parts. Not thread-safe; one writer per output.
class JsonLineWriter {
 public:
  explicit JsonLineWriter(std::string& out) : out_(out) {}
  JsonLineWriter& begin_object();
  JsonLineWriter& end_object();
  JsonLineWriter& begin_array();
  JsonLineWriter& end_array();
  // An object member's key; the next call writes its value. Throws std::invalid_argument for
  // text that is not well-formed UTF-8 (as does string()).
  JsonLineWriter& key(std::string_view k);
  JsonLineWriter& string(std::string_view v);
  JsonLineWriter& integer(int64_t v);
  JsonLineWriter& real(double v);
  JsonLineWriter& boolean(bool v);
  JsonLineWriter& null();
  // A complete value in this form, written as is.
  JsonLineWriter& raw(std::string_view value);
  // A complete member ("\"key\": value") in this form, written as is.
  JsonLineWriter& raw_member(std::string_view member);

 private:
  void before_item();
  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// Common forms.
inline DumpOptions pretty2_ascii() { return {2, ",", ": ", true, false}; }
inline DumpOptions compact_sorted_ascii() { return {-1, ",", ":", true, true}; }

}  // namespace platform
