/*
 * Runs one sync pass over every chosen folder against the firm server. run_once fetches the
 * manifest, asks the server to forget roots no longer chosen, scans and plans each folder, and
 * saves the new hash cache. It then sends the uploads and deletes, reporting progress and pausing
 * after each batch. Every server call goes through call, which retries busy replies and turns
 * account-level reasons into an EndRun. That EndRun ends the run with a state and a sentence. The
 * result, works and cache members are reset at the start of each run_once.
 */
#include "maroven/sync_engine.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "maroven/server_error.h"
#include "platform/text.h"

namespace maroven {
namespace {

// Ends the run early with a state; caught in run_once.
struct EndRun {
  // EndRun does not derive from std::exception, so handlers for std::exception or ServerError let
  // it pass through to run_once.
  std::string state;
  std::string message;
};

std::string folder_sentence(const std::string& label, const char* tail) {
  return "The folder \"" + label + "\"" + tail;
}

// Reads exactly `size` bytes of a file that must still be the regular file that was scanned;
// std::nullopt when it is gone, is a link now, or changed size.
std::optional<std::string> read_scanned(const LocalFile& f) {
  // O_NOFOLLOW makes open fail when the final component is now a symbolic link; O_CLOEXEC keeps
  // the descriptor out of child processes.
  int fd = ::open(f.abs_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != f.size) return std::nullopt;
  // One byte more than expected is requested, to catch a file that grew after fstat: with size 10
  // and 12 bytes on disk, 11 bytes arrive and the count no longer matches.
  std::string data(static_cast<size_t>(f.size) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != static_cast<size_t>(f.size)) return std::nullopt;
  data.resize(got);
  return data;
}

}  // namespace

SleepFn interruptible_sleep(StopFn should_stop) {
  // Sleeps in slices of at most 20 ms and checks should_stop between them, so a 5-second wait
  // makes about 250 checks. A stop request ends the wait within one slice. The sleep just returns;
  // pause is what turns a stop into the end of the run.
  return [should_stop = std::move(should_stop)](double seconds) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(seconds));
    while (clock::now() < deadline) {
      if (should_stop && should_stop()) return;
      auto left = deadline - clock::now();
      std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::milliseconds(20)));
    }
  };
}

// Missing callbacks get defaults: never stop, an interruptible sleep, and a progress sink that
// does nothing. batch_size is raised to at least 1 because run_once takes done modulo it.
SyncEngine::SyncEngine(FirmClient& client, Settings settings, std::filesystem::path settings_dir,
                       platform::Json config, SleepFn sleep, StopFn should_stop,
                       ProgressFn on_progress, int batch_size, double batch_pause,
                       KeyDeleter delete_device_key)
    : client_(client),
      settings_(std::move(settings)),
      dir_(std::move(settings_dir)),
      should_stop_(should_stop ? std::move(should_stop) : StopFn([] { return false; })),
      sleep_(sleep ? std::move(sleep) : interruptible_sleep(should_stop_)),
      on_progress_(on_progress ? std::move(on_progress) : ProgressFn([](int64_t, int64_t) {})),
      batch_size_(std::max(1, batch_size)),
      batch_pause_(batch_pause),
      delete_device_key_(delete_device_key ? std::move(delete_device_key) : default_key_deleter()) {
  // A malformed configuration is not ours to handle: it escapes to the caller.
  const auto& ext = config.at("extensions");
  if (!ext.is_array()) throw std::runtime_error("bad configuration");
  for (const auto& e : ext) {
    if (!e.is_string()) throw std::runtime_error("bad configuration");
    // Each extension is folded to ASCII lower case before it is handed to scan_folder.
    extensions_.insert(platform::ascii_lower(e.get<std::string>()));
  }
  // Both limits must be present as integers. max_file_bytes goes to every scan; max_total_bytes
  // caps each folder's summed file size in scan_and_plan.
  auto max_file = platform::get_int(config, "max_file_bytes");
  auto max_total = platform::get_int(config, "max_total_bytes");
  if (!max_file || !max_total) throw std::runtime_error("bad configuration");
  max_file_bytes_ = *max_file;
  max_total_bytes_ = *max_total;
}

