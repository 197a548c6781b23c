// `ondrel recovery-kit create|ack|restore`: the IT-held recovery code for the matter master key.
//
// The recovery code is shown once: on the terminal, or written to a new --code-out file, never
// both, and never to standard output that is not a terminal (a pipe or a log file would keep a
// copy nobody meant to keep). On restore the code is typed at a prompt without echo, or read as
// one line from standard input when that is not a terminal.
// Exit status: 0 done, 1 refused or failed, 2 a kit path other than the server's in server mode.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "ondrel/app_config.h"
#include "ondrel/security/key_providers.h"
#include "ondrel/security/matter_io.h"
#include "ondrel/security/matter_store.h"
#include "ondrel/security/recovery_kit.h"
#include "platform/files.h"
#include "platform/keychain.h"
#include "platform/terminal_prompt.h"
#include "platform/text.h"
#include "tools/cli.h"

namespace ondrel::tools {
namespace {

namespace fs = std::filesystem;
namespace sec = ondrel::security;

// A single instance is shared by all three subcommands through one shared_ptr. Parsing fills only
// the fields of the subcommand that was named, so fields meant for other subcommands keep their
// defaults.
struct KitArgs {
  std::string out;
  std::string kit;
  std::string code_out;
  std::string matters_root;
  bool force = false;
  bool replace_acknowledged = false;
  bool allow_other_path = false;
  bool overwrite = false;
};

void wipe(std::string& s) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not optimize away. Only the
  // current size is overwritten before clear().
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Turns a path into an absolute one and normalizes it with weakly_canonical, so two spellings of
// one file compare equal. For example, "./a/../kit.json" run from /srv gives /srv/kit.json. On an
// error it falls back to the absolute path, or to p itself if even that failed.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path out = fs::weakly_canonical(abs, ec);
  return ec ? abs : out;
}

// False after telling IT (status 2) when a server would not read the kit at `given`.
bool path_check(const std::string& given, const char* option, bool allow_other, CliContext& ctx) {
  // A leading ~ is expanded first, so "~/kit.json" and its full form compare equal.
  const fs::path target = resolved(platform::expand_user(given, ctx.env));
  fs::path server_path = target;
  try {
    server_path = resolved(sec::kit_path(ctx.env));
  } catch (...) {
    // When the server's kit path cannot be worked out, it counts as matching, so the check passes
    // without a note.
    server_path = target;
  }
  if (server_path == target) return true;
  ctx.err << "Note: the assistant reads the recovery kit from " << server_path.string()
          << "; this kit is at " << target.string() << ".\n";
  bool server = true;
  try {
    server = ondrel::is_server_mode(ctx.env);
  } catch (...) {
    // When the mode cannot be read, server mode is assumed, so the stricter refusal below applies.
    server = true;
  }
  // Only server mode without --allow-other-path refuses. Otherwise the note above is shown and the
  // command goes on.
  if (server && !allow_other) {
    ctx.err << "Not continuing: use " << option << " " << server_path.string()
            << ", or add --allow-other-path if you really want the kit elsewhere.\n";
    ctx.exit_code = 2;
    return false;
  }
  return true;
}

// Runs a step and turns its failure into the tool's message and status 1.
template <typename F>
void guarded(CliContext& ctx, F&& step) {
  // This mirrors guarded in the cloud-key tool and adds the recovery errors and
  // std::invalid_argument, whose text is shown as it is. Every branch sets status 1.
  try {
    step();
  } catch (const sec::RecoveryCodeError& e) {
    ctx.err << "Error: " << e.message() << "\n";
    ctx.exit_code = 1;
  } catch (const sec::RecoveryError& e) {
    ctx.err << "Error: " << e.message() << "\n";
    ctx.exit_code = 1;
  } catch (const sec::KeyProviderError& e) {
    ctx.err << "Error: " << e.message() << "\n";
    ctx.exit_code = 1;
  } catch (const sec::DecryptionError& e) {
    ctx.err << "Error: " << e.message() << "\n";
    ctx.exit_code = 1;
  } catch (const std::invalid_argument& e) {
    ctx.err << "Error: " << e.what() << "\n";
    ctx.exit_code = 1;
  } catch (const platform::Error& e) {
    ctx.err << "Unexpected error: " << e.message() << "\n";
    ctx.exit_code = 1;
  } catch (const platform::FileError& e) {
    ctx.err << "Unexpected error: " << e.what() << "\n";
    ctx.exit_code = 1;
  } catch (const std::exception&) {
    // Other exceptions (a filesystem error, a library's own text) may quote a path: only that
    // the step failed is shown.
    ctx.err << "Unexpected error: the command failed.\n";
    ctx.exit_code = 1;
  }
}

// The file that will receive the code, created empty and exclusively (0600) before the kit is
// made, so that a kit never exists whose code had nowhere to go.
class CodeFile {
 public:
  // Private parent directories are made first. O_EXCL refuses a file that already exists, and
  // O_NOFOLLOW refuses a symlink as the last path component. Any failure throws before the kit is
  // created.
  explicit CodeFile(const fs::path& path) : path_(path) {
    fs::path dir = path.parent_path();
    if (!dir.empty()) platform::make_private_dirs(dir);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw platform::FileError("could not create the recovery code file", errno);
  }
  // Unless write() finished, the file is removed, so a failed create leaves no empty code file.
  // When the constructor threw, fd_ is still -1 and nothing is done.
  ~CodeFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      if (!kept_) ::unlink(path_.c_str());
    }
  }
  CodeFile(const CodeFile&) = delete;
  CodeFile& operator=(const CodeFile&) = delete;

  void write(const std::string& code) {
    // The code plus a newline is copied into line, and line is wiped on both the failure path and
    // the success path.
    std::string line = code + "\n";
    std::string_view rest = line;
    // write() may take fewer bytes than asked for, or be interrupted; the loop retries until every
    // byte is written.
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        wipe(line);
        throw platform::FileError("could not write the recovery code file", errno);
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    wipe(line);
    // The file is synced, then its directory, before kept_ is set. When either sync throws, kept_
    // stays false and the destructor unlinks the file.
    if (::fsync(fd_) != 0)
      throw platform::FileError("could not sync the recovery code file", errno);
    fs::path dir = path_.parent_path();
    platform::fsync_dir(dir.empty() ? fs::path(".") : dir);
    // From here on, the destructor closes the file but leaves it in place.
    kept_ = true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// The path check, the --code-out check and the terminal check all run before any key is touched. A
// refusal returns at once with status 2 (path) or 1.
void create(const KitArgs& a, CliContext& ctx) {
  if (!path_check(a.out, "--out", a.allow_other_path, ctx)) return;
  std::error_code ec;
  // symlink_status counts a dangling symlink as existing. When the status cannot be read, the type
  // is none and exists() is false, so the check passes here and only CodeFile's exclusive open can
  // still refuse.
  if (!a.code_out.empty() && fs::exists(fs::symlink_status(a.code_out, ec))) {
    ctx.err << "Error: --code-out file " << a.code_out << " already exists.\n";
    ctx.exit_code = 1;
    return;
  }
  if (a.code_out.empty() && !platform::is_terminal(STDOUT_FILENO)) {
    ctx.err << "Error: standard output is not a terminal, so the recovery code is not printed. "
               "Use --code-out FILE to write it to a new file.\n";
    ctx.exit_code = 1;
    return;
  }
  guarded(ctx, [&] {
    std::shared_ptr<sec::KeyProvider> provider;
    // A cloud kind takes its provider from the environment; otherwise, or when that gives null,
    // the keychain provider is made, and its entry name is printed later.
    if (sec::is_cloud_kind(sec::provider_kind(ctx.env)))
      provider = sec::key_provider_from_env(ctx.env);
    std::shared_ptr<sec::KeyringKeyProvider> keychain;
    if (!provider) {
      keychain = std::make_shared<sec::KeyringKeyProvider>(
          std::string(sec::KEYRING_SERVICE), std::nullopt, platform::default_keychain(), ctx.env);
      provider = keychain;
    }
    std::optional<CodeFile> code_file;
    // The code file is created before the kit, so a --code-out path that cannot be created stops
    // the command before any kit exists.
    if (!a.code_out.empty()) code_file.emplace(platform::expand_user(a.code_out, ctx.env));

    const fs::path out = platform::expand_user(a.out, ctx.env);
    // When this throws, code_file is destroyed on the way out and removes the empty file it had
    // created.
    std::string code = sec::create_recovery_kit(*provider, out, a.force, a.replace_acknowledged);
    if (keychain) ctx.out << "Keychain entry: ondrel / " << keychain->entry_name() << "\n";
    const std::string rule(60, '=');
    if (code_file) {
      // The code is written out or printed first and wiped straight after, so the copy in code
      // does not live to the end of the callback.
      code_file->write(code);
      wipe(code);
      ctx.out << "Recovery code written to " << a.code_out << "\n";
    } else {
      ctx.out << "\n"
              << rule << "\n"
              << "Recovery code (give this to the firm's IT team):\n"
              << code << "\n";
      wipe(code);
    }
    ctx.out << "\n"
            << "The firm's IT must store this code somewhere safe\n"
            << "(e.g., password manager or sealed envelope).\n"
            << "It is shown only once. Without it, client files\n"
            << "cannot be recovered if the encryption key is lost (this computer's keychain, or "
               "the server's cloud key).\n"
            << "\n"
            << "Kit file saved to: " << a.out << "\n"
            << rule << "\n";
    // The flush makes the code leave the stream's buffer before the command reports success.
    ctx.out.flush();
    ctx.exit_code = 0;
  });
}

void ack(const KitArgs& a, CliContext& ctx) {
  // ack uses the same path rule as create, with --kit named in the refusal message.
  if (!path_check(a.kit, "--kit", a.allow_other_path, ctx)) return;
  guarded(ctx, [&] {
    sec::mark_acknowledged(platform::expand_user(a.kit, ctx.env));
    ctx.out << "Recorded that IT stored the recovery code.\n";
    ctx.exit_code = 0;
  });
}

void restore(const KitArgs& a, CliContext& ctx) {
  guarded(ctx, [&] {
    std::string code;
    // This guard runs on every exit from the lambda, including a throw from restore_master_key, so
    // the typed code is always wiped. It is declared before code is filled.
    struct Wipe {
      std::string& s;
      ~Wipe() { wipe(s); }
    } wipe_code{code};
    // At a terminal the code is read with echo off. Otherwise one line is read from the pipe,
    // surrounding whitespace is trimmed, and the untrimmed copy is wiped.
    if (platform::is_terminal(STDIN_FILENO)) {
      code = platform::prompt_hidden("Recovery code: ");
    } else {
      std::string line = platform::read_line(STDIN_FILENO);
      code = platform::trim(line);
      wipe(line);
    }

    sec::RestoreOptions options;
    options.overwrite = a.overwrite;
    options.env = ctx.env;
    // The provider and matters root are set only for a cloud kind; for the keychain, restore uses
    // what RestoreOptions holds by default.
    if (sec::is_cloud_kind(sec::provider_kind(ctx.env))) {
      options.provider = sec::key_provider_from_env(ctx.env);
      options.matters_root = a.matters_root.empty()
                                 ? sec::default_root(ctx.env)
                                 : platform::expand_user(a.matters_root, ctx.env);
    }
    const fs::path kit = platform::expand_user(a.kit, ctx.env);
    sec::RestoreResult r = sec::restore_master_key(code, kit, std::move(options));
    // A cloud result means the key was written wrapped by the cloud key service; otherwise it went
    // to a keychain entry, possibly keeping the replaced one as a backup.
    if (r.cloud) {
      ctx.out << "Key restored, wrapped by the cloud key service.\n"
              << "path: " << r.cloud->path.string() << "\n";
      if (r.cloud->verified_matter)
        ctx.out << "verified_matter: " << *r.cloud->verified_matter << "\n";
      else
        ctx.out << "verified_matter: not verified against a matter (none present)\n";
    } else {
      ctx.out << "Key restored.\n"
              << "Keychain entry: ondrel / " << r.entry << "\n";
      if (r.backup_entry)
        ctx.out << "The replaced key was kept in keychain entry: ondrel / " << *r.backup_entry
                << "\n";
    }
    ctx.exit_code = 0;
  });
}

void add_recovery_kit(CLI::App& app, CliContext& ctx) {
  CLI::App* kit =
      app.add_subcommand("recovery-kit", "Manage IT-held recovery code for matter master key.");
  kit->require_subcommand(1);
  // Each callback captures the shared_ptr, which keeps the arguments alive after this function
  // returns; CLI11 writes into them while parsing.
  auto args = std::make_shared<KitArgs>();

  CLI::App* c = kit->add_subcommand("create", "Create a new recovery kit");
  // Leaving out --out is a parse error, which means usage and status 2, not a callback failure.
  c->add_option("--out", args->out, "Path to write the recovery kit JSON file")->required();
  c->add_flag("--force", args->force, "Overwrite existing kit file");
  c->add_flag("--replace-acknowledged", args->replace_acknowledged,
              "Replace even if IT has already acknowledged storing the code");
  c->add_option("--code-out", args->code_out,
                "Write recovery code to FILE (never printed). Refuses if FILE exists.");
  c->add_flag("--allow-other-path", args->allow_other_path,
              "Allow creating a kit at a path different from the one the server reads");
  c->callback([&ctx, args] { create(*args, ctx); });

  CLI::App* k = kit->add_subcommand("ack", "Mark recovery kit as acknowledged by IT");
  k->add_option("--kit", args->kit, "Path to recovery kit JSON file")->required();
  k->add_flag("--allow-other-path", args->allow_other_path,
              "Allow acknowledging a kit at a path different from the one the server reads");
  k->callback([&ctx, args] { ack(*args, ctx); });

  CLI::App* r = kit->add_subcommand("restore", "Restore master key from kit");
  r->add_option("--kit", args->kit, "Path to recovery kit JSON file")->required();
  r->add_option("--matters-root", args->matters_root,
                "Path to matters directory for verification (default: live matters dir)");
  r->add_flag("--overwrite", args->overwrite,
              "Replace an existing different key (keychain, or the cloud-wrapped key file; the "
              "old file is kept as a .bak copy)");
  r->callback([&ctx, args] { restore(*args, ctx); });
}

const Registration registered("recovery-kit", add_recovery_kit);

}  // namespace
}  // namespace ondrel::tools
