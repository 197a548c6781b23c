/*
 * Keeps each lawyer's pushed files as one blob per distinct content, plus a one-line JSON index of
 * entries and numbered change records. A process-wide registry gives each store folder a mutex and
 * a cached parsed Index, reloaded only when the index file's stat stamp changes. Each change takes
 * the same steps: lock, load, check quotas and inputs, write the blob, number the change, update
 * the Index, save it, and only then delete blobs that are no longer referenced. A CacheGuard drops
 * the cached Index if a step after the in-memory change throws. The change feed pages either the
 * live entries (full listing) or the kept log (incremental).
 */
#include "ondrel/desktop_sync/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "ondrel/learning_scope.h"
#include "ondrel/security/departed.h"
#include "ondrel/security/matter_io.h"
#include "ondrel/security/matter_store.h"
#include "ondrel/security/walls.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text.h"
#include "protocol/folder_rules.h"

namespace ondrel::desktop_sync {

namespace sec = ondrel::security;
using platform::Json;

// ---- Errors ----

std::string store_message(std::string_view reason) {
  // Built once on first call; a reason not in the table gets the generic text below.
  static const std::map<std::string_view, std::string_view> messages = {
      {"bad_email", "That is not a valid work email."},
      {"bad_root", "That folder name is not allowed."},
      {"bad_path", "That file path is not allowed."},
      {"skipped", "Hidden and temporary files are not uploaded."},
      {"unsupported_type", "That type of file is not uploaded."},
      {"too_large", "That file is too large to upload."},
      {"empty", "Empty files are not uploaded."},
      {"quota", "Your upload space on the firm server is full. Ask IT."},
      {"bad_mtime", "The file's date is not valid."},
      {"not_found", "That file is not on the firm server."},
      {"resync", "The file list needs to start again."},
      {"storage_unavailable", "Uploads need encryption to be turned on for this server. Ask IT."},
      {"departed", "This lawyer was removed from Maroven."},
  };
  auto it = messages.find(reason);
  return std::string(it == messages.end() ? "That did not work." : it->second);
}

// An explicit message replaces the table's text for the reason.
StoreError::StoreError(const std::string& reason, const std::optional<std::string>& message)
    : platform::Error(reason, message ? *message : store_message(reason)) {}

namespace {

// ---- The index in memory ----

constexpr std::string_view OP_UPSERT = "upsert";
// These two texts are the only op values written to log records, and the only ones the reader
// accepts.
constexpr std::string_view OP_DELETE = "delete";

// One stored file. seq is the number of the change that last stored it, mtime is the client's
// value as received, and uploaded_at is the store clock's reading at that put.
struct Entry {
  std::string root;
  std::string path;
  std::string sha256;
  int64_t size = 0;
  double mtime = 0;
  double uploaded_at = 0;
  int64_t seq = 0;
};

// A slot in insertion order. An erased slot keeps live false and an empty entry until compact()
// drops it; text caches the serialised member and is cleared whenever entry changes.
struct Item {
  std::string id;
  Entry entry;
  bool live = true;
  std::string text;  // the serialised member ("id": {...}); empty when stale
};

struct LogRecord {
  int64_t seq = 0;
  std::string id;
  bool is_delete = false;
};

// Entries are kept in the order they were first stored (a removed entry leaves a hole that a
// later compaction closes; one stored again goes to the end), with a hash index by item id, so
// a change costs no search and serialising costs one pass over cached member texts.
class Index {
 public:
  // The last number issued; number() increments it before recording, and the reader fills it from
  // the file's top-level "seq".
  int64_t seq = 0;

  const std::deque<LogRecord>& log() const { return log_; }
  // Used only while reading a file. The cached log text is marked stale so the first serialise
  // rebuilds it from the whole log.
  void add_loaded(LogRecord r) {
    log_.push_back(std::move(r));
    log_text_valid_ = false;
  }

  // Counts live entries only; holes left by erase are not included.
  size_t size() const { return live_; }
  int64_t total_bytes() const { return total_; }

  // The pointer goes into items_, so a later set (push_back) or an erase that compacts can leave
  // it dangling.
  const Entry* find(const std::string& id) const {
    auto it = pos_.find(id);
    return it == pos_.end() ? nullptr : &items_[it->second].entry;
  }

  // Sets an entry: in place when the id is present, else at the end.
  void set(const std::string& id, Entry e) {
    // An existing id keeps its slot, so the entry stays at the position where it was first stored.
    // Release must run before the entry is overwritten so refs_ and total_ drop the old hash and
    // size.
    auto it = pos_.find(id);
    if (it != pos_.end()) {
      Item& item = items_[it->second];
      release(item.entry);
      item.entry = std::move(e);
      item.text.clear();
      hold(item.entry);
      return;
    }
    // A new id's position is the slot it is about to occupy.
    pos_.emplace(id, items_.size());
    items_.push_back(Item{id, std::move(e), true, {}});
    hold(items_.back().entry);
    ++live_;
  }

