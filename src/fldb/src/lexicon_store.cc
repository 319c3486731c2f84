// Opening the store, its log policy, tombstones and statistics.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <unordered_map>

#include "crc32c.h"
#include "kept_copy.h"
#include "line_limit.h"
#include "store_core.h"

namespace vexa::fldb {

namespace {

// Per-user stores: files readable by their owner only.
constexpr uint32_t kUserFileMode = 0600;
constexpr uint32_t kUserDirMode = 0700;

// A read-only open that keeps meeting snapshot swaps gives up after these
// many looks and answers with the last.
constexpr int kReadOnlyOpenAttempts = 100;

bool SameFile(const PathInfo& a, const PathInfo& b) {
  return a.exists == b.exists && a.target_exists == b.target_exists && a.size == b.size &&
         a.device == b.device && a.inode == b.inode && a.mtime_ns == b.mtime_ns;
}

uint64_t NewLogEpoch() {
  std::random_device rd;
  uint64_t v = 0;
  while (v == 0) v = (uint64_t(rd()) << 32) ^ rd();
  return v;
}

uint64_t TombstoneMemory(const TombstoneMap& map) {
  uint64_t n = 0;
  for (const auto& [code, set] : map) {
    n += code.size() + 56;
    for (const OwnedExtraKey& k : set) n += k.is_string ? k.text.size() + 48 : 48;
  }
  return n;
}

}  // namespace

void ReportFileError(const char* what, const std::string& path) {
  const int err = errno;
  FLDB_LINE_LIMITED("%s: %s: %s\n", what, path.c_str(), err ? std::strerror(err) : "unknown error");
}

// Anyone who may write into the folder may also replace the store's files.
void WarnOpenFolderOnce(FileSystem* fs, const std::string& file) {
  std::string dir = DirName(file);
  if (dir.empty()) dir.push_back('.');
  PathInfo info;
  if (fs->Inspect(dir, &info) != Status::ok || (info.mode & 022) == 0) return;
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> lock(mutex);
  if (!warned.insert(dir).second) return;
  std::fprintf(stderr,
               "[FLDB] folder %s is writable by other users (mode %04o): they can replace the "
               "store's files\n",
               dir.c_str(), static_cast<unsigned>(info.mode));
}

namespace {

void ReportHolder(const std::string& store, int64_t holder, const char* outcome) {
  // A caller that keeps trying meets the refusal on every call.
  if (holder > 0) {
    FLDB_LINE_LIMITED("store in use: %s is open for writing in process %lld; %s\n", store.c_str(),
                      static_cast<long long>(holder), outcome);
  } else {
    FLDB_LINE_LIMITED("store in use: %s is open for writing in another process; %s\n",
                      store.c_str(), outcome);
  }
}

}  // namespace

FileSystem* StoreCore::fs() const {
  return options_.file_system ? options_.file_system : DefaultFileSystem();
}

OwnedExtraKey StoreCore::OwnKey(const ExtraView& e) {
  OwnedExtraKey k;
  k.is_string = e.is_string ? 1 : 0;
  if (e.is_string) {
    k.text.assign(e.str ? e.str : "", e.len);
  } else {
    k.number = e.num;
  }
  return k;
}

namespace {

ExtraView ViewOf(const OwnedExtraKey& k) {
  return k.is_string ? ExtraView::String(k.text) : ExtraView::Number(k.number);
}

std::string ExtraText(const OwnedExtraKey& k) {
  return k.is_string ? "s" + k.text : "n" + std::to_string(k.number);
}

}  // namespace

bool StoreCore::KeyPartsLocked(bool base_only, const std::string& code, const OwnedExtraKey& extra,
                               std::string* all) const {
  std::vector<LexItem> items;
  const Status s =
      base_only ? base_index_.AppendItems(code, &items) : AppendVisibleItemsLocked(code, &items);
  if (s != Status::ok) return false;
  std::vector<std::string> parts;
  for (const LexItem& it : items) {
    const OwnedExtraKey k = OwnKey(it.extra);
    if (!ShouldPreferWalOverwrite() && !OwnedExtraKeyEqual()(k, extra)) {
      continue;
    }
    parts.push_back(ExtraText(k) + '\0' + it.phrase.str());
  }
  std::sort(parts.begin(), parts.end());
  all->clear();
  for (const std::string& part : parts) *all += std::to_string(part.size()) + ':' + part;
  return true;
}

uint64_t StoreCore::KeyStateLocked(bool base_only, const std::string& code,
                                   const OwnedExtraKey& extra) const {
  std::string all;
  if (!KeyPartsLocked(base_only, code, extra, &all)) return 0;
  const uint64_t h = HashBytes(all.data(), all.size());
  return h == 0 ? 1 : h;
}

bool StoreCore::AppendsEntries() const {
  return !ShouldDedupExtras() && !ShouldPreferWalOverwrite();
}

namespace {

// The parts KeyPartsLocked joined, split again; false when they do not parse.
bool SplitParts(const std::string& all, std::multiset<std::string>* out) {
  for (size_t at = 0; at < all.size();) {
    const size_t colon = all.find(':', at);
    if (colon == std::string::npos || colon == at || colon - at > 6) return false;
    size_t n = 0;
    for (size_t i = at; i < colon; ++i) {
      if (all[i] < '0' || all[i] > '9') return false;
      n = n * 10 + size_t(all[i] - '0');
    }
    if (n > all.size() - colon - 1) return false;
    out->insert(all.substr(colon + 1, n));
    at = colon + 1 + n;
  }
  return true;
}

}  // namespace

bool StoreCore::GroupAppliesLocked(const ChangeGroup& g, std::vector<std::string>* added) const {
  added->clear();
  if (g.base_state == 0 || g.changes.empty()) return true;
  const UnsavedChange& first = g.changes.front();
  std::multiset<std::string> then, now;
  std::string current;
  if (AppendsEntries() && g.parts_known && SplitParts(g.base_parts, &then) &&
      KeyPartsLocked(false, first.code, first.extra, &current) && SplitParts(current, &now)) {
    if (!std::includes(now.begin(), now.end(), then.begin(), then.end())) return false;
    // What later writers appended beside the entries these changes found:
    // an erase among them must not take those with it.
    const bool erases = std::any_of(g.changes.begin(), g.changes.end(),
                                    [](const UnsavedChange& c) { return c.erase; });
    if (erases) {
      std::set_difference(now.begin(), now.end(), then.begin(), then.end(),
                          std::back_inserter(*added));
    }
    return true;
  }
  return KeyStateLocked(false, first.code, first.extra) == g.base_state;
}

Status StoreCore::ApplyGroupsLocked(const std::vector<ChangeGroup>& groups, size_t* applied,
                                    size_t* later) {
  *applied = *later = 0;
  std::vector<std::string> added;
  for (const ChangeGroup& g : groups) {
    if (g.changes.empty()) continue;
    if (!GroupAppliesLocked(g, &added)) {
      *later += g.changes.size();
      continue;
    }
    for (const UnsavedChange& c : g.changes) {
      if (Status s = ApplyChangeLocked(c.erase, c.code, c.extra, c.phrase); s != Status::ok) {
        return s;
      }
      ++*applied;
    }
    // The later appends again, after these older changes: each part is the
    // key's extra, a zero byte and the phrase.
    const UnsavedChange& first = g.changes.front();
    const std::string lead = ExtraText(first.extra) + '\0';
    for (const std::string& part : added) {
      if (part.compare(0, lead.size(), lead) != 0) continue;
      if (Status s = ApplyChangeLocked(false, first.code, first.extra, part.substr(lead.size()));
          s != Status::ok) {
        return s;
      }
    }
  }
  return Status::ok;
}

std::vector<StoreCore::ChangeGroup> StoreCore::UnsavedChangeGroupsLocked() const {
  std::vector<ChangeGroup> groups;
  std::unordered_map<std::string, size_t> at;
  for (UnsavedChange& c : UnsavedChangesLocked()) {
    std::string key = c.code;
    if (!ShouldPreferWalOverwrite()) key += '\0' + ExtraText(c.extra);
    const auto [it, fresh] = at.emplace(std::move(key), groups.size());
    if (fresh) {
      ChangeGroup g;
      g.parts_known = KeyPartsLocked(true, c.code, c.extra, &g.base_parts);
      g.base_state = KeyStateLocked(true, c.code, c.extra);
      groups.push_back(std::move(g));
    }
    groups[it->second].changes.push_back(std::move(c));
  }
  return groups;
}

Status StoreCore::ApplyChangeLocked(bool erase, const std::string& code, const OwnedExtraKey& extra,
                                    const std::string& phrase) {
  return erase ? EraseInternal(code, ViewOf(extra), true)
               : UpsertInternal(code, ViewOf(extra), phrase, true);
}

Status StoreCore::CreateParentDirs(const std::string& path) const {
  const std::string dir = DirName(path);
  if (dir.empty()) return Status::ok;
  std::vector<std::string> chain;
  for (std::string d = dir; !d.empty() && d != "/"; d = DirName(d)) chain.push_back(d);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    uint64_t size = 0;
    bool exists = false;
    if (fs()->FileSize(*it, &size, &exists) == Status::ok) continue;
    if (fs()->CreateDir(*it, kUserDirMode) != Status::ok) return Status::io_error;
  }
  return Status::ok;
}

