// ondrel-devserver: the development firm server. `serve` runs it; `depart` records a lawyer
// as departed in a server folder; `manifest` lists a lawyer's stored files; `env` prints the
// folder's library environment. Log lines go to standard error; standard output carries only
// the start-up line and the other commands' results.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "devserver/dev_server.h"

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_color_mt("ondrel-devserver"));

  CLI::App app{"Ondrel development firm server (development, demos and tests only)."};
  app.require_subcommand(1);
  devserver::ServeOptions serve_options;
  std::string data_text;
  auto* serve = app.add_subcommand("serve", "Run the server until SIGTERM or SIGINT");
  serve->add_option("--data", data_text, "The server's folder")->required();
  serve->add_option("--listen", serve_options.listen, "127.0.0.1:PORT (0: the kernel chooses)");
  serve->add_option("--lawyer", serve_options.lawyers, "A lawyer's e-mail address (repeatable)");
  std::string signin_as;
  auto* signin_opt = serve->add_option(
      "--signin-as", signin_as, "Bind every signed-in device to this address instead");

  std::string depart_data, depart_email;
  auto* depart = app.add_subcommand("depart", "Record a lawyer as departed");
  depart->add_option("--data", depart_data, "The server's folder")->required();
  depart->add_option("EMAIL", depart_email, "The lawyer's e-mail address")->required();
  std::string manifest_data, manifest_email;
  auto* manifest = app.add_subcommand("manifest", "List what the store holds for a lawyer");
  manifest->add_option("--data", manifest_data, "The server's folder")->required();
  manifest->add_option("EMAIL", manifest_email, "The lawyer's e-mail address")->required();

  std::string env_data;
  auto* env = app.add_subcommand("env", "Print the library environment of a server folder");
  env->add_option("--data", env_data, "The server's folder")->required();
  CLI11_PARSE(app, argc, argv);

  try {
    if (*serve) {
      serve_options.data = data_text;
      if (signin_opt->count() > 0) serve_options.signin_as = signin_as;
      return devserver::serve(serve_options);
    }
    if (*depart) return devserver::depart(depart_data, depart_email);
    if (*manifest) return devserver::print_manifest(manifest_data, manifest_email);
    if (*env) return devserver::print_environ(env_data);
  } catch (const std::exception& e) {
    // Our own errors carry no secret, path or address; a library's reason code is enough.
    std::cerr << "ondrel-devserver failed: " << e.what() << "\n";
    return 1;
  }
  return 2;
}
