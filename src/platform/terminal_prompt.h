// Reading a secret from the terminal without showing it.
//
// prompt_hidden writes a prompt to the controlling terminal, turns the terminal's echo off,
// reads one line and turns echo back on. The terminal's previous settings are put back on
// every way out: a normal return, an error, and the signals that end a program from the
// keyboard or the session (SIGINT, SIGQUIT, SIGTERM, SIGHUP), after which the signal is raised
// again with the handler that was there before. Nothing read is ever echoed, logged or placed in
// an error message.
//
// One prompt at a time per process: the functions install process-wide signal handlers for the
// duration of the read, so call them from one thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Reasons: "no_terminal" (no terminal to prompt on), "terminal_failed" (its settings could not
// be read or changed, or reading failed), "interrupted" (a signal came during the read and its
// handler let the program go on).
class TerminalError : public Error {
 public:
  using Error::Error;
};

// True when the descriptor is a terminal.
bool is_terminal(int fd);

// Prompts on the controlling terminal (else on standard input and error when standard input is
// a terminal) with echo off and returns the line typed, without its line end. Reads at most
// `max_bytes`; the rest of a longer line is read and dropped. End of input gives what was typed.
std::string prompt_hidden(std::string_view prompt, size_t max_bytes = 4096);

// Reads one line from a descriptor (no prompt, no terminal changes), without its line end.
std::string read_line(int fd, size_t max_bytes = 4096);

}  // namespace platform