void SyncEngine::report(int64_t done, int64_t total) { on_progress_(done, total); }

void SyncEngine::pause(double seconds) {
  sleep_(seconds);
  // Every wait ends with a stop check, so a stop during a retry back-off or a batch pause ends the
  // run as stopped.
  if (should_stop_()) throw EndRun{"stopped", STOPPED_TEXT};
}

platform::Json SyncEngine::call(const std::function<platform::Json()>& fn) {
  for (int attempt = 1;; ++attempt) {
    try {
      return fn();
    } catch (const ServerError& e) {
      int status = e.status();
      // Status 0, 429 and 5xx are retried after the server's retry_after, or BACKOFF_SECONDS when
      // absent. The last attempt, or a wait above MAX_RETRY_WAIT_SECONDS, ends the run as
      // server_busy instead.
      if (status == 0 || status == 429 || status >= 500) {
        if (attempt == MAX_TRIES) throw EndRun{"server_busy", BUSY_TEXT};
        int wait = e.retry_after().value_or(BACKOFF_SECONDS);
        if (wait > MAX_RETRY_WAIT_SECONDS) throw EndRun{"server_busy", BUSY_TEXT};
        pause(wait);
        continue;
      }
      const std::string& reason = e.reason();
      // A departed user loses the device key, settings and cache. A failed key delete is logged by
      // exception type only, keeping its message out of the log, and the wipe still goes ahead.
      if (reason == "departed") {
        try {
          delete_device_key_(settings_.firm_id);
        } catch (const std::exception& err) {
          spdlog::warn("device key delete failed: {}", typeid(err).name());
        }
        wipe(dir_);
        throw EndRun{"departed", DEPARTED_TEXT};
      }
      if (reason == "unknown_device" || reason == "bad_signature")
        throw EndRun{"signed_out",
                     "This computer is no longer signed up. Open Maroven and sign up again."};
      if (reason == "stale") throw EndRun{"clock", CLOCK_TEXT};
      if (reason == "quota") throw EndRun{"quota", e.message()};
      // Any other reason, resync included, reaches the caller unchanged; run_once handles it per
      // item.
      throw;
    }
  }
}

std::vector<SyncEngine::Item> SyncEngine::items_of(const Plan& plan) {
  std::vector<Item> items;
  items.reserve(plan.uploads.size() + plan.deletes.size());
  // Uploads come first in scan order, then deletes in sorted order.
  for (const auto& [file, sha] : plan.uploads) items.push_back({true, file, {}});
  for (const auto& path : plan.deletes) items.push_back({false, {}, path});
  return items;
}

void SyncEngine::scan_and_plan(const platform::Json& roots) {
  platform::Json cache = load_cache(dir_);
  static const platform::Json EMPTY = platform::Json::object();
  // Every folder is scanned and planned before anything is sent. A missing folder, a stop, or a
  // folder over max_total_bytes therefore ends the run with nothing uploaded or deleted.
  for (const Folder& folder : settings_.folders) {
    Work work{folder, {}, {}, false};
    try {
      work.scanned = scan_folder(folder.path, extensions_, max_file_bytes_, should_stop_);
    } catch (const FolderMissing&) {
      throw EndRun{"folder_missing",
                   folder_sentence(folder.label,
                                   " is missing. Reconnect the drive or choose the folder again.")};
    } catch (const Stopped&) {
      throw EndRun{"stopped", STOPPED_TEXT};
    }
    int64_t total = 0;
    for (const auto& f : work.scanned.files) total += f.size;
    if (total > max_total_bytes_)
      throw EndRun{"too_big", folder_sentence(folder.label,
                                              " is larger than the firm server allows. Choose a "
                                              "smaller folder.")};
    auto cached = cache.find(folder.label);
    auto remote = roots.find(folder.label);
    // A cache or server entry that is absent or not an object counts as an empty map.
    Plan p = plan(work.scanned, cached != cache.end() && cached->is_object() ? *cached : EMPTY,
                  remote != roots.end() && remote->is_object() ? *remote : EMPTY);
    cache_[folder.label] = std::move(p.cache);
    work.items = items_of(p);
    works_.push_back(std::move(work));
  }
  // Only chosen labels stay; the cache is saved once, before anything is sent.
  save_cache(dir_, cache_);
}

