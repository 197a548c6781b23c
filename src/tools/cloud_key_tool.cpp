// `ondrel cloud-key status|migrate|rewrap`: the master key wrapped by a cloud key service.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ondrel/security/cloud_key.h"
#include "ondrel/security/matter_io.h"
#include "platform/files.h"
#include "tools/cli.h"

namespace ondrel::tools {
namespace {

namespace sec = ondrel::security;

// cloud_provider prints this when no cloud provider kind is set, and uses it as the message of the
// KeyProviderError it throws.
const char* const NEED_CLOUD =
    "Set ONDREL_KEY_PROVIDER to azure-kv or aws-kms (and its settings) first.";

// Absent values print as "None", matching the other fields of the status output.
std::string show(const std::optional<std::string>& v) { return v ? *v : "None"; }

// Runs one subcommand, turning failures into the messages IT reads and exit status 1.
template <typename F>
void guarded(CliContext& ctx, F&& body) {
  // Every failure is caught here and turned into status 1. Reason-coded errors show their own
  // message; anything else shows only a fixed line. None of these exceptions reaches run()'s
  // handlers, so run() returns the exit_code this sets.
  try {
    body();
  } catch (const sec::KeyProviderError& e) {
    ctx.err << "Error: " << e.message() << "\n";
    ctx.exit_code = 1;
  } catch (const sec::DecryptionError& e) {
    ctx.err << "Error: " << e.message() << "\n";
    ctx.exit_code = 1;
  } catch (const platform::Error& e) {
    ctx.err << "Unexpected error: " << e.message() << "\n";
    ctx.exit_code = 1;
  } catch (const platform::FileError& e) {
    ctx.err << "Unexpected error: " << e.what() << "\n";
    ctx.exit_code = 1;
  } catch (const std::exception&) {
    // Other exceptions may quote a path or a library's text: only that it failed is shown.
    ctx.err << "Unexpected error: the command failed.\n";
    ctx.exit_code = 1;
  }
}

// Returns null after printing NEED_CLOUD and setting status 1 when the provider kind is not a
// cloud one. Callers must check for null before using the result.
std::unique_ptr<sec::KmsKeyProvider> cloud_provider(CliContext& ctx) {
  if (!sec::is_cloud_kind(sec::provider_kind(ctx.env))) {
    ctx.err << NEED_CLOUD << "\n";
    ctx.exit_code = 1;
    return nullptr;
  }
  // The factory returns the general provider type, and the subcommands need the KMS one; when the
  // cast fails, p still owns the object and frees it as the exception leaves.
  std::unique_ptr<sec::CloudKeyProvider> p = sec::make_kms_key_provider(ctx.env);
  auto* kms = dynamic_cast<sec::KmsKeyProvider*>(p.get());
  if (!kms) throw sec::KeyProviderError("unknown_provider", NEED_CLOUD);
  // Ownership moves by releasing p first, so one unique_ptr owns the object at any moment and it
  // is deleted exactly once.
  p.release();
  return std::unique_ptr<sec::KmsKeyProvider>(kms);
}

void add_cloud_key(CLI::App& app, CliContext& ctx) {
  CLI::App* cmd = app.add_subcommand("cloud-key", "Manage cloud KMS wrapped master key.");
  // A bare `ondrel cloud-key` with no action is a parse error, which means usage and status 2.
  cmd->require_subcommand(1);

  CLI::App* status = cmd->add_subcommand("status", "Show current key provider status");
  status->callback([&ctx] {
    guarded(ctx, [&] {
      sec::CloudKeyStatus s = sec::status(ctx.env);
      ctx.out << "provider: " << s.provider << "\n";
      if (s.path) ctx.out << "path: " << s.path->string() << "\n";
      // exists is optional: when it is absent, no exists line is printed at all, and key_id and
      // created appear only when the key file exists.
      if (s.exists) {
        ctx.out << "exists: " << (*s.exists ? "True" : "False") << "\n";
        if (*s.exists) {
          ctx.out << "key_id: " << show(s.key_id) << "\n";
          ctx.out << "created: " << show(s.created) << "\n";
        }
      }
      ctx.exit_code = 0;
    });
  });

  CLI::App* migrate = cmd->add_subcommand("migrate", "Migrate keychain key to cloud KMS");
  // This is held by a shared_ptr because CLI11 writes the parsed value through the reference while
  // parsing, after this function has returned. The callback reads it through its own copy of the
  // pointer.
  auto matters_root = std::make_shared<std::string>();
  migrate->add_option("--matters-root", *matters_root, "Path to matters directory for verification");
  migrate->callback([&ctx, matters_root] {
    guarded(ctx, [&] {
      std::unique_ptr<sec::KmsKeyProvider> provider = cloud_provider(ctx);
      // cloud_provider has already printed the reason and set status 1, so the callback just
      // stops.
      if (!provider) return;
      // An empty --matters-root means the option was not given, and the default root for this
      // environment is used.
      std::filesystem::path root = matters_root->empty()
                                       ? sec::default_root(ctx.env)
                                       : platform::expand_user(*matters_root, ctx.env);
      sec::KeyStoreResult r = sec::migrate_from_keychain(*provider, nullptr, root);
      ctx.out << "status: " << r.status << "\n";
      ctx.out << "path: " << r.path.string() << "\n";
      // When no matter was verified, only a note is printed and the status is still 0.
      if (r.verified_matter) {
        ctx.out << "verified_matter: " << *r.verified_matter << "\n";
      } else {
        ctx.out << "No encrypted matter was found under " << root.string()
                << ", so nothing could be checked against the key.\n";
      }
      ctx.out << "The keychain copy was left in place; remove it once the server is confirmed "
                 "working.\n";
      ctx.exit_code = 0;
    });
  });

  CLI::App* rewrap = cmd->add_subcommand("rewrap", "Rewrap key with new KMS key version");
  rewrap->callback([&ctx] {
    guarded(ctx, [&] {
      std::unique_ptr<sec::KmsKeyProvider> provider = cloud_provider(ctx);
      if (!provider) return;
      // When rewrap throws, guarded reports it, and nothing from r is printed.
      sec::RewrapResult r = sec::rewrap(*provider);
      ctx.out << "old_key_id: " << r.old_key_id << "\n";
      ctx.out << "new_key_id: " << r.new_key_id << "\n";
      ctx.out << "backup: " << (r.backup ? r.backup->string() : std::string("None")) << "\n";
      ctx.exit_code = 0;
    });
  });
}

const Registration registered("cloud-key", add_cloud_key);

}  // namespace
}  // namespace ondrel::tools