  // Removes an entry; gives its content hash.
  std::optional<std::string> erase(const std::string& id) {
    // Absent ids give nullopt and change nothing.
    auto it = pos_.find(id);
    if (it == pos_.end()) return std::nullopt;
    Item& item = items_[it->second];
    pos_.erase(it);
    item.live = false;
    item.text.clear();
    // release reads the hash and size, so it must come before the hash is moved out.
    release(item.entry);
    --live_;
    std::string sha = std::move(item.entry.sha256);
    item.entry = Entry{};
    // Compaction runs only past 64 slots with fewer than half live. For example, 100 slots with 49
    // live are compacted to 49; 100 slots with 50 live are not.
    if (items_.size() > 64 && live_ < items_.size() / 2) compact();
    return sha;
  }

  // refs_ counts live entries per hash and drops a hash at zero, so this is true exactly while
  // some live entry has this content.
  bool referenced(const std::string& sha) const { return refs_.count(sha) != 0; }

  template <typename F>
  void for_each(F&& f) const {
    for (const Item& item : items_)
      if (item.live) f(item.id, item.entry);
  }

  // The log text is extended in place only when it is already valid; otherwise the next serialise
  // rebuilds all of it.
  void number(const std::string& id, bool is_delete) {
    ++seq;
    log_.push_back(LogRecord{seq, id, is_delete});
    if (log_text_valid_) append_log_text(log_.back());
  }

  std::string serialise() {
    // Trimming drops whole records from the front. It skips their text by moving log_head_ to the
    // next kept record's start rather than copying, and to the text's end when no record is left.
    while (log_.size() > static_cast<size_t>(MAX_LOG)) {
      log_.pop_front();
      if (log_text_valid_) {
        log_starts_.pop_front();
        log_head_ = log_starts_.empty() ? log_text_.size() : log_starts_.front();
      }
    }
    if (!log_text_valid_) rebuild_log_text();
    std::string out;
    // Sizes the buffer from the previous output plus an eighth plus 4096 bytes, so a growing index
    // rarely reallocates.
    out.reserve(last_size_ + last_size_ / 8 + 4096);
    platform::JsonLineWriter w(out);
    // Output shape: {"version": 1, "seq": N, "entries": {...}, "log": [...]}.
    w.begin_object().key("version").integer(1).key("seq").integer(seq);
    w.key("entries").begin_object();
    for (Item& item : items_) {
      if (!item.live) continue;
      // Only entries changed since the last save are re-serialised; the rest reuse their cached
      // member text.
      if (item.text.empty()) item.text = member_text(item.id, item.entry);
      w.raw_member(item.text);
    }
    // The records, already joined by ", ", go in as one piece.
    w.end_object().key("log").begin_array();
    // Text before log_head_ belongs to trimmed records and is left out.
    if (log_head_ < log_text_.size()) w.raw(std::string_view(log_text_).substr(log_head_));
    w.end_array().end_object();
    // The trailing newline keeps the file to exactly one line.
    out += '\n';
    last_size_ = out.size();
    // The dead prefix is cut only when it is over half the text and over 64 KiB, so the copy cost
    // is spread over many saves.
    if (log_head_ > log_text_.size() / 2 && log_head_ > 65536) compact_log_text();
    return out;
  }

 private:
  // Writes one `"id": {...}` member with all seven fields, the same ones the reader requires.
  static std::string member_text(const std::string& id, const Entry& e) {
    std::string t;
    platform::JsonLineWriter w(t);
    w.key(id).begin_object();
    w.key("root").string(e.root).key("path").string(e.path).key("sha256").string(e.sha256);
    w.key("size").integer(e.size).key("mtime").real(e.mtime);
    w.key("uploaded_at").real(e.uploaded_at).key("seq").integer(e.seq);
    w.end_object();
    return t;
  }

  // total_ is the sum of live sizes; put checks it against the byte quota.
  void hold(const Entry& e) {
    ++refs_[e.sha256];
    total_ += e.size;
  }
  void release(const Entry& e) {
    auto it = refs_.find(e.sha256);
    // Removing a hash at zero keeps referenced() exact.
    if (it != refs_.end() && --it->second == 0) refs_.erase(it);
    total_ -= e.size;
  }

  void append_log_text(const LogRecord& r) {
    // The separator is added whenever a kept record precedes this one. After every record was
    // trimmed, starts is empty, so the new record begins without a separator at the text's end,
    // where log_head_ already points.
    if (log_starts_.size() > 0) log_text_ += ", ";
    log_starts_.push_back(log_text_.size());
    // The first kept record sets where output begins.
    if (log_starts_.size() == 1) log_head_ = log_text_.size();
    platform::JsonLineWriter w(log_text_);
    w.begin_array().integer(r.seq).string(r.id).string(r.is_delete ? OP_DELETE : OP_UPSERT);
    w.end_array();
  }

