// CustomPhraseStore: opening, settings and the post-process hook.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "store_internal.h"
#include "vexa/fldb/lexicon_store.h"
#include "vexa/keyflow/custom_phrase_store.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/files.h"
#include "watcher.h"

namespace vexa::keyflow {

using vexa::fldb::Status;

CustomPhraseStore::CustomPhraseStore() : lexicon_(std::make_unique<vexa::fldb::LexiconStore>()) {}

// The watcher thread takes the store's mutexes to write a file, so it is
// stopped before anything is freed and without holding them.
CustomPhraseStore::~CustomPhraseStore() {
  StopSilentImportWatcher();
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = nullptr;
  watcher_.reset();
  lexicon_.reset();
}

Status CustomPhraseStore::Init(const Options& options) {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_ || options.data_directory.empty()) return Status::invalid_param;
  options_ = options;
  small_batch_threshold_ = options.small_batch_threshold ? options.small_batch_threshold : 50;
  incoming_directory_ = options.incoming_directory;
  watch_interval_ms_ = options.watch_interval_ms < 1 ? 2000 : options.watch_interval_ms;
  system_dictionary_enabled_.store(options.system_dictionary_enabled);
  if (vexa::helper::make_directory_recursive(options.data_directory) != 0) {
    VEXA_ERROR("custom phrase: 创建 data 目录失败 path=%s err=%d ", options.data_directory.c_str(),
               errno);
    return Status::io_error;
  }
  if (!incoming_directory_.empty() &&
      vexa::helper::make_directory_recursive(incoming_directory_) != 0) {
    VEXA_ERROR("custom phrase: 创建静默导入目录失败 path=%s err=%d ", incoming_directory_.c_str(),
               errno);
    incoming_directory_.clear();
  }
  const std::string name = options.snapshot_name.empty() ? "custom_phrases" : options.snapshot_name;
  snapshot_path_ = custom_phrase::JoinPath(options.data_directory, name + ".fldb");
  const Status opened = OpenLexiconLocked();
  if (opened != Status::ok) return opened;
  initialized_ = true;
  if (!options_.read_only) StartSilentImportWatcherLocked();  // imports write
  return Status::ok;
}

// A damaged store is set aside and replaced by a fresh one in the same folder:
// falling back to a volatile folder would lose every later change.
// A store that another process writes is read here and not changed.
Status CustomPhraseStore::OpenLexiconLocked() {
  Status first = TryOpenLexiconLocked();
  if (first == Status::permission_denied && !options_.read_only) {
    VEXA_ERROR(
        "custom phrase: store [%s] is open for writing in another process, "
        "opened read-only ",
        snapshot_path_.c_str());
    options_.read_only = true;
    first = TryOpenLexiconLocked();
  }
  if (first != Status::corrupted || options_.read_only) return first;
  SetDamagedStoreAsideLocked(first);
  return TryOpenLexiconLocked();
}

