// UrlMailStore: opening, clearing the user's data, paths.
#include "vexa/keyflow/url_mail_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "hot_log_folder.h"
#include "url_mail_snapshot.h"
#include "vexa/fldb/lexicon_store.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/files.h"

namespace vexa::keyflow {

using vexa::fldb::Status;

namespace {
constexpr char kSeedPath[] = "etc/resources/urlmail/UrlMail.fldb";
// HotRankerOptions::wal_fsync_mode: by wal_fsync_records, and never.
constexpr uint8_t kHotSyncByCount = 1;
constexpr uint8_t kHotSyncNever = 2;
// About as many credits as the ranker's default 128 records per sync.
constexpr uint64_t kHotSyncStepBytes = 4096;

bool Readable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace

UrlMailStore::UrlMailStore()
    : lexicon_(std::make_unique<vexa::fldb::LexiconStore>()),
      folder_(std::make_unique<urlmail::HotLogFolder>()) {}

// The folding thread ends before the ranker it folds; the lexicon store joins
// its own writer.
UrlMailStore::~UrlMailStore() { folder_->Stop(); }

Status UrlMailStore::Init(const Options& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
  return InitLocked();
}

bool UrlMailStore::initialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}

std::string UrlMailStore::BuildSnapshotPath(const std::string& dir, const std::string& name) const {
  if (dir.empty()) return "";
  std::string path = dir;
  if (path.back() != '/' && path.back() != '\\') path += '/';
  return path + (name.empty() ? "url_mail" : name) + ".fldb";
}

// A damaged store is set aside (renamed, never deleted) and a fresh one is
// opened in the same folder, rather than failing over to a volatile folder.
Status UrlMailStore::InitLocked() {
  if (options_.data_directory.empty()) return Status::invalid_param;
  snapshot_path_ = BuildSnapshotPath(options_.data_directory, options_.name);
  if (snapshot_path_.empty()) return Status::invalid_param;
  Status first = OpenLexiconLocked();
  if (first == Status::permission_denied && !options_.read_only) {
    // Another process writes this store: it is read here and not changed.
    VEXA_ERROR("url mail: store [%s] is open for writing in another process, opened read-only ",
               snapshot_path_.c_str());
    options_.read_only = true;
    first = OpenLexiconLocked();
  }
  if (first != Status::corrupted || options_.read_only) return first;
  lexicon_ = std::make_unique<vexa::fldb::LexiconStore>();  // closes the log
  const std::string suffix =
      ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  for (const std::string& path : {snapshot_path_, snapshot_path_ + ".wal"}) {
    if (Readable(path)) std::rename(path.c_str(), (path + suffix).c_str());
  }
  VEXA_ERROR("url mail: store damaged, set aside as [%s%s], starting a fresh store ",
             snapshot_path_.c_str(), suffix.c_str());
  return OpenLexiconLocked();
}

Status UrlMailStore::OpenLexiconLocked() {
  lexicon_ = std::make_unique<vexa::fldb::LexiconStore>();
  vexa::fldb::InitOptions o;
  o.snapshot_path = snapshot_path_.c_str();
  o.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
  o.fsync_record_threshold = options_.fsync_record_threshold;
  o.fsync_byte_threshold = options_.fsync_byte_threshold;
  o.fsync_mode = options_.fsync_mode;
  o.read_only = options_.read_only;
  o.primary_key_mode = vexa::fldb::PrimaryKeyMode::one_per_code;
  o.primary_key_flag = false;
  o.auto_snapshot = true;
  // A damaged log costs only the changes from the damage on; it is kept
  // beside the store and the rest of the user's entries stay.
  o.salvage_damaged_log = true;
  Status s = lexicon_->Init(o);
  if (s != Status::ok) return s;
  if (!EnsureSnapshotExistsLocked()) return Status::io_error;
  s = lexicon_->LoadSnapshot(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
  if (s != Status::ok) return s;
  s = OpenRankerLocked();
  if (s != Status::ok) return s;
  ClearStateUnlocked();
  initialized_ = true;
  return Status::ok;
}

// With a log bound the ranker's log is looked after in the background:
// folded at half the bound (the ranker's own fold, on the choosing thread, is
// reached only when those fail) and, when it is synced by count, synced by
// the folder instead of on the choosing thread.
Status UrlMailStore::OpenRankerLocked() {
  folder_->Stop();
  ranker_.reset();
  if (!options_.hot_ranking) return Status::ok;
  vexa::fldb::HotRankerOptions hot = options_.hot;
  const std::string base = options_.data_directory + "/" + options_.name;
  if (hot.wal_path.empty()) hot.wal_path = base + ".hotwal";
  if (hot.snapshot_path.empty()) hot.snapshot_path = base + ".hotsnap";
  hot.enabled = true;
  hot.snapshot_only = options_.read_only;
  urlmail::HotLogFolder::Limits limits;
  const bool folded = !options_.read_only && hot.max_wal_bytes != 0;
  if (folded) {
    limits.fold_bytes = hot.max_wal_bytes / 2;
    if (hot.wal_fsync_mode == kHotSyncByCount) {
      limits.sync_bytes = kHotSyncStepBytes;
      hot.wal_fsync_mode = kHotSyncNever;
    }
  }
  auto ranker = std::make_unique<vexa::fldb::HotRanker>();
  const Status s = ranker->Init(hot);
  if (s != Status::ok) return s;
  ranker_ = std::move(ranker);
  if (folded) folder_->Start(ranker_.get(), hot.wal_path, limits, hot.file_system);
  return Status::ok;
}

bool UrlMailStore::EnsureSnapshotExistsLocked() {
  if (!snapshot_path_.empty() && Readable(snapshot_path_)) return true;
  if (vexa::helper::make_directory_recursive(options_.data_directory) != 0) return false;
  return urlmail::WriteUrlMailSnapshot({}, snapshot_path_) == Status::ok;
}

void UrlMailStore::SetSeedPathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  seed_path_ = path;
}

void UrlMailStore::SetHotLogFoldHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  folder_->SetHookForTesting(std::move(hook));
}