Status StoreCore::Init(const InitOptions& options) {
  for (std::thread* t :
       {&writer_thread_, &offset_map_thread_, &prefix_worker_, &crc_thread_, &integrity_thread_}) {
    JoinOutside(t);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitForBaseLocked(&lock)) return Status::busy_mutating;
  const Status s = InitLocked(options);
  if (s != Status::ok) {  // a store that is not open holds no lock
    lock_.reset();
    log_lock_.reset();
    snapshot_lock_.reset();
  }
  return s;
}

Status StoreCore::InitLocked(const InitOptions& options) {
  rebuild_running_ = false;
  prefix_failure_ = Status::ok;
  initialized_ = false;
  damaged_log_copy_.clear();
  damaged_snapshot_copy_.clear();
  files_lost_ = false;
  kept_aside_ = false;
  changes_taken_ = false;
  base_mapping_.reset();
  base_watch_.reset();
  base_check_.reset();
  base_damaged_ = false;
  base_changed_ = false;
  if (options.snapshot_path == nullptr || options.snapshot_path[0] == '\0') {
    return Status::invalid_param;
  }
  options_ = options;
  snapshot_path_ = options.snapshot_path;
  options_.snapshot_path = snapshot_path_.c_str();
  last_metadata_ = {};
  last_metadata_.format_version = 0;
  log_path_ = snapshot_path_ + ".wal";
  errno = 0;
  if (!options_.read_only && CreateParentDirs(snapshot_path_) != Status::ok) {
    ReportFileError("cannot create the folder of", snapshot_path_);
    return Status::io_error;
  }
  WarnOpenFolderOnce(fs(), snapshot_path_);
  if (const Status l = LockStoreLocked(); l != Status::ok) return l;
  snapshot_lock_.reset();
  if (options_.read_only && !lock_) {
    int64_t holder = 0;
    (void)fs()->LockFile(snapshot_path_, false, false, &snapshot_lock_, &holder);  // best effort
  }
  if (!options_.read_only && lock_) RemoveStaleTemporariesLocked();
  frozen_.clear();
  overlay_pool_ = std::make_shared<StringPool>();
  (void)overlay_pool_->Init(0);  // only sizes it: always ok
  ResetBaseLocked();
  overlay_prefix_.Clear();
  overlay_prefix_.BindPool(overlay_pool_.get());
  (void)overlay_index_.Init(32);
  overlay_index_.BindPool(overlay_pool_.get());
  ClearTombstonesLocked();
  has_overlay_ = false;
  pending_fsync_bytes_ = 0;
  pending_fsync_records_ = 0;
  log_ = std::make_unique<WriteAheadLog>(fs(), kUserFileMode);
  log_lock_.reset();
  if (!options_.read_only) {
    // Locked before the open cuts anything off the log, and again when the
    // open created it; each refusal or failure has its line.
    Status s = LockLogLocked();
    if (s != Status::ok) return s;
    errno = 0;
    s = log_->Open(log_path_);
    if (s != Status::ok) {
      ReportFileError("cannot open the log", log_path_);
      return s;
    }
    if (s = LockLogLocked(); s != Status::ok) return s;
  } else {
    log_->BindPath(log_path_);  // no open file; replay still reads it
  }
  base_index_.ConfigurePrimaryKey(options_.primary_key_mode, options_.primary_key_flag);
  overlay_index_.ConfigurePrimaryKey(options_.primary_key_mode, options_.primary_key_flag);
  last_rebuild_timings_ = {};
  if (options_.build_offset_map) base_pool_->BuildOffsetMap();
  initialized_ = true;

  // A read-only store shares no lock with a writer: it takes the snapshot
  // and the log as they are, and looks again when a snapshot swap came in
  // between (the log it read may then lack what the new file folded).
  Status s = Status::ok;
  bool have_snapshot = false;
  for (int attempt = 0;; ++attempt) {
    PathInfo before, after;
    errno = 0;
    if (fs()->Inspect(snapshot_path_, &before) != Status::ok) {
      ReportFileError("cannot examine the snapshot", snapshot_path_);
      initialized_ = false;
      return Status::io_error;
    }
    if (attempt > 0) ResetBaseLocked();
    have_snapshot = before.target_exists && before.size > 0;
    s = OpenContentLocked(before);
    if (!options_.read_only || attempt + 1 >= kReadOnlyOpenAttempts) break;
    if (s != Status::ok && s != Status::io_error) break;
    if (fs()->Inspect(snapshot_path_, &after) == Status::ok && SameFile(before, after) &&
        s == Status::ok) {
      break;
    }
  }
  if (s == Status::ok && !options_.read_only && log_->GetSize() == 0) {
    // A marker that cannot be written now is written before the first change
    // (EnsureLogGenerationLocked); the store is usable without it.
    (void)StartLogGenerationLocked();
  } else if (s == Status::ok && !options_.read_only) {
    s = log_->ReadLeadingMarkerNumber(&log_epoch_);
  }
  if (s != Status::ok) {
    initialized_ = false;
    return s;
  }
  AdoptKeptChangesLocked();
  if (have_snapshot) StartBackgroundChecksLocked();
  StartIntegrityCheckLocked();
  return Status::ok;
}

