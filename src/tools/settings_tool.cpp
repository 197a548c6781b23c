// `ondrel settings check`: validates the per-user settings file before a start-up relies on it.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ondrel/app_config.h"
#include "tools/cli.h"

namespace ondrel::tools {
namespace {

void add_settings(CLI::App& app, CliContext& ctx) {
  CLI::App* settings = app.add_subcommand("settings", "Per-user settings file");
  settings->require_subcommand(1);
  CLI::App* check = settings->add_subcommand(
      "check", "Check the settings file (default: where ONDREL_CONFIG_FILE or the folders say)");
  auto file = std::make_shared<std::string>();
  check->add_option("--file", *file, "Settings file to check");
  check->callback([&ctx, file] {
    std::filesystem::path path =
        file->empty() ? settings_path(ctx.env) : std::filesystem::path(*file);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
      ctx.out << "No settings file: defaults apply.\n";
      ctx.exit_code = 0;
      return;
    }
    Settings loaded;
    try {
      loaded = load_settings(path, ctx.env);
    } catch (const AppConfigError& e) {
      // IT asked about this file, so its path is shown here (never in logs).
      ctx.err << e.message() << ": " << e.path().string() << "\n";
      ctx.exit_code = 1;
      return;
    }
    std::vector<std::string> problems = validate_settings(loaded);
    if (problems.empty()) {
      ctx.out << "Settings are valid.\n";
      ctx.exit_code = 0;
      return;
    }
    for (const std::string& p : problems) ctx.err << p << "\n";
    ctx.exit_code = 1;
  });
}

const Registration registered("settings", add_settings);

}  // namespace
}  // namespace ondrel::tools