void SyncEngine::replan(Work& work) {
  // Fetches the manifest for this label alone and plans again from the same scan and the cache
  // entry of the first plan, so nothing is rescanned. The new items replace the whole old list.
  platform::Json reply = call([&] { return client_.manifest(work.folder.label); });
  static const platform::Json EMPTY = platform::Json::object();
  const platform::Json* remote = &EMPTY;
  if (reply.is_object()) {
    auto roots = reply.find("roots");
    if (roots != reply.end() && roots->is_object()) {
      auto entry = roots->find(work.folder.label);
      if (entry != roots->end() && entry->is_object()) remote = &*entry;
    }
  }
  Plan p = plan(work.scanned, cache_[work.folder.label], *remote);
  cache_[work.folder.label] = std::move(p.cache);
  work.items = items_of(p);
}

void SyncEngine::perform(const Work& work, const Item& item) {
  const std::string& label = work.folder.label;
  if (item.upload) {
    auto data = read_scanned(item.file);
    // A file that changed since the scan counts as failed and is skipped without contacting the
    // server.
    if (!data) {
      ++result_.failed;
      return;
    }
    // The bytes just read are sent, so the upload matches the scanned size even if the file
    // changes afterwards.
    call([&] { return client_.put_file(label, item.file.path, *data, item.file.mtime); });
    ++result_.uploaded;
  } else {
    call([&] { return client_.delete_file(label, item.path); });
    ++result_.deleted;
  }
}

SyncResult SyncEngine::run_once() {
  result_ = SyncResult{};
  works_.clear();
  cache_ = platform::Json::object();
  try {
    platform::Json manifest = call([&] { return client_.manifest(); });
    // A manifest without an object roots entry ends the run as server_busy before any folder is
    // scanned.
    auto roots_it = manifest.is_object() ? manifest.find("roots") : manifest.end();
    if (!manifest.is_object() || roots_it == manifest.end() || !roots_it->is_object())
      throw EndRun{"server_busy", BUSY_TEXT};
    const platform::Json roots = *roots_it;
    std::set<std::string> chosen;
    for (const Folder& f : settings_.folders) chosen.insert(f.label);
    // Server roots whose label is not among the chosen folders are forgotten before the scan.
    for (const auto& [label, entry] : roots.items())
      if (!chosen.count(label)) call([&, label = label] { return client_.forget(label); });

    scan_and_plan(roots);

    int64_t total = 0;
    for (const auto& w : works_) total += static_cast<int64_t>(w.items.size());
    int64_t done = 0;
    report(done, total);
    for (Work& work : works_) {
      // index advances only at the bottom of the loop, so a restart can set it back to 0 and
      // continue without counting the current item as done.
      for (size_t index = 0; index < work.items.size();) {
        if (should_stop_()) throw EndRun{"stopped", STOPPED_TEXT};
        try {
          perform(work, work.items[index]);
        } catch (const ServerError& e) {
          // A resync replans the folder once. The remaining items, current one included, leave
          // total and the new items join it. With 10 items and a resync at index 4, total drops by
          // 6 and, with 7 new items, rises by 7, while done stays 4. A second resync counts as a
          // failure.
          if (e.reason() == "resync" && !work.restarted) {
            work.restarted = true;
            total -= static_cast<int64_t>(work.items.size() - index);
            replan(work);
            total += static_cast<int64_t>(work.items.size());
            index = 0;
            report(done, total);
            continue;
          }
          spdlog::info("item failed: {}", e.reason());
          ++result_.failed;
        }
        ++index;
        ++done;
        report(done, total);
        // No pause follows the last item, since done < total is then false.
        if (done % batch_size_ == 0 && done < total) pause(batch_pause_);
      }
    }
    result_.state = "ok";
    result_.message.clear();
  } catch (const EndRun& end) {
    spdlog::info("sync ended: {}", end.state);
    result_.state = end.state;
    result_.message = end.message;
  }
  return result_;
}

}  // namespace maroven