Status StoreCore::OpenContentLocked(const PathInfo& snapshot) {
  const bool have_snapshot = snapshot.target_exists && snapshot.size > 0;
  Status s = Status::ok;
  if (options_.load_snapshot_on_init && have_snapshot) {
    // A read-only open may be repeated (see InitLocked): no worker is left
    // running over a base that the next attempt replaces.
    s = LoadSnapshotLocked(
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        options_.replay_wal_on_load ? WalReplayMode::replay : WalReplayMode::reset,
        !options_.read_only);
    if (s == Status::ok && load_left_trie_out_ && CanSalvageLocked()) {
      // The pool and the index are whole: a file written from them has a
      // whole trie again (a failed write keeps the file, and has its line).
      (void)WriteSnapshotLocked(snapshot_path_, nullptr, nullptr);
    } else if (s == Status::corrupted && load_rejected_file_ && CanSalvageLocked()) {
      s = SalvageDamagedSnapshotLocked();
    } else if (s == Status::corrupted && load_rejected_file_) {
      std::fprintf(stderr,
                   "[FLDB] snapshot damaged: %s (%s); not opened (a store opened with "
                   "salvage_damaged_log keeps it aside and opens with what it still proves: "
                   "vexa-fldb dump --salvage %s prints that)\n",
                   snapshot_path_.c_str(), load_error_.c_str(), snapshot_path_.c_str());
    }
  } else if (options_.load_snapshot_on_init && EmptySnapshotBesideLogLocked(snapshot)) {
    // The store never writes an empty snapshot: what it held is lost, and
    // the log alone would open as a store without it.
    if (CanSalvageLocked()) {
      s = SalvageDamagedSnapshotLocked();
    } else {
      std::fprintf(stderr, "[FLDB] snapshot %s: %s beside a log that is not empty; not opened\n",
                   snapshot_path_.c_str(), snapshot.is_link ? "a dangling link" : "empty");
      s = Status::corrupted;
    }
  } else {
    if (snapshot.exists && !have_snapshot && !options_.read_only) {
      // An empty file or a dangling link with no log to lose: the store
      // opens empty, and its first change must not find it beside the log
      // (it would read as a lost snapshot). The first snapshot would
      // replace it anyway.
      std::fprintf(stderr, "[FLDB] snapshot %s: %s with an empty log; removed, opening empty\n",
                   snapshot_path_.c_str(), snapshot.is_link ? "a dangling link" : "an empty file");
      if (fs()->Remove(snapshot_path_) != Status::ok) {
        ReportFileError("cannot remove", snapshot_path_);
        return Status::io_error;
      }
    }
    if (!have_snapshot && options_.replay_wal_on_load) {
      // Logged changes over an empty base are never dropped.
      s = ReplayWalLocked();
    }
  }
  return s;
}

void StoreCore::ResetBaseLocked() {
  base_mapping_.reset();
  base_watch_.reset();
  base_check_.reset();
  base_damaged_ = false;
  base_changed_ = false;
  base_pool_ = std::make_shared<StringPool>();
  (void)base_pool_->Init(0);  // only sizes it: always ok
  base_prefix_.Clear();
  base_prefix_.BindPool(base_pool_.get());
  (void)base_index_.Init(64);
  base_index_.BindPool(base_pool_.get());
  base_index_.ConfigurePrimaryKey(options_.primary_key_mode, options_.primary_key_flag);
  if (options_.build_offset_map) base_pool_->BuildOffsetMap();
  RefreshPinLocked();
  last_metadata_ = {};
  last_metadata_.format_version = 0;
}

