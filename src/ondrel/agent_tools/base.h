// The contract every data-access tool module of the assistant offers to the tool loop: a list
// of tool definitions (Anthropic tool-use form), one dispatch function, the per-call context a
// tool may draw on, the error whose message is shown to the model (with a limitation code),
// and the cap on result length.
//
// A tool returns plain text passed through clip() and throws ToolError for whatever the model
// should be told (bad input, not found, access denied); a ToolError message is plain English and
// holds no token or secret. Tools only read unless an explicit environment variable switches a
// write on. Everything here is a plain value type or a pure function; a ToolContext belongs to
// one call and one thread.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace ondrel::agent_tools {

// The Microsoft Graph access of one call, the only credential source a tool may use. Opaque
// here: the server's Graph client derives from it.
class GraphProvider {
 public:
  virtual ~GraphProvider() = default;
};

// Who a tool call runs for and what it concerns.
struct ToolContext {
  std::string user_email;                         // the lawyer the call runs for
  std::optional<std::string> matter_id;           // the matter (slug), when the call has one
  std::shared_ptr<GraphProvider> graph_provider;  // may be null
  std::map<std::string, std::any> extras;         // e.g. "user_object_id" (a std::string)

  // The extra value under `key` when it is a std::string.
  std::optional<std::string> extra_string(const std::string& key) const;
};

// The closed vocabulary of limitation codes, in order.
inline constexpr std::array<std::string_view, 8> LIMITATIONS = {
    "knowledge_gap", "missing_corpus", "access_failure",        "thin_evidence",
    "citation_gap",  "ambiguity",      "confidentiality_block", "uncertainty"};

bool is_limitation(std::string_view code);

// An error the model is told about. reason() and limitation() are the limitation code. A code
// outside LIMITATIONS is a programming error: std::invalid_argument at construction,
// "unknown limitation 'x'".
class ToolError : public platform::Error {
 public:
  explicit ToolError(const std::string& message, std::string_view limitation = "access_failure");
  const std::string& limitation() const { return reason(); }
};

inline constexpr size_t MAX_RESULT_CHARS = 20000;  // Unicode code points, not bytes

// The text unchanged when it has at most `limit` code points; else its first `limit` code
// points, a newline and "[truncated: N more characters]".
std::string clip(std::string_view text, size_t limit = MAX_RESULT_CHARS);

// ^[a-z][a-z0-9_]{2,63}$ as a whole: by convention the data source and a verb, e.g. mail_search.
bool valid_tool_name(std::string_view name);

// What a tool module offers. `tools` is TOOLS, a JSON array of definitions, each an object with
// "name", a non-empty "description" and an "input_schema" whose "type" is "object" (null when
// the module has none); `run_tool(name, args, context)` dispatches one call.
struct ToolModule {
  platform::Json tools;
  std::function<std::string(const std::string& name, const platform::Json& args,
                            ToolContext& context)>
      run_tool;
};

// Every contract violation of a module, in order; empty when it conforms. Never throws.
std::vector<std::string> validate_tool_module(const ToolModule& module);

}  // namespace ondrel::agent_tools
