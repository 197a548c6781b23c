// `ondrel audit verify` and `ondrel audit tail`: check the audit log's hash chain and show its
// newest entries. Exit status: 0 intact (tail: always 0 once it ran), 1 problems found or a day
// file missing for verify, 2 no audit folder configured or a malformed date.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ondrel/security/audit_log.h"
#include "platform/json.h"
#include "tools/cli.h"

namespace ondrel::tools {
namespace {

namespace fs = std::filesystem;
namespace sec = ondrel::security;

struct AuditArgs {
  std::string dir;
  std::string date;
  int count = 20;
};

// The folder to read, or nothing after telling the user (status 2).
std::optional<fs::path> folder(const AuditArgs& a, CliContext& ctx) {
  std::optional<fs::path> dir =
      a.dir.empty() ? sec::audit_dir(std::nullopt, ctx.env) : std::optional<fs::path>(a.dir);
  if (!dir) {
    ctx.err << "No audit directory configured. Set ONDREL_AUDIT_DIR environment variable.\n";
    ctx.exit_code = 2;
  }
  return dir;
}

// The day file name for --date (default today in UTC), or nothing after telling the user. The
// date becomes part of a path, so only a real YYYY-MM-DD date passes.
std::optional<std::string> day_file(const AuditArgs& a, CliContext& ctx) {
  if (a.date.empty()) return sec::day_file_name(sec::Clock::now());
  if (!sec::is_valid_date(a.date)) {
    ctx.err << "Invalid --date: expected a date as YYYY-MM-DD.\n";
    ctx.exit_code = 2;
    return std::nullopt;
  }
  return "tool-calls-" + a.date + ".jsonl";
}

// A value as the listing shows it: text as it is, null as "None".
std::string shown(const platform::Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "None";
  if (it->is_string()) return it->get<std::string>();
  return sec::canonical_json(*it);
}

void verify(const AuditArgs& a, CliContext& ctx) {
  std::optional<fs::path> dir = folder(a, ctx);
  if (!dir) return;
  if (!a.date.empty()) {
    std::optional<std::string> name = day_file(a, ctx);
    if (!name) return;
    const fs::path path = *dir / *name;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      ctx.err << "File not found: " << path.string() << "\n";
      ctx.exit_code = 1;
      return;
    }
    std::vector<std::string> problems =
        sec::verify_chain(path, sec::expected_start(*dir, *name, ctx.env), ctx.env);
    if (!problems.empty()) {
      for (const std::string& p : problems) ctx.err << *name << ": " << p << "\n";
      ctx.exit_code = 1;
      return;
    }
    ctx.out << "OK: " << sec::read_entries(path, ctx.env).size() << " entries, chain intact\n";
    ctx.exit_code = 0;
    return;
  }
  sec::DirReport report = sec::verify_dir_report(*dir, ctx.env);
  if (!report.problems.empty()) {
    for (const std::string& p : report.problems) ctx.err << p << "\n";
    ctx.exit_code = 1;
    return;
  }
  if (report.files.empty()) {
    ctx.out << "Audit log intact: 0 files, 0 entries.\n";
  } else {
    auto date = [](const std::string& f) { return f.substr(11, f.size() - 11 - 6); };
    ctx.out << "Audit log intact: " << report.files.size() << " files from "
            << date(report.files.front()) << " to " << date(report.files.back()) << ", "
            << report.entries << " entries.\n";
  }
  ctx.exit_code = 0;
}

void tail(const AuditArgs& a, CliContext& ctx) {
  std::optional<fs::path> dir = folder(a, ctx);
  if (!dir) return;
  std::optional<std::string> name = day_file(a, ctx);
  if (!name) return;
  const fs::path path = *dir / *name;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    ctx.err << "File not found: " << path.string() << "\n";
    ctx.exit_code = 0;
    return;
  }
  std::vector<platform::Json> entries = sec::read_entries(path, ctx.env);
  // A count below 1 shows nothing.
  size_t n = a.count < 1 ? 0 : static_cast<size_t>(a.count);
  size_t from = entries.size() > n ? entries.size() - n : 0;
  for (size_t i = from; i < entries.size(); ++i) {
    const platform::Json& e = entries[i];
    std::string flags;
    auto f = e.find("flags");
    if (f != e.end() && f->is_array()) {
      for (const platform::Json& flag : *f) {
        if (!flags.empty()) flags += ",";
        flags += flag.is_string() ? flag.get<std::string>() : sec::canonical_json(flag);
      }
    }
    ctx.out << shown(e, "ts") << " " << shown(e, "outcome") << " " << shown(e, "tool")
            << " user=" << shown(e, "user_email") << " matter=" << shown(e, "matter_id")
            << " flags=" << flags << "\n";
  }
  ctx.exit_code = 0;
}

void add_audit(CLI::App& app, CliContext& ctx) {
  CLI::App* audit = app.add_subcommand("audit", "Audit log utilities");
  audit->require_subcommand(1);
  auto args = std::make_shared<AuditArgs>();

  CLI::App* v = audit->add_subcommand("verify", "Verify the hash chain of the audit log");
  v->add_option("--dir", args->dir, "Audit folder (default: ONDREL_AUDIT_DIR)");
  v->add_option("--date", args->date, "Only this day's file, YYYY-MM-DD");
  v->callback([&ctx, args] { verify(*args, ctx); });

  CLI::App* t = audit->add_subcommand("tail", "Show the newest entries of one day");
  t->add_option("--dir", args->dir, "Audit folder (default: ONDREL_AUDIT_DIR)");
  t->add_option("--date", args->date, "Day to show, YYYY-MM-DD (default: today in UTC)");
  t->add_option("-n", args->count, "How many of the newest entries to show (default 20)");
  t->callback([&ctx, args] { tail(*args, ctx); });
}

const Registration registered("audit", add_audit);

}  // namespace
}  // namespace ondrel::tools