// A snapshot or log rewrite that was killed leaves its temporary file behind
// (the next write would truncate it, but until then it holds disk space and
// looks like store content). Only the writer that holds the lock file may
// remove it: no other write of these files can be running.
void StoreCore::RemoveStaleTemporariesLocked() {
  const std::string prev = PreviousGenerationOf(snapshot_path_);
  for (const std::string& tmp : {snapshot_path_ + ".tmp", log_path_ + ".tmp", prev + ".tmp",
                                 PreviousGenerationOf(log_path_) + ".tmp",
                                 snapshot_path_ + ".rebuilt", snapshot_path_ + ".rebuilt.tmp"}) {
    PathInfo info;
    if (fs()->Inspect(tmp, &info) != Status::ok || !info.exists) continue;
    errno = 0;
    if (fs()->Remove(tmp) == Status::ok) {
      FLDB_LINE_LIMITED("temporary file %s of an unfinished write removed\n", tmp.c_str());
    } else {
      FLDB_LINE_LIMITED("cannot remove the temporary file %s of an unfinished write: %s\n",
                        tmp.c_str(), ErrnoText(errno));
    }
  }
}

bool StoreCore::CanSalvageLocked() const {
  return options_.salvage_damaged_log && !options_.read_only && options_.replay_wal_on_load;
}

bool StoreCore::EmptySnapshotBesideLogLocked(const PathInfo& snapshot) {
  if (!snapshot.exists) return false;
  uint64_t log_size = 0;
  bool exists = false;
  if (log_->is_open()) {
    log_size = log_->GetSize();
  } else if (fs()->FileSize(log_path_, &log_size, &exists) != Status::ok) {
    log_size = 0;
  }
  return log_size > 0;
}

// A writer takes the lock file exclusively; a second writer, in this process
// or another, is refused and told who holds it. A read-only store shares it
// where it can: it only reads whole files (a writer replaces them by rename),
// so it also opens while a writer holds the lock.
Status StoreCore::LockStoreLocked(const char* refused) {
  lock_.reset();
  const std::string path = snapshot_path_ + ".lock";
  const bool writer = !options_.read_only;
  int64_t holder = 0;
  errno = 0;
  const Status s = fs()->LockFile(path, writer, writer, &lock_, &holder);
  if (s == Status::ok || !writer) return Status::ok;
  if (s == Status::permission_denied) {
    ReportHolder(snapshot_path_, holder, refused);
    return Status::permission_denied;
  }
  ReportFileError("cannot lock the store", path);
  return s;
}

Status StoreCore::LockLogLocked(const char* refused) {
  if (options_.read_only || (log_lock_ && log_lock_->Intact())) return Status::ok;
  std::unique_ptr<FileLock> lock;
  int64_t holder = 0;
  errno = 0;
  const Status s = fs()->LockFile(log_path_, true, false, &lock, &holder);
  if (s == Status::permission_denied) {
    ReportHolder(snapshot_path_, holder, refused);
    return s;
  }
  if (s != Status::ok) {
    ReportFileError("cannot lock the log", log_path_);
    return s;
  }
  log_lock_ = std::move(lock);
  return Status::ok;
}

Status StoreCore::EnsureWriterLocksLocked() {
  if (options_.read_only) return Status::ok;
  // Before the lock file: a log replaced under us may hold another writer's
  // changes, which a snapshot would otherwise drop.
  if (const Status s = EnsureOwnLogLocked(nullptr); s != Status::ok) return s;
  if (lock_ && !lock_->Intact()) {
    FLDB_LINE_LIMITED("lock file of %s was removed or replaced; taking it again\n",
                      snapshot_path_.c_str());
    if (const Status s = LockStoreLocked(); s != Status::ok) return s;
  }
  return LockLogLocked();
}

Status StoreCore::EnsureOwnLogLocked(std::unique_lock<std::mutex>* lock) {
  auto own = [this] { return !files_lost_ && (!log_lock_ || log_lock_->Intact()); };
  if (options_.read_only || own()) return Status::ok;
  // A snapshot write folds the log it froze: it finishes first.
  if (lock != nullptr && !WaitForBaseLocked(lock)) return Status::busy_mutating;
  if (own()) return Status::ok;
  if (!files_lost_) {
    FLDB_LINE_LIMITED(
        "log of %s was removed or replaced under this writer; taking the store's "
        "files again\n",
        snapshot_path_.c_str());
  }
  files_lost_ = true;
  const Status s = TakeFilesBackLocked();
  if (s == Status::ok) files_lost_ = false;
  // Held by another writer: what this one acknowledged must outlive it.
  if (s == Status::permission_denied) KeepChangesAsideLocked();
  return s;
}