  // Rebuilds the text from log_ as it now stands, which is already trimmed to MAX_LOG by
  // serialise's loop.
  void rebuild_log_text() {
    log_text_.clear();
    log_starts_.clear();
    log_head_ = 0;
    for (const LogRecord& r : log_) append_log_text(r);
    log_text_valid_ = true;
  }

  // Shifts every kept start by the removed length so the offsets stay valid.
  void compact_log_text() {
    log_text_.erase(0, log_head_);
    for (size_t& start : log_starts_) start -= log_head_;
    log_head_ = 0;
  }

  // Live items keep their relative order. Positions change, so pos_ is rebuilt from the new
  // indices.
  void compact() {
    std::vector<Item> kept;
    kept.reserve(live_);
    for (Item& item : items_)
      if (item.live) kept.push_back(std::move(item));
    items_ = std::move(kept);
    pos_.clear();
    for (size_t i = 0; i < items_.size(); ++i) pos_.emplace(items_[i].id, i);
  }

  // Slots in first-stored order, including dead ones until compaction.
  std::vector<Item> items_;
  // Maps each live id to its slot; erased ids are removed at once.
  std::unordered_map<std::string, size_t> pos_;
  // Maps each content hash to the number of live entries holding it.
  std::unordered_map<std::string, int64_t> refs_;
  size_t live_ = 0;
  int64_t total_ = 0;
  // Oldest record at the front; serialise trims it to MAX_LOG.
  std::deque<LogRecord> log_;
  // The log's records serialised and joined by ", ", from log_head_ on; log_starts_ holds
  // where each kept record begins.
  std::string log_text_;
  std::deque<size_t> log_starts_;
  size_t log_head_ = 0;
  // False until the first rebuild, and again after add_loaded.
  bool log_text_valid_ = false;
  // Size of the previous serialise output, used only for the reserve estimate.
  size_t last_size_ = 0;
};

// ---- Reading index.json ----

// Builds the Index straight from the parser's events, keeping the order of entries (a tree of
// nlohmann's ordered type would cost quadratic time on a large index). A value of the wrong
// shape marks the index as unusable; the parse still runs to the end, so broken JSON is reported
// as broken JSON.
class IndexReader : public nlohmann::json_sax<Json> {
 public:
  // Entries and log records are written into index as each one completes, so a rejected file
  // leaves a partly filled Index that parse_index then discards.
  explicit IndexReader(Index& index) : index_(index) {}

  // A file also has the wrong shape when any of the top-level "seq", "entries" or "log" is
  // missing.
  bool wrong_shape() const { return wrong_ || !seen_seq_ || !seen_entries_ || !seen_log_; }

  // Every scalar event goes through scalar() with a kind tag; null, booleans and binary are Other,
  // which no field accepts.
  bool null() override { return scalar(Kind::Other, 0, 0, nullptr); }
  bool boolean(bool) override { return scalar(Kind::Other, 0, 0, nullptr); }
  bool number_integer(number_integer_t v) override {
    return scalar(Kind::Int, v, static_cast<double>(v), nullptr);
  }
  bool number_unsigned(number_unsigned_t v) override {
    // An unsigned value above INT64_MAX is tagged Real, so every check that needs Int fails; for
    // example, 2^63 as "seq" marks the file wrong.
    if (v > static_cast<uint64_t>(INT64_MAX))
      return scalar(Kind::Real, 0, static_cast<double>(v), nullptr);
    return scalar(Kind::Int, static_cast<int64_t>(v), static_cast<double>(v), nullptr);
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Kind::Real, 0, v, nullptr);
  }
  bool string(string_t& v) override { return scalar(Kind::Str, 0, 0, &v); }
  bool binary(binary_t&) override { return scalar(Kind::Other, 0, 0, nullptr); }

  // Once wrong_ is set, events are ignored but true is returned, so the parser still reads to the
  // end and reports any syntax error.
  bool start_object(std::size_t) override {
    if (wrong_) return true;
    // The first object opened becomes the top frame.
    if (stack_.empty()) {
      stack_.push_back(Frame::Top);
      return true;
    }
    switch (stack_.back()) {
      case Frame::Skip: stack_.push_back(Frame::Skip); break;
      // Unknown top-level keys are skipped whole. "seq" or "log" holding an object has the wrong
      // shape.
      case Frame::Top:
        if (key_ == "entries") {
          seen_entries_ = true;
          stack_.push_back(Frame::Entries);
        } else if (key_ == "seq" || key_ == "log") {
          wrong_ = true;
        } else {
          stack_.push_back(Frame::Skip);
        }
        break;
      // Each member of "entries" is one entry; its key, still in key_, is the item id.
      case Frame::Entries:
        entry_id_ = key_;
        entry_ = Entry{};
        have_ = 0;
        stack_.push_back(Frame::Entry);
        break;
      // A known field holding an object has the wrong shape; an unknown field's object is skipped.
      case Frame::Entry:
        if (field_bit(key_)) wrong_ = true;
        else stack_.push_back(Frame::Skip);
        break;
      case Frame::Log:
      case Frame::Record: wrong_ = true; break;
    }
    return true;
  }

