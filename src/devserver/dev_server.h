// The development firm server: one HTTPS listener on loopback that serves the desktop's signed
// interface over the real library (desktop store, matter encryption, departed guard, audit log),
// the start of an enrolment, a sign-in stand-in that binds a device to a lawyer, and a
// development owner console that answers lookups for its own firm.
//
// Everything the server keeps lives in its data folder: the firm id, TLS material, the console
// key, lawyers, enrolled devices, the matters root, the recovery kit and the audit folder. The
// process environment is set from that folder once, at the start of serve() and depart(),
// before any library call reads it. Matter encryption is always on: on first use a recovery
// kit is made with the keychain provider and acknowledged, and the server does not serve while
// the encryption status is anything but "ok".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/environ.h"

namespace devserver {

namespace fs = std::filesystem;

struct ServeOptions {
  fs::path data;
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> lawyers;
  std::optional<std::string> signin_as;
};

// The library environment of a server folder: server mode, data root, encryption with the API
// back end and the keychain provider, the recovery kit's path, the audit and log folders.
platform::Environ server_environ(const fs::path& data);

// Sets server_environ(data) in the process environment and makes the folders.
void apply_server_environ(const fs::path& data);

// Runs until SIGTERM or SIGINT; prints the start-up line on stdout when ready. Returns the
// exit status.
int serve(const ServeOptions& options);

// Records the lawyer as departed. Returns the exit status.
int depart(const fs::path& data, const std::string& email);

// Prints what the server's store holds for a lawyer, one file a line: folder label, path,
// size and the first 12 hex digits of its SHA-256, tab-separated. For the demo and for IT
// trying the server out; it shows file names, so it writes to standard output only.
int print_manifest(const fs::path& data, const std::string& email);

// Prints server_environ(data) as NAME=VALUE lines, so that the ondrel tools can be pointed at
// the server's folder (for example `ondrel audit verify`).
int print_environ(const fs::path& data);

}  // namespace devserver