// The log was removed or replaced: another writer may have got in (the lock
// file gone too) and written its own log and snapshot. The lock file and the
// log at the path are taken again, the store loads the files as they are now
// (the other writer's snapshot and changes), and this writer's changes that
// no snapshot holds yet are logged over them (oldest layer first, each
// layer's erases before its upserts) where their key is as this writer left
// it: a key the other writer changed keeps that later change. While the
// other writer still holds the files, every change is refused.
Status StoreCore::TakeFilesBackLocked() {
  constexpr const char* kRefused = "this writer's changes are refused until it closes";
  if (!lock_ || !lock_->Intact()) {
    if (const Status s = LockStoreLocked(kRefused); s != Status::ok) return s;
  }
  std::vector<ChangeGroup> groups = UnsavedChangeGroupsLocked();
  // A writer that took this one's log over holds its changes: logging them
  // again would undo what that writer changed after them.
  const bool taken = changes_taken_ || OwnChangesTakenLocked();
  if (taken) groups.clear();
  // Changes this writer kept aside meanwhile are logged again here, and
  // taken out of the kept file once they are; a kept file that another
  // writer applied already holds none of them any more.
  std::unique_ptr<FileLock> kept_lock;
  bool kept_there = false;
  if (kept_aside_ && !taken) {
    int64_t holder = 0;
    PathInfo info;
    if (fs()->LockFile(kept_path_, true, false, &kept_lock, &holder) != Status::ok) {
      return Status::busy_mutating;  // being applied or written: asked again at the next change
    }
    kept_there =
        fs()->Inspect(kept_path_, &info) == Status::ok && info.exists && info.size >= kept_to_;
    if (!kept_there) groups.clear();
  }

  auto log = std::make_unique<WriteAheadLog>(fs(), kUserFileMode);
  errno = 0;
  Status s = log->Open(log_path_);
  if (s != Status::ok) {
    ReportFileError("cannot open the log", log_path_);
    return s;
  }
  log_ = std::move(log);
  log_lock_.reset();
  if (s = LockLogLocked(kRefused); s != Status::ok) return s;
  const uint32_t found = log_->GetRecordCount();
  s = log_->GetSize() == 0 ? StartLogGenerationLocked()
                           : log_->ReadLeadingMarkerNumber(&log_epoch_);
  if (s != Status::ok) {
    ReportFileError("cannot log this writer's changes again in", log_path_);
    return s;
  }
  PathInfo snapshot;
  if (fs()->Inspect(snapshot_path_, &snapshot) != Status::ok) {
    ReportFileError("cannot examine the snapshot", snapshot_path_);
    return Status::io_error;
  }
  frozen_.clear();
  ResetBaseLocked();
  pending_fsync_bytes_ = pending_fsync_records_ = 0;
  s = OpenContentLocked(snapshot);
  if (s != Status::ok) return s;
  size_t logged = 0, later = 0;
  s = ApplyGroupsLocked(groups, &logged, &later);
  if (s == Status::ok) s = log_->Fsync();
  if (s != Status::ok) {
    ReportFileError("cannot log this writer's changes again in", log_path_);
    return s;
  }
  if (kept_there) {
    // Logged again: the kept copy goes (only this writer's part of a file
    // that held changes of another before).
    errno = 0;
    Status k = Status::ok;
    if (kept_from_ == 0) {
      k = fs()->Remove(kept_path_);
    } else {
      std::unique_ptr<WritableFile> f;
      k = fs()->OpenWritable(kept_path_, FileSystem::OpenMode::kAppend, kUserFileMode, &f);
      if (k == Status::ok) k = f->Truncate(kept_from_);
      if (k == Status::ok) k = f->Sync();
      if (f && f->Close() != Status::ok) k = Status::io_error;
    }
    if (k != Status::ok)
      ReportFileError("cannot take this writer's kept changes out of", kept_path_);
  }
  kept_lock.reset();
  std::fprintf(
      stderr,
      "[FLDB] files of %s taken again: %u records found in its log kept, %zu changes of "
      "this writer logged again over them%s\n",
      snapshot_path_.c_str(), found, logged,
      later ? (", " + std::to_string(later) + " left out: another writer changed their keys later")
                  .c_str()
            : "");
  kept_aside_ = false;
  changes_taken_ = false;
  AdoptKeptChangesLocked();
  StartIntegrityCheckLocked();
  return Status::ok;
}

// This writer's changes that no snapshot holds yet, oldest layer first, each
// layer's erases before its upserts.
std::vector<StoreCore::UnsavedChange> StoreCore::UnsavedChangesLocked() const {
  std::vector<UnsavedChange> changes;
  auto take_layer = [&changes](const ExactIndex& index, const TombstoneMap& tombstones) {
    for (const auto& [code, set] : tombstones) {
      for (const OwnedExtraKey& k : set) changes.push_back({true, code, std::string(), k});
    }
    index.Enumerate([&changes](StringView code, const ExtraView& extra, StringView phrase) {
      changes.push_back({false, code.str(), phrase.str(), OwnKey(extra)});
    });
  };
  for (const auto& layer : frozen_) take_layer(layer->index, layer->tombstones);
  take_layer(overlay_index_, tombstones_);
  return changes;
}

// Appends the groups to `log`, each key's changes after a marker carrying
// the state they were made over, and syncs it.
Status StoreCore::AppendChangeGroups(WriteAheadLog* log, const std::vector<ChangeGroup>& groups) {
  Status s = Status::ok;
  for (size_t i = 0; i < groups.size() && s == Status::ok; ++i) {
    // The entries behind the state too (readers that know only the state
    // pass over them), as far as a field holds them.
    const ChangeGroup& g = groups[i];
    const bool parts = g.parts_known && g.base_parts.size() < kMaxFieldBytes;
    s = log->WriteRecord(kWalMarker, g.changes.front().code, ExtraView::Number(g.base_state),
                         parts ? "P" + g.base_parts : std::string());
    for (size_t j = 0; j < groups[i].changes.size() && s == Status::ok; ++j) {
      const UnsavedChange& c = groups[i].changes[j];
      const ExtraView extra =
          c.extra.is_string ? ExtraView::String(c.extra.text) : ExtraView::Number(c.extra.number);
      s = c.erase ? log->AppendErase(c.code, extra) : log->AppendUpsert(c.code, extra, c.phrase);
    }
  }
  return s == Status::ok ? log->Fsync() : s;
}

// Another writer holds the store's files (this writer's log was removed
// under it): what this writer acknowledged and no snapshot holds is written
// into a log of its own beside the store, "<log>.kept", which the next writer
// that opens the store (or this one, once it takes the files back) applies
// and removes. Each key's changes follow a marker that carries the state
// they were made over (KeyStateLocked of the base), so that they are applied
// only where no later change of another writer came first. Appended to when
// it exists; another writer writing it at this moment gets a fresh name,
// which is named in the line (applied by hand).
bool StoreCore::OwnChangesTakenLocked() const {
  uint32_t crc = 0;
  const uint64_t mine = log_ ? log_->GetSize() : 0;
  if (mine == 0 || !log_->PrefixChecksum(&crc)) return false;
  auto begins_with_mine = [&](const std::string& path) {
    SnapshotMapping map;
    return fs()->Map(path, &map) == Status::ok && map && map->size() >= mine &&
           Crc32c(map->data(), mine) == crc;
  };
  if (begins_with_mine(log_path_)) return true;
  // Folded by a snapshot since: the part it folds stands beside it.
  const std::string prev_log = PreviousGenerationOf(log_path_);
  const SnapshotMetadata fold = ReadSnapshotLogFold(fs(), snapshot_path_);
  uint64_t epoch = 0;
  PathInfo info;
  WriteAheadLog folded(fs(), kUserFileMode);
  folded.BindPath(prev_log);
  return fold.has_log_fold && folded.ReadLeadingMarkerNumber(&epoch) == Status::ok &&
         epoch == fold.log_epoch && fs()->Inspect(prev_log, &info) == Status::ok && info.exists &&
         !info.is_link && info.size == fold.log_folded_bytes && begins_with_mine(prev_log);
}