  // Skip frames are simply popped. An Entry frame must have all seven fields; the entry then goes
  // through set, so a repeated id keeps its first position and the last value.
  bool end_object() override {
    if (wrong_) return true;
    Frame f = stack_.back();
    stack_.pop_back();
    if (f == Frame::Entry) {
      if (have_ != ALL_FIELDS) {
        wrong_ = true;
        return true;
      }
      index_.set(entry_id_, std::move(entry_));
    }
    return true;
  }

  // A top-level array has the wrong shape, and so does an array as an entry or nested inside a
  // record; each array inside "log" is one record.
  bool start_array(std::size_t) override {
    if (wrong_) return true;
    if (stack_.empty()) {
      wrong_ = true;
      return true;
    }
    switch (stack_.back()) {
      case Frame::Skip: stack_.push_back(Frame::Skip); break;
      case Frame::Top:
        if (key_ == "log") {
          seen_log_ = true;
          stack_.push_back(Frame::Log);
        } else if (key_ == "seq" || key_ == "entries") {
          wrong_ = true;
        } else {
          stack_.push_back(Frame::Skip);
        }
        break;
      case Frame::Entry:
        if (field_bit(key_)) wrong_ = true;
        else stack_.push_back(Frame::Skip);
        break;
      case Frame::Log:
        record_fields_ = 0;
        stack_.push_back(Frame::Record);
        break;
      case Frame::Entries:
      case Frame::Record: wrong_ = true; break;
    }
    return true;
  }

  // A record must have exactly three scalars, for example [8, "<id>", "upsert"].
  bool end_array() override {
    if (wrong_) return true;
    Frame f = stack_.back();
    stack_.pop_back();
    if (f == Frame::Record) {
      if (record_fields_ != 3) {
        wrong_ = true;
        return true;
      }
      index_.add_loaded(std::move(record_));
      record_ = LogRecord{};
    }
    return true;
  }

  // Only the most recent key is kept; every value that needs a key is preceded by its own key
  // event.
  bool key(string_t& k) override {
    if (!wrong_) key_ = k;
    return true;
  }

  // Returning false aborts the parse, so sax_parse returns false and parse_index reports
  // invalid_json.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Frame { Top, Entries, Entry, Log, Record, Skip };
  enum class Kind { Int, Real, Str, Other };
  // 0x7f is 1+2+4+8+16+32+64, one bit per required entry field.
  static constexpr unsigned ALL_FIELDS = 0x7f;

  // Gives 0 for any key that is not an entry field; a 0 bit is ignored, which lets unknown keys
  // pass.
  static unsigned field_bit(const std::string& k) {
    if (k == "root") return 1;
    if (k == "path") return 2;
    if (k == "sha256") return 4;
    if (k == "size") return 8;
    if (k == "mtime") return 16;
    if (k == "uploaded_at") return 32;
    if (k == "seq") return 64;
    return 0;
  }

  // Positional rules for a record: an integer number, then a string id, then one of the two op
  // strings.
  bool scalar(Kind kind, int64_t i, double d, std::string* s) {
    if (wrong_) return true;
    if (stack_.empty()) {
      wrong_ = true;
      return true;
    }
    switch (stack_.back()) {
      case Frame::Skip: break;
      // Only an integer "seq" is accepted. Other top-level scalars are ignored unless they use one
      // of the three reserved keys.
      case Frame::Top:
        if (key_ == "seq" && kind == Kind::Int) {
          seen_seq_ = true;
          index_.seq = i;
        } else if (key_ == "seq" || key_ == "entries" || key_ == "log") {
          wrong_ = true;
        }
        break;
      case Frame::Entries:
      case Frame::Log: wrong_ = true; break;
      case Frame::Entry: entry_field(kind, i, d, s); break;
      case Frame::Record:
        if (record_fields_ == 0 && kind == Kind::Int) {
          record_.seq = i;
        } else if (record_fields_ == 1 && kind == Kind::Str) {
          record_.id = std::move(*s);
        } else if (record_fields_ == 2 && kind == Kind::Str && (*s == OP_UPSERT || *s == OP_DELETE)) {
          record_.is_delete = *s == OP_DELETE;
        } else {
          wrong_ = true;
        }
        // The count also advances on a wrong scalar, so a fourth scalar falls into the else
        // branch.
        ++record_fields_;
        break;
    }
    return true;
  }