Status CustomPhraseStore::TryOpenLexiconLocked() {
  lexicon_ = std::make_unique<vexa::fldb::LexiconStore>();
  vexa::fldb::InitOptions o;
  o.snapshot_path = snapshot_path_.c_str();
  o.index_mode = vexa::fldb::kIndexModeExact;
  o.load_snapshot_on_init = true;
  o.rebuild_prefix_on_load = false;
  o.fsync_record_threshold = options_.fsync_record_threshold;
  o.fsync_byte_threshold = options_.fsync_byte_threshold;
  o.fsync_mode = options_.fsync_mode;
  o.auto_snapshot = true;
  o.auto_snapshot_entry_threshold = 4096;
  o.auto_snapshot_tombstone_threshold = 4096;
  o.auto_snapshot_memory_threshold = 33554432;
  o.replay_wal_on_load = true;
  o.primary_key_mode = vexa::fldb::PrimaryKeyMode::unique_code_extra;
  o.primary_key_flag = true;
  o.read_only = options_.read_only;
  // A damaged log costs only the changes from the damage on; it is kept
  // beside the store and the rest of the user's entries stay.
  o.salvage_damaged_log = true;
  Status s = lexicon_->Init(o);
  // Read-only: Init has read the snapshot and the log; nothing is written.
  if (s != Status::ok || options_.read_only) return s;
  s = EnsureSnapshotExistsLocked();
  if (s != Status::ok) return s;
  s = lexicon_->LoadSnapshot(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
  if (s != Status::ok || options_.read_only) return s;
  // Whatever the log replayed goes into the file now, so that the file alone
  // holds the store's content from here on (the bulk path relies on it). A
  // log that brought nothing leaves the file as it is: an open without
  // changes writes nothing.
  if (!lexicon_->GetWalStats().has_overlay) {
    snapshot_current_ = true;
    return Status::ok;
  }
  s = lexicon_->WriteSnapshot(snapshot_path_, nullptr, nullptr);
  snapshot_current_ = s == Status::ok;
  return s;
}

void CustomPhraseStore::SetDamagedStoreAsideLocked(Status why) {
  lexicon_ = std::make_unique<vexa::fldb::LexiconStore>();  // closes the log first
  const std::string suffix =
      ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  for (const std::string& path : {snapshot_path_, snapshot_path_ + ".wal"}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (std::rename(path.c_str(), (path + suffix).c_str()) != 0) {
      VEXA_ERROR("custom phrase: 重命名失败 from=%s to=%s err=%d ", path.c_str(),
                 (path + suffix).c_str(), errno);
    }
  }
  VEXA_ERROR("custom phrase: store damaged (%s), set aside as [%s%s], starting a fresh store ",
             vexa::fldb::StatusToString(why), snapshot_path_.c_str(), suffix.c_str());
}

Status CustomPhraseStore::EnsureSnapshotExistsLocked() {
  struct stat st;
  if (::stat(snapshot_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    return Status::ok;
  }
  return lexicon_->WriteSnapshot(snapshot_path_, nullptr, nullptr);
}

bool CustomPhraseStore::initialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}

Status CustomPhraseStore::ReloadSnapshot() {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  snapshot_current_ = false;  // the log may hold changes the file does not
  return lexicon_->LoadSnapshot(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
}

Status CustomPhraseStore::WriteSnapshotNow() {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return Status::not_initialized;
  }
  return WriteSnapshotLocked();
}

void CustomPhraseStore::SetPostProcessHook(PostProcessHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void CustomPhraseStore::ClearPostProcessHook() {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = nullptr;
}

void CustomPhraseStore::InvokePostProcessHook(const std::vector<CustomEntry>& entries) const {
  PostProcessHook hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(entries);
}

void CustomPhraseStore::SetSystemDictionaryEnabled(bool enabled) {
  system_dictionary_enabled_.store(enabled);
}

bool CustomPhraseStore::system_dictionary_enabled() const {
  return system_dictionary_enabled_.load();
}

void CustomPhraseStore::SetSmallBatchThreshold(unsigned threshold) {
  if (threshold == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  small_batch_threshold_ = threshold;
}

unsigned CustomPhraseStore::small_batch_threshold() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return small_batch_threshold_;
}

const std::string& CustomPhraseStore::data_directory() const { return options_.data_directory; }
const std::string& CustomPhraseStore::snapshot_path() const { return snapshot_path_; }

void CustomPhraseStore::SetClockForTesting(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

void CustomPhraseStore::DisableInotifyForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  inotify_disabled_ = true;
}

void CustomPhraseStore::StartSilentImportWatcherLocked() {
  if (incoming_directory_.empty()) return;
  if (!watcher_) watcher_ = std::make_unique<CustomPhraseSilentImportDirectoryWatcher>(this);
  watcher_->Start(incoming_directory_, watch_interval_ms_, !inotify_disabled_);
}

void CustomPhraseStore::StopSilentImportWatcher() {
  CustomPhraseSilentImportDirectoryWatcher* watcher = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watcher = watcher_.get();
  }
  if (watcher) watcher->Stop();
}

}  // namespace vexa::keyflow