void StoreCore::KeepChangesAsideLocked() {
  if (kept_aside_ || options_.read_only || !initialized_) return;
  const std::vector<ChangeGroup> groups = UnsavedChangeGroupsLocked();
  if (groups.empty()) return;
  size_t count = 0;
  for (const ChangeGroup& g : groups) count += g.changes.size();
  if (OwnChangesTakenLocked()) {
    kept_aside_ = changes_taken_ = true;
    FLDB_LINE_LIMITED(
        "another writer holds %s and took over this writer's log: its %zu changes that no "
        "snapshot of its own holds are in that writer's files; nothing kept aside\n",
        snapshot_path_.c_str(), count);
    return;
  }
  std::string path = log_path_ + ".kept";
  std::unique_ptr<FileLock> lock;
  int64_t holder = 0;
  errno = 0;
  if (fs()->LockFile(path, true, true, &lock, &holder) != Status::ok) {
    path = KeptCopyName(log_path_, "kept");
    lock.reset();
  }
  WriteAheadLog kept(fs(), kUserFileMode);
  errno = 0;
  Status s = kept.Open(path);
  const uint64_t from = kept.GetSize();
  if (s == Status::ok) s = AppendChangeGroups(&kept, groups);
  if (s == Status::ok) s = fs()->SyncDir(DirName(path));
  if (s != Status::ok) {
    FLDB_LINE_LIMITED(
        "cannot keep this writer's %zu changes to %s in %s: %s; they are lost when "
        "it closes\n",
        count, snapshot_path_.c_str(), path.c_str(), ErrnoText(errno));
    return;
  }
  kept_aside_ = true;
  kept_path_ = path;
  kept_from_ = from;
  kept_to_ = kept.GetSize();
  FLDB_LINE_LIMITED(
      "another writer holds %s: this writer's %zu changes that no snapshot holds "
      "are kept in %s%s\n",
      snapshot_path_.c_str(), count, path.c_str(),
      path == log_path_ + ".kept" ? "; the next writer to open the store applies them"
                                  : " (apply them by hand)");
}

// A writer that holds the lock file applies the changes a writer kept aside
// (see KeepChangesAsideLocked) as its own, logged, and removes the file. The
// changes of a key that follow a marker are applied only where the key still
// has the state the marker names: a key changed since (by a writer that
// opened after the changes were made) keeps that later change. A read-only
// store leaves them to the next writer, with a line.
void StoreCore::AdoptKeptChangesLocked() {
  const std::string path = log_path_ + ".kept";
  PathInfo info;
  if (options_.read_only) {
    if (fs()->Inspect(path, &info) == Status::ok && info.exists && info.size > 0) {
      FLDB_LINE_LIMITED(
          "changes another writer kept in %s wait for the next writer to open %s; not shown "
          "here\n",
          path.c_str(), snapshot_path_.c_str());
    }
    return;
  }
  if (!lock_) return;
  if (fs()->Inspect(path, &info) != Status::ok || !info.exists) return;
  std::unique_ptr<FileLock> lock;
  int64_t holder = 0;
  if (fs()->LockFile(path, true, false, &lock, &holder) != Status::ok) return;  // being written
  WriteAheadLog kept(fs(), kUserFileMode);
  kept.BindPath(path);
  kept.set_replay_markers(true);
  // Each marker opens the group of one key's changes; records with no marker
  // before them (files of earlier versions) apply as they stand.
  std::vector<ChangeGroup> groups(1);
  errno = 0;
  Status s = kept.Replay(
      [&](const WriteAheadLog::ReplayRecord& r) -> Status {
        if (r.type == kWalMarker) {
          ChangeGroup g;
          g.base_state = r.extra_number;
          g.parts_known = !r.phrase.empty() && r.phrase[0] == 'P';
          if (g.parts_known) g.base_parts = r.phrase.substr(1);
          groups.push_back(std::move(g));
          return Status::ok;
        }
        if (r.type != kWalUpsert && r.type != kWalErase) return Status::ok;
        UnsavedChange c;
        c.erase = r.type == kWalErase;
        c.code = r.code;
        c.phrase = r.phrase;
        c.extra.is_string = r.extra_is_string ? 1 : 0;
        c.extra.text = r.extra_string;
        c.extra.number = r.extra_number;
        groups.back().changes.push_back(std::move(c));
        return Status::ok;
      },
      false);
  size_t applied = 0, later = 0;
  if (s == Status::ok) s = ApplyGroupsLocked(groups, &applied, &later);
  if (s == Status::ok) s = log_->Fsync();
  if (s == Status::ok) s = fs()->Remove(path);
  if (s != Status::ok) {
    FLDB_LINE_LIMITED("cannot apply the changes another writer kept in %s: %s; the file stays\n",
                      path.c_str(), ErrnoText(errno));
    return;
  }
  FLDB_LINE_LIMITED(
      "%zu changes another writer kept in %s applied to %s%s\n", applied, path.c_str(),
      snapshot_path_.c_str(),
      later ? (", " + std::to_string(later) + " left out: a later change of their keys came first")
                  .c_str()
            : "");
}

// Opens a new log generation: a marker whose number names it. Without it the
// log is simply one that no snapshot has folded.
Status StoreCore::StartLogGenerationLocked() {
  const uint64_t epoch = NewLogEpoch();
  const uint64_t size = log_->GetSize();
  const uint32_t count = log_->GetRecordCount();
  const Status s =
      log_->WriteRecord(kWalMarker, std::string(), ExtraView::Number(epoch), std::string());
  if (s != Status::ok) RollbackLogLocked(size, count);
  log_epoch_ = s == Status::ok ? epoch : 0;
  return s;
}