  // Text fields need strings, and size and seq need integers. mtime and uploaded_at accept either
  // kind of number and take the double, so an integer mtime 12 is stored as 12.0.
  void entry_field(Kind kind, int64_t i, double d, std::string* s) {
    unsigned bit = field_bit(key_);
    bool ok = true;
    switch (bit) {
      case 0: return;  // a key of no meaning here
      case 1: ok = kind == Kind::Str; if (ok) entry_.root = std::move(*s); break;
      case 2: ok = kind == Kind::Str; if (ok) entry_.path = std::move(*s); break;
      case 4: ok = kind == Kind::Str; if (ok) entry_.sha256 = std::move(*s); break;
      case 8: ok = kind == Kind::Int; entry_.size = i; break;
      case 16: ok = kind == Kind::Int || kind == Kind::Real; entry_.mtime = d; break;
      case 32: ok = kind == Kind::Int || kind == Kind::Real; entry_.uploaded_at = d; break;
      case 64: ok = kind == Kind::Int; entry_.seq = i; break;
      default: break;
    }
    if (!ok) wrong_ = true;
    // The bit is set even for a repeated key; a later value of the same key overwrites the earlier
    // one.
    have_ |= bit;
  }

  Index& index_;
  // One frame for each open container, innermost last.
  std::vector<Frame> stack_;
  std::string key_;
  std::string entry_id_;
  Entry entry_;
  // Bitmask of the entry fields seen so far in the current entry.
  unsigned have_ = 0;
  LogRecord record_{};
  int record_fields_ = 0;
  bool wrong_ = false;
  bool seen_seq_ = false;
  bool seen_entries_ = false;
  bool seen_log_ = false;
};

// Any failure throws, so a caller never receives a partly built Index.
std::unique_ptr<Index> parse_index(std::string_view text) {
  auto index = std::make_unique<Index>();
  IndexReader reader(*index);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    // Exceptions from the parser are folded into the same invalid_json error.
    ok = false;  // the parser's own message quotes the input; it is never passed on
  }
  if (!ok) throw sec::MatterIoError("invalid_json", "The file does not hold valid JSON.");
  // The file is valid JSON but does not match the index layout.
  if (reader.wrong_shape()) throw StoreError("storage_unavailable");
  return index;
}

// ---- The per-folder registry ----

struct Stamp {
  // A file's identity, size and times; a change in any of them makes load reread the index.
  bool exists = false;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const fs::path& path) {
  struct stat st {};
  Stamp s;
  // On stat failure all fields stay zero, so every missing file's stamp equals Stamp{}.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are combined into one nanosecond count.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

// One lawyer's folder: its mutex and the index as last read or written.
struct Folder {
  std::mutex mu;
  std::unique_ptr<Index> index;  // null when it must be read again
  Stamp stamp;
};

// Folders are never removed. Each is held by unique_ptr, so the reference returned stays valid
// after the guard is released and while the map rehashes.
Folder& folder_for(const fs::path& dir) {
  static std::mutex guard;
  static std::unordered_map<std::string, std::unique_ptr<Folder>> folders;
  std::lock_guard lock(guard);
  // operator[] inserts a null pointer for a new directory, which is then filled.
  std::unique_ptr<Folder>& f = folders[dir.string()];
  if (!f) f = std::make_unique<Folder>();
  return *f;
}

// Forgets the cached index unless the change it guards completed.
class CacheGuard {
 public:
  // Used after the checks and before the Index is changed. If anything throws before done(), the
  // index is reset to null and the next load rereads the file.
  explicit CacheGuard(Folder& f) : f_(f) {}
  ~CacheGuard() {
    if (!done_) f_.index.reset();
  }
  CacheGuard(const CacheGuard&) = delete;
  CacheGuard& operator=(const CacheGuard&) = delete;
  void done() { done_ = true; }

 private:
  Folder& f_;
  bool done_ = false;
};

// Accepts lowercase hex only, of exactly n characters: 32 for item ids, 64 for content hashes.
bool is_hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

double system_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- Input checks ----

std::string check_root(std::string_view root) {
  if (!protocol::valid_root(root)) throw StoreError("bad_root");
  return std::string(root);
}

// Gives the normalised path; ids and entries are built from this form, not from the raw input.
std::string check_path(std::string_view path) {
  std::optional<std::string> norm = protocol::normalize_relative_path(path);
  if (!norm) throw StoreError("bad_path");
  return *norm;
}

// Booleans are not number types in the JSON library, so true is refused here.
double check_mtime(const Json& mtime) {
  double value;
  if (mtime.is_number_integer() || mtime.is_number_unsigned() || mtime.is_number_float())
    value = mtime.get<double>();
  else
    throw StoreError("bad_mtime");  // booleans, texts and the rest
  // NaN, infinities and negative values are refused, including values that arrived as floats.
  if (!std::isfinite(value) || value < 0) throw StoreError("bad_mtime");
  return value;
}

}  // namespace

// ---- The store ----

struct DesktopStore::Where {
  sec::Lawyer lawyer;
  fs::path dir;
  fs::path index;
  fs::path blobs;
  Folder* folder;
};

DesktopStore::DesktopStore(std::optional<fs::path> matters_root, StoreClock clock,
                           platform::Environ env)
    : clock_(std::move(clock)), env_(std::move(env)) {
  matters_root_ = matters_root ? *matters_root : sec::default_root(env_);
  // A null clock falls back to the system clock.
  if (!clock_) clock_ = system_seconds;
}

