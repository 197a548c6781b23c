// The ondrel command-line program: the process environment is read here, once, and handed to
// every tool.
#include <iostream>

#include "platform/environ.h"
#include "tools/cli.h"

int main(int argc, char** argv) {
  ondrel::tools::CliContext ctx{platform::process_environ(), std::cout, std::cerr};
  return ondrel::tools::run(argc, argv, ctx);
}
