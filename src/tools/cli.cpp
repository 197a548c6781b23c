/*
 * Tools append themselves to a function-local registry while static objects are initialized, and
 * run() lets each one add its subcommands to a single CLI11 application, in name order. Parsing
 * the arguments runs the callback of the chosen subcommand. Help and version requests end with
 * CLI11's own status, and other parse errors print the usage and return 2. An exception that
 * escapes a callback returns 1; otherwise run() returns whatever the subcommand left in
 * ctx.exit_code.
 */
#include "tools/cli.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "ondrel/app_config.h"
#include "platform/error.h"

namespace ondrel::tools {

namespace {

// A function-local static is built on its first call, so a Registration in another file's static
// initializer can append to it whatever order the files are initialized in.
std::vector<std::pair<std::string, RegisterFn>>& registry() {
  static std::vector<std::pair<std::string, RegisterFn>> tools;
  return tools;
}

constexpr int USAGE_STATUS = 2;

}  // namespace

Registration::Registration(std::string_view name, RegisterFn fn) {
  registry().emplace_back(std::string(name), fn);
}

int run(int argc, const char* const* argv, CliContext& ctx) {
  CLI::App app{"Ondrel command-line tools for IT", "ondrel"};
  app.set_version_flag("--version", "ondrel " + app_version());
  app.require_subcommand(1);
  app.failure_message(CLI::FailureMessage::help);  // a usage error shows the usage
  // The registry is copied and then sorted, and stable_sort keeps two tools that share a name in
  // the order they registered.
  std::vector<std::pair<std::string, RegisterFn>> tools = registry();
  std::stable_sort(tools.begin(), tools.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, fn] : tools) fn(app, ctx);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, ctx.out, ctx.err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, ctx.out, ctx.err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, ctx.out, ctx.err);
  } catch (const CLI::ParseError& e) {
    // Usage and parse errors go to the error stream twice over, and the status is forced to 2
    // whatever CLI11 would have returned.
    app.exit(e, ctx.err, ctx.err);
    return USAGE_STATUS;
  } catch (const platform::Error& e) {
    // Messages of reason-coded errors are written for the user and hold no privileged data.
    ctx.err << "error: " << e.message() << "\n";
    return 1;
  } catch (const std::exception&) {
    ctx.err << "error: the command failed unexpectedly\n";
    return 1;
  }
  return ctx.exit_code;
}

}  // namespace ondrel::tools