// Hashes root, a newline and the path, then keeps the first 32 hex characters (128 bits).
std::string DesktopStore::item_id(std::string_view root, std::string_view normalized_path) {
  std::string text(root);
  text += '\n';
  text += normalized_path;
  return platform::sha256_hex(text).substr(0, 32);
}

// The email is trimmed before parsing; an address that does not parse becomes bad_email.
DesktopStore::Where DesktopStore::where(std::string_view email) const {
  Where w;
  try {
    w.lawyer = sec::lawyer(platform::trim(email));
  } catch (const sec::LawyerAddressError&) {
    throw StoreError("bad_email");
  }
  w.dir = matters_root_ / sec::LAWYERS_DIR / ondrel::bucket_name(w.lawyer) / STORE_DIR;
  w.index = w.dir / INDEX_FILE;
  w.blobs = w.dir / BLOBS_DIR;
  w.folder = &folder_for(w.dir);
  return w;
}

fs::path DesktopStore::store_dir(std::string_view email) const { return where(email).dir; }

namespace {

sec::IoOptions io_of(const platform::Environ& env) {
  return sec::IoOptions{std::nullopt, std::nullopt, env};
}

// The folder's index, read again only when the file changed since it was last read or written.
// Call with the folder's mutex held.
Index& load(Folder& f, const fs::path& index_path, const platform::Environ& env) {
  Stamp now = stamp_of(index_path);
  if (f.index && f.stamp == now) return *f.index;
  // Reset first, so a throw from the read or parse below leaves no cached Index and the next call
  // tries again.
  f.index.reset();
  std::unique_ptr<Index> index;
  try {
    index = parse_index(sec::read_bytes(index_path, io_of(env)));
  } catch (const sec::FileNotFound&) {
    // A missing file is an empty store. Its Stamp{} equals the stamp of a missing file, so the
    // empty Index is reused until the file appears.
    index = std::make_unique<Index>();
    now = Stamp{};
  }
  f.index = std::move(index);
  f.stamp = now;
  return *f.index;
}

void save(Folder& f, Index& index, const fs::path& index_path, const platform::Environ& env) {
  // serialise also trims the log and caches member texts, so this updates the Index even if the
  // write then fails.
  std::string text = index.serialise();
  try {
    sec::write_bytes(index_path, text, io_of(env));
  } catch (const sec::MatterStoreError&) {
    throw StoreError("storage_unavailable");
  }
  // Recording the new stamp after the write stops the store's own save from triggering a reload.
  f.stamp = stamp_of(index_path);
}

// Hashes that are not 64 hex digits are never turned into file names. Hashes still referenced and
// repeats are skipped, and removal failures are swallowed.
void drop_blobs(const Index& index, const fs::path& blobs, const std::vector<std::string>& hashes) {
  std::unordered_set<std::string> seen;
  for (const std::string& sha : hashes) {
    if (!is_hex(sha, 64) || index.referenced(sha) || !seen.insert(sha).second) continue;
    try {
      platform::remove_file(blobs / sha);
    } catch (const std::exception&) {
      // A blob that cannot be removed stays as an unreferenced file; nothing refers to it.
    }
  }
}

}  // namespace

PutResult DesktopStore::put(std::string_view email, std::string_view root, std::string_view path,
                            std::string_view data, const Json& mtime) {
  // The departed check comes before the address is even parsed, so a departed lawyer gets
  // "departed" rather than any other refusal.
  if (sec::is_departed(platform::trim(email), env_)) throw StoreError("departed");
  Where w = where(email);
  std::string label = check_root(root);
  std::string rel = check_path(path);
  if (auto refusal = protocol::upload_refusal(rel, protocol::allowed_extensions()))
    throw StoreError(*refusal);
  double when = check_mtime(mtime);
  if (data.empty()) throw StoreError("empty");
  if (static_cast<int64_t>(data.size()) > protocol::MAX_FILE_BYTES) throw StoreError("too_large");
  const std::string id = item_id(label, rel);
  const std::string sha = platform::sha256_hex(data);
  const auto size = static_cast<int64_t>(data.size());

  Folder& f = *w.folder;
  std::lock_guard lock(f.mu);
  Index& index = load(f, w.index, env_);
  const Entry* old = index.find(id);
  // Same content and the exact same mtime: nothing is numbered or written, and changed is false.
  if (old && old->sha256 == sha && old->mtime == when) return {id, false};
  // The file-count quota applies only to new ids. The byte quota replaces the old size; for
  // example, with total 90, old 10, new 25 and a limit of 100, 90 - 10 + 25 = 105 is refused.
  if (!old && static_cast<int64_t>(index.size()) >= protocol::MAX_FILES_PER_LAWYER)
    throw StoreError("quota");
  if (index.total_bytes() - (old ? old->size : 0) + size > protocol::MAX_TOTAL_BYTES)
    throw StoreError("quota");
  // The old hash is copied now because set below may invalidate old.
  const std::optional<std::string> old_sha = old ? std::optional(old->sha256) : std::nullopt;

  CacheGuard guard(f);  // from here on the index in memory may run ahead of the file
  const fs::path blob = w.blobs / sha;
  // Blobs are named by content, so an existing blob is reused and not written again.
  if (!stamp_of(blob).exists) {
    try {
      sec::write_bytes(blob, data, io_of(env_));
    } catch (const sec::MatterStoreError&) {
      throw StoreError("storage_unavailable");
    }
  }
  // Numbering first gives the entry the new number: with seq 7, the record is (8, id, upsert) and
  // the entry's seq is 8.
  index.number(id, false);
  index.set(id, Entry{label, rel, sha, size, when, clock_(), index.seq});
  save(f, index, w.index, env_);
  // Marked done only after the save succeeded, so a failed save rereads the file next time.
  guard.done();
  // The old blob is deleted only after the index no longer names it, and drop_blobs still keeps it
  // if another entry shares that content.
  if (old_sha && *old_sha != sha) drop_blobs(index, w.blobs, {*old_sha});
  return {id, true};
}