// The snapshot just written holds the log's records up to the size it
// records; those after it (changes made during the write) are copied into a
// new generation that replaces the log. Until the rename the old log and the
// snapshot's record of it stand; after it the new generation is replayed
// whole. On any failure the old log simply stays.
void StoreCore::DropFoldedLogPartLocked(const SnapshotMetadata& written) {
  if (!written.has_log_fold || !log_->is_open() || log_epoch_ != written.log_epoch) return;
  const uint64_t size = log_->GetSize();
  const uint64_t folded = written.log_folded_bytes;
  SnapshotMapping map;
  if (folded > size || fs()->Map(log_path_, &map) != Status::ok || map->size() < size) return;
  const uint64_t epoch = NewLogEpoch();
  std::string bytes;
  WriteAheadLog::EncodeRecord(kWalMarker, StringView(), ExtraView::Number(epoch), StringView(),
                              &bytes);
  bytes.append(reinterpret_cast<const char*>(map->data()) + folded, size - folded);
  map.reset();
  const std::string tmp = log_path_ + ".tmp";
  std::unique_ptr<WritableFile> f;
  Status s = fs()->OpenWritable(tmp, FileSystem::OpenMode::kTruncate, kUserFileMode, &f);
  if (s == Status::ok) s = f->Append(bytes.data(), bytes.size());
  if (s == Status::ok) s = f->Sync();
  if (f && f->Close() != Status::ok) s = Status::io_error;
  if (s == Status::ok) s = fs()->Rename(tmp, log_path_);
  if (s != Status::ok) {
    (void)fs()->Remove(tmp);  // best effort: the old log stays in use
    return;
  }
  // The old handle writes into the replaced file: appends go to the new one.
  auto fresh = std::make_unique<WriteAheadLog>(fs(), kUserFileMode);
  const Status opened = fresh->Open(log_path_);
  log_ = std::move(fresh);  // closed when the open failed: reopened before the next snapshot
  log_epoch_ = opened == Status::ok ? epoch : 0;
  (void)LockLogLocked();  // the new file; a refusal has its line
  pending_fsync_bytes_ = pending_fsync_records_ = 0;
  (void)fs()->SyncDir(DirName(log_path_));  // the log's Open syncs only a new name
}

// A change never goes into a log without a generation: were the marker of an
// emptied log lost, a snapshot folding the changes written there would name
// generation 0, and so would the next unmarked log, whose changes the replay
// would then pass over.
Status StoreCore::EnsureLogGenerationLocked() {
  if (log_->GetSize() != 0) return Status::ok;
  return StartLogGenerationLocked();
}

// A snapshot that folds the log must name it, and an import must drop it:
// both need the log open. Without, the records would come back over them.
Status StoreCore::ReopenClosedLogLocked() {
  if (options_.read_only || log_->is_open()) return Status::ok;
  Status s = log_->Open(log_path_);
  if (s == Status::ok) s = LockLogLocked();
  if (s != Status::ok) return s;
  if (log_->GetSize() == 0) return StartLogGenerationLocked();
  return log_->ReadLeadingMarkerNumber(&log_epoch_);
}

bool StoreCore::ShouldDedupExtras() const {
  return options_.primary_key_mode == PrimaryKeyMode::unique_code_extra;
}

bool StoreCore::ShouldPreferWalOverwrite() const {
  return options_.primary_key_mode == PrimaryKeyMode::one_per_code && !options_.primary_key_flag;
}

Status StoreCore::HandlePostWalAppendLocked(uint64_t log_size_before) {
  pending_fsync_records_ += 1;
  const uint64_t now = log_->GetSize();
  pending_fsync_bytes_ += now > log_size_before ? now - log_size_before : 0;
  return MaybeAutoFsyncLocked();
}

Status StoreCore::MaybeAutoFsyncLocked() {
  if (options_.fsync_mode == kFsyncNever) return Status::ok;
  if (options_.fsync_mode != kFsyncEveryChange) {
    const bool by_records = options_.fsync_record_threshold != 0 &&
                            pending_fsync_records_ >= options_.fsync_record_threshold;
    const bool by_bytes =
        options_.fsync_byte_threshold != 0 && pending_fsync_bytes_ >= options_.fsync_byte_threshold;
    if (!by_records && !by_bytes) return Status::ok;
  }
  errno = 0;
  const Status s = log_->Fsync();
  if (s == Status::ok) {
    pending_fsync_bytes_ = pending_fsync_records_ = 0;
  } else {
    FLDB_LINE_LIMITED("cannot sync the log %s: %s\n", log_path_.c_str(), ErrnoText(errno));
  }
  return s;
}

// A rollback that fails closes the log, so that nothing is appended behind
// the torn bytes; the log is reopened (its tail cut) before the next snapshot
// or import, and the caller reports its own failure.
void StoreCore::RollbackLogLocked(uint64_t size, uint32_t count) {
  (void)log_->Rollback(size, count);
}

void StoreCore::RefreshPinLocked() {
  auto pools = std::make_shared<std::vector<std::shared_ptr<StringPool>>>();
  pools->push_back(base_pool_);
  pools->push_back(overlay_pool_);
  for (const auto& layer : frozen_) pools->push_back(layer->pool);
  pin_ = std::move(pools);
}

// The old pool lives on in the results that still point into it.
void StoreCore::SetBasePoolLocked(std::shared_ptr<StringPool> pool) {
  base_pool_ = std::move(pool);
  base_index_.BindPool(base_pool_.get());
  base_prefix_.BindPool(base_pool_.get());
  RefreshPinLocked();
}

void StoreCore::NewOverlayLocked() {
  overlay_pool_ = std::make_shared<StringPool>();
  (void)overlay_pool_->Init(0);  // always ok
  (void)overlay_index_.Init(32);
  overlay_index_.ConfigurePrimaryKey(options_.primary_key_mode, options_.primary_key_flag);
  overlay_index_.BindPool(overlay_pool_.get());
  overlay_prefix_.Clear();
  overlay_prefix_.BindPool(overlay_pool_.get());
  ClearTombstonesLocked();
  has_overlay_ = false;
  RefreshPinLocked();
}

// REQUIRES: no snapshot write runs (its frozen layers go too).
void StoreCore::ResetWalLayerLocked(bool truncate_log, bool sync) {
  frozen_.clear();
  NewOverlayLocked();
  pending_fsync_bytes_ = pending_fsync_records_ = 0;
  // The snapshot already holds the records: a log that cannot be emptied is
  // closed by Truncate and reopened (and named) before the next change or
  // snapshot; a marker that fails or is not synced is written again before
  // the next change, and a lost one leaves an empty log, which Init names.
  if (truncate_log && log_ && log_->is_open() && log_->Truncate() == Status::ok &&
      StartLogGenerationLocked() == Status::ok && sync) {
    (void)log_->Fsync();
  }
  if (truncate_log) (void)LockLogLocked();  // the emptied log is a new file
  ReleaseAutoSnapshotReservationLocked();
}

