// The `ondrel` command-line program that IT runs: one CLI11 application to which every tool
// file adds its own subcommands.
//
// A tool file registers itself with a static Registration object, so adding a tool is adding
// one file under src/tools/, with nothing to edit elsewhere:
//
//   namespace {
//   void add_audit(CLI::App& app, ondrel::tools::CliContext& ctx) {
//     CLI::App* audit = app.add_subcommand("audit", "Audit log utilities");
//     ...  // callbacks read ctx.env, write to ctx.out / ctx.err, set ctx.exit_code
//   }
//   const ondrel::tools::Registration registered("audit", add_audit);
//   }  // namespace
//
// The environment is chosen once, in main, and handed to every tool through the context; tools
// pass it to library operations and never read the process environment themselves. A failure
// that escapes a callback as platform::Error prints its message and ends with status 1; usage
// errors print the usage and end with status 2. Single-threaded: run() is called once, from
// main.
#pragma once

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/environ.h"

namespace ondrel::tools {

struct CliContext {
  platform::Environ env;
  std::ostream& out;
  std::ostream& err;
  int exit_code = 0;  // set by the subcommand that ran
};

using RegisterFn = void (*)(CLI::App& app, CliContext& ctx);

// Records a tool's registration. Tools are added to the application in the order of their
// names, so the help text does not depend on link order.
struct Registration {
  Registration(std::string_view name, RegisterFn fn);
};

// Builds the application with every registered tool, parses the arguments and runs the chosen
// subcommand. Returns the process exit status.
int run(int argc, const char* const* argv, CliContext& ctx);

}  // namespace ondrel::tools