bool DesktopStore::remove(std::string_view email, std::string_view root, std::string_view path) {
  Where w = where(email);
  std::string label = check_root(root);
  std::string rel = check_path(path);
  const std::string id = item_id(label, rel);

  Folder& f = *w.folder;
  std::lock_guard lock(f.mu);
  Index& index = load(f, w.index, env_);
  // An unknown path returns false without a departed check or a write.
  if (!index.find(id)) return false;
  // The adapter refuses a write into a departed lawyer's bucket; the store asks too, so the
  // refusal holds on any matters root and before the index in memory changes.
  sec::check(w.lawyer, env_);
  CacheGuard guard(f);
  // The delete record is numbered before the entry is erased, matching put's order.
  index.number(id, true);
  std::optional<std::string> sha = index.erase(id);
  save(f, index, w.index, env_);
  guard.done();
  // find succeeded under the same lock, so erase returned a hash.
  drop_blobs(index, w.blobs, {*sha});
  return true;
}

int64_t DesktopStore::forget_root(std::string_view email, std::string_view root) {
  Where w = where(email);
  std::string label = check_root(root);

  Folder& f = *w.folder;
  std::lock_guard lock(f.mu);
  Index& index = load(f, w.index, env_);
  std::vector<std::pair<int64_t, std::string>> ids;
  // Matching entries are collected first because erasing while for_each walks items_ could compact
  // it.
  index.for_each([&](const std::string& id, const Entry& e) {
    if (e.root == label) ids.emplace_back(e.seq, id);
  });
  // A label with no entries returns 0 without a departed check or a write.
  if (ids.empty()) return 0;
  sec::check(w.lawyer, env_);
  CacheGuard guard(f);
  // Sorting by seq numbers the deletes in the order the entries were last stored; equal seqs keep
  // their index order.
  std::stable_sort(ids.begin(), ids.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> released;
  released.reserve(ids.size());
  for (const auto& [seq, id] : ids) {
    index.number(id, true);
    // ids holds copies, so a compaction inside erase does not disturb this loop.
    if (auto sha = index.erase(id)) released.push_back(std::move(*sha));
  }
  save(f, index, w.index, env_);
  guard.done();
  // Blobs go only after the save, and only those no remaining entry references.
  drop_blobs(index, w.blobs, released);
  return static_cast<int64_t>(ids.size());
}

StoredFile DesktopStore::get(std::string_view email, std::string_view item_id) {
  Where w = where(email);
  // A malformed id is not_found before any lookup or file access.
  if (!is_hex(item_id, 32)) throw StoreError("not_found");
  Folder& f = *w.folder;
  std::lock_guard lock(f.mu);
  Index& index = load(f, w.index, env_);
  const Entry* e = index.find(std::string(item_id));
  // The stored hash is checked before it is used as a blob file name.
  if (!e || !is_hex(e->sha256, 64)) throw StoreError("not_found");
  StoredFile out;
  out.info = FileInfo{e->root, e->path, e->mtime, e->size, e->sha256, e->uploaded_at};
  try {
    // The blob is read while the lock is held, so a concurrent remove cannot delete it in between.
    out.data = sec::read_bytes(w.blobs / e->sha256, io_of(env_));
  } catch (const sec::FileNotFound&) {
    throw StoreError("not_found");
  }
  return out;
}

Manifest DesktopStore::manifest(std::string_view email, const std::optional<std::string>& root) {
  Where w = where(email);
  // Called only for its throw; the normalised value is not used.
  if (root) check_root(*root);
  struct Row {
    std::string root, path;
    ManifestEntry entry;
  };
  std::vector<Row> rows;
  {
    Folder& f = *w.folder;
    std::lock_guard lock(f.mu);
    Index& index = load(f, w.index, env_);
    rows.reserve(index.size());
    index.for_each([&](const std::string&, const Entry& e) {
      if (!root || e.root == *root) rows.push_back(Row{e.root, e.path, {e.sha256, e.size, e.mtime}});
    });
  }
  Manifest out;
  std::unordered_map<std::string, size_t> at;
  // A requested root comes first, even if it has no files.
  if (root) {
    out.emplace_back(*root, RootFiles{});
    at.emplace(*root, 0);
  }
  for (Row& r : rows) {
    // Roots appear in the order of their first entry in index order.
    auto [it, fresh] = at.emplace(r.root, out.size());
    if (fresh) out.emplace_back(r.root, RootFiles{});
    out[it->second].second.emplace_back(std::move(r.path), std::move(r.entry));
  }
  return out;
}

std::string manifest_json(const Manifest& manifest) {
  std::string out;
  platform::JsonLineWriter w(out);
  w.begin_object();
  for (const auto& [root, files] : manifest) {
    w.key(root).begin_object();
    for (const auto& [path, e] : files) {
      w.key(path).begin_object().key("sha256").string(e.sha256).key("size").integer(e.size);
      w.key("mtime").real(e.mtime).end_object();
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

int64_t DesktopStore::head(std::string_view email) {
  Where w = where(email);
  Folder& f = *w.folder;
  std::lock_guard lock(f.mu);
  return load(f, w.index, env_).seq;
}

ChangesPage DesktopStore::changes(std::string_view email, const Json& since, int64_t limit,
                                  int64_t after, std::optional<int64_t> listing_head) {
  Where w = where(email);
  // A limit of 0 or below becomes 1.
  limit = std::max<int64_t>(limit, 1);
  const bool full = since.is_null();
  std::optional<int64_t> from;
  if (!full) {
    // A boolean, a real, a text or a number beyond any head asks for a fresh start.
    if (!since.is_number_integer()) throw StoreError("resync");
    // A whole number above INT64_MAX cannot be a head, so it asks for a fresh start.
    if (since.is_number_unsigned() && since.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      throw StoreError("resync");
    from = since.get<int64_t>();
  }

  int64_t head = 0;
  std::vector<std::pair<int64_t, std::string>> picked;  // (seq, id), then sorted by seq
  std::vector<bool> deleted;
  {
    Folder& f = *w.folder;
    std::lock_guard lock(f.mu);
    Index& index = load(f, w.index, env_);
    head = index.seq;
    if (full) {
      index.for_each([&](const std::string& id, const Entry& e) {
        // A full listing takes live entries with seq above after, so each page resumes where the
        // last ended.
        if (e.seq > after) picked.emplace_back(e.seq, id);
      });
    } else {
      if (*from < 0 || *from > head) throw StoreError("resync");
      const std::deque<LogRecord>& log = index.log();
      // Records after from must all still be kept. With records 101..20100 kept, from 100 works
      // but 99 is refused. With an empty log, only from == head works.
      if (!log.empty() ? *from < log.front().seq - 1 : *from != head) throw StoreError("resync");
      // Collapses records to one per id, with the latest op and number. For example, from 4 with
      // (5,a,upsert), (6,b,upsert), (7,a,delete) gives b at 6 upsert and a at 7 delete.
      std::unordered_map<std::string, size_t> latest;
      for (auto it = log.begin(); it != log.end(); ++it) {
        if (it->seq <= *from) continue;
        auto [slot, fresh] = latest.emplace(it->id, picked.size());
        if (fresh) {
          picked.emplace_back(it->seq, it->id);
          deleted.push_back(it->is_delete);
        } else {
          picked[slot->second].first = it->seq;
          deleted[slot->second] = it->is_delete;
        }
      }
    }
  }

  std::vector<size_t> order(picked.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions rather than pairs, so picked and deleted stay aligned by index.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return picked[a].first < picked[b].first; });
  const size_t n = std::min(order.size(), static_cast<size_t>(limit));
  ChangesPage page;
  page.items.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    size_t i = order[k];
    // A full listing reports every item as an upsert.
    bool del = !full && deleted[i];
    page.items.push_back(Change{std::move(picked[i].second), std::string(del ? OP_DELETE : OP_UPSERT)});
  }
  if (full) {
    // The listing's cursor is the head read at its first page: a removal made while the
    // consumer pages has a number above it, so the incremental feed reports it.
    const int64_t first_head = listing_head ? std::clamp<int64_t>(*listing_head, 0, head) : head;
    page.listing_head = first_head;
    // A page is complete when everything picked fits; otherwise the cursor is the last number on
    // the page, for use as the next after.
    page.complete = order.size() <= n;
    page.cursor = page.complete ? first_head : picked[order[n - 1]].first;
  } else {
    page.complete = true;
    // With nothing returned, the cursor stays at since; otherwise it is the highest number on the
    // page.
    page.cursor = n == 0 ? *from : picked[order[n - 1]].first;
  }
  return page;
}

// Runs the same parse and save serialisation that load and save use, without touching any file.
std::string reserialise_index(std::string_view text) { return parse_index(text)->serialise(); }

}  // namespace ondrel::desktop_sync