Status StoreCore::WriteWal(bool fsync) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (options_.read_only) return Status::permission_denied;
  Status s = EnsureOwnLogLocked(&lock);
  if (s != Status::ok) return s;
  s = EnsureLogGenerationLocked();
  if (s != Status::ok) return s;
  const uint64_t size = log_->GetSize();
  const uint32_t count = log_->GetRecordCount();
  errno = 0;
  s = log_->AppendMarker();
  if (s != Status::ok) {
    FLDB_LINE_LIMITED("cannot append to the log %s: %s\n", log_path_.c_str(), ErrnoText(errno));
    RollbackLogLocked(size, count);
    return s;
  }
  if (!fsync) return HandlePostWalAppendLocked(size);
  s = log_->Fsync();
  if (s != Status::ok) {
    FLDB_LINE_LIMITED("cannot sync the log %s: %s\n", log_path_.c_str(), ErrnoText(errno));
    RollbackLogLocked(size, count);
    return s;
  }
  pending_fsync_bytes_ = pending_fsync_records_ = 0;
  return Status::ok;
}

// Tombstones ---------------------------------------------------------------

const TombstoneSet* StoreCore::FindTombstonesLocked(StringView code, std::string* scratch) const {
  if (tombstones_.empty()) {
    if (scratch) scratch->clear();
    return nullptr;
  }
  std::string local;
  std::string& key = scratch ? *scratch : local;
  key.assign(code.data ? code.data : "", code.size);
  auto it = tombstones_.find(key);
  return it == tombstones_.end() ? nullptr : &it->second;
}

bool StoreCore::IsTombstonedLocked(const TombstoneSet* set, const ExtraView& extra) const {
  return set != nullptr && set->count(OwnKey(extra)) > 0;
}

StatusOr<bool> StoreCore::AddTombstoneLocked(StringView code, ExtraView extra) {
  TombstoneSet& set = tombstones_[code.str()];
  if (!set.insert(OwnKey(extra)).second) return false;
  ++tombstone_count_;
  has_overlay_ = true;
  return true;
}

void StoreCore::RemoveTombstoneLocked(StringView code, ExtraView extra) {
  auto it = tombstones_.find(code.str());
  if (it == tombstones_.end()) return;
  if (it->second.erase(OwnKey(extra)) > 0 && tombstone_count_ > 0) --tombstone_count_;
  if (it->second.empty()) tombstones_.erase(it);
}

void StoreCore::ClearTombstonesLocked() {
  tombstones_.clear();
  tombstone_count_ = 0;
}

uint64_t StoreCore::EstimateTombstoneMemoryLocked() const { return TombstoneMemory(tombstones_); }

// Statistics ---------------------------------------------------------------

// The frozen layers count with the overlay until a snapshot holds them.
StoreCore::OverlayTotals StoreCore::OverlayTotalsLocked() const {
  OverlayTotals t;
  t.entries = overlay_index_.GetEntryCount();
  t.tombstones = tombstone_count_;
  t.memory = overlay_index_.GetMemoryUsage() + overlay_pool_->GetMemoryUsage() +
             EstimateTombstoneMemoryLocked();
  for (const auto& layer : frozen_) {
    t.entries += layer->index.GetEntryCount();
    t.tombstones += layer->tombstone_count;
    t.memory += layer->index.GetMemoryUsage() + layer->pool->GetMemoryUsage() +
                TombstoneMemory(layer->tombstones);
  }
  return t;
}

// A store that is not open answers empty records: its layers may not exist.
LexiconStats StoreCore::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return LexiconStats();
  const LexiconStats b = base_index_.GetStats(), o = overlay_index_.GetStats();
  const OverlayTotals t = OverlayTotalsLocked();
  LexiconStats s;
  s.entry_count = b.entry_count + t.entries;
  s.bucket_count = b.bucket_count + o.bucket_count;
  for (const auto& layer : frozen_) s.bucket_count += layer->index.GetStats().bucket_count;
  s.load_factor = s.bucket_count ? float(s.entry_count) / float(s.bucket_count) : 0.0f;
  const uint64_t pools = overlay_pool_->GetMemoryUsage();
  uint64_t frozen_pools = 0;
  for (const auto& layer : frozen_) frozen_pools += layer->pool->GetMemoryUsage();
  s.index_memory_bytes = base_index_.GetMemoryUsage() + t.memory - pools - frozen_pools;
  s.pool_memory_bytes = base_pool_->GetMemoryUsage() + pools + frozen_pools;
  if (options_.index_mode == kIndexModeExactAndPrefix) {
    const PrefixIndexStats pb = base_prefix_.GetStats(), po = overlay_prefix_.GetStats();
    s.prefix_code_count = pb.node_count + po.node_count;
    s.prefix_memory_bytes = pb.memory_bytes + po.memory_bytes;
    for (const auto& layer : frozen_) {
      const PrefixIndexStats pf = layer->prefix.GetStats();
      s.prefix_code_count += pf.node_count;
      s.prefix_memory_bytes += pf.memory_bytes;
    }
  }
  s.overlay_memory_bytes = t.memory;
  s.overlay_entry_count = t.entries;
  return s;
}

StoreCore::WalStats StoreCore::GetWalStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return WalStats();
  const OverlayTotals t = OverlayTotalsLocked();
  WalStats w;
  w.overlay_entry_count = t.entries;
  w.tombstone_count = t.tombstones;
  w.overlay_memory_bytes = t.memory;
  w.has_overlay = LayeredLocked();
  w.damaged_log_copy = damaged_log_copy_;
  w.damaged_snapshot_copy = damaged_snapshot_copy_;
  return w;
}

SnapshotMetadata StoreCore::GetLastSnapshotMetadata() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_metadata_;
}

}  // namespace vexa::fldb