std::string UrlMailStore::SeedPathLocked() const {
  return seed_path_.empty() ? vexa::helper::application_path(kSeedPath) : seed_path_;
}

Status UrlMailStore::ClearUserDict() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  const Options options = options_;
  const std::string snapshot = snapshot_path_;
  std::string base = options.data_directory;
  if (base.back() != '/' && base.back() != '\\') base += '/';
  const std::string seed = SeedPathLocked();
  ClearStateUnlocked();
  lexicon_ = std::make_unique<vexa::fldb::LexiconStore>();  // closes the log
  folder_->Stop();
  ranker_.reset();
  initialized_ = false;
  // A file that stays behind would bring the user's data back at the next
  // start: every removal is checked and a failure is reported to the caller.
  bool removed_all = true;
  for (const std::string& path : {snapshot, snapshot + ".wal", base + options.name + ".hotwal",
                                  base + options.name + ".hotsnap"}) {
    if (!Readable(path) || std::remove(path.c_str()) == 0) continue;
    VEXA_ERROR("url mail: failed to remove [%s] while clearing user dict err=%d ", path.c_str(),
               errno);
    removed_all = false;
  }
  if (vexa::helper::check_file_exist(seed) == 0) {
    if (vexa::helper::make_directory_recursive(options.data_directory) != 0) {
      VEXA_ERROR("url mail: failed to recreate directory [%s] while clearing user dict ",
                 options.data_directory.c_str());
    } else if (vexa::helper::copy_file(seed, snapshot) != 0) {
      VEXA_ERROR(
          "url mail: failed to restore builtin snapshot from [%s] to [%s] while clearing user "
          "dict ",
          seed.c_str(), snapshot.c_str());
    } else {
      ::chmod(snapshot.c_str(), 0600);
    }
  }
  options_ = options;
  const Status s = InitLocked();
  return s == Status::ok && !removed_all ? Status::io_error : s;
}

void UrlMailStore::ClearState() { ClearStateUnlocked(); }

void UrlMailStore::ClearStateUnlocked() {
  composition_.clear();
  query_key_.clear();
  current_items_.clear();
  current_pins_.clear();
  current_codes_.clear();
  current_entries_.clear();
  typed_text_flag_ = false;
  typed_text_.clear();
}

const std::string& UrlMailStore::composition() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return composition_;
}

size_t UrlMailStore::candidates_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_items_.size();
}

std::string UrlMailStore::ExtractQueryKey(const std::string& text) const {
  const size_t at = text.find('@');
  return at == std::string::npos ? text : text.substr(at);
}

}  // namespace vexa::keyflow
