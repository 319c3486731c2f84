// Upserts, erasures and the log replay that rebuilds them.
#include <cerrno>
#include <cstdio>

#include "kept_copy.h"
#include "line_limit.h"
#include "store_core.h"

namespace vexa::fldb {

namespace {
constexpr uint32_t kUserFileMode = 0600;
}  // namespace

namespace {

bool FieldsFit(StringView code, const ExtraView& extra, StringView phrase) {
  return code.size <= kMaxFieldBytes && phrase.size <= kMaxFieldBytes &&
         (!extra.is_string || extra.len <= kMaxFieldBytes);
}

}  // namespace

Status StoreCore::Upsert(StringView code, ExtraView extra, StringView phrase) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (options_.read_only) return Status::permission_denied;
  if (!FieldsFit(code, extra, phrase)) return Status::invalid_param;
  if (const Status own = EnsureOwnLogLocked(&lock); own != Status::ok) return own;
  const Status s = UpsertInternal(code, extra, phrase, true);
  return s == Status::ok ? OfferAutoSnapshot(&lock) : s;
}

Status StoreCore::Erase(StringView code, ExtraView extra) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  if (options_.read_only) return Status::permission_denied;
  if (!FieldsFit(code, extra, StringView())) return Status::invalid_param;
  if (const Status own = EnsureOwnLogLocked(&lock); own != Status::ok) return own;
  const Status s = EraseInternal(code, extra, true);
  return s == Status::ok ? OfferAutoSnapshot(&lock) : s;
}

Status StoreCore::UpsertInternal(StringView code, ExtraView extra, StringView phrase,
                                 bool write_wal) {
  const bool had_code = overlay_index_.HasCode(code);
  auto code_id = overlay_pool_->Add(code);
  if (!code_id.ok()) return code_id.status;
  auto phrase_id = overlay_pool_->Add(phrase);
  if (!phrase_id.ok()) return phrase_id.status;
  uint32_t extra_id = kNoId;
  ExtraView pooled_extra = extra;
  if (extra.is_string) {
    auto e = overlay_pool_->Add(extra.text());
    if (!e.ok()) return e.status;
    extra_id = e.value;
    pooled_extra = ExtraView::String(overlay_pool_->Get(extra_id));
  }
  const StringView pooled_code = overlay_pool_->Get(code_id.value);
  errno = 0;
  if (write_wal) {
    const Status s = EnsureLogGenerationLocked();
    if (s != Status::ok) {
      FLDB_LINE_LIMITED("cannot start the log %s: %s; the change is refused\n", log_path_.c_str(),
                        ErrnoText(errno));
      return s;
    }
  }
  const uint64_t size = log_->GetSize();
  const uint32_t count = log_->GetRecordCount();
  if (write_wal) {
    const Status s = log_->AppendUpsert(code, extra, phrase);
    if (s != Status::ok) {
      FLDB_LINE_LIMITED("cannot append to the log %s: %s; the change is refused\n",
                        log_path_.c_str(), ErrnoText(errno));
      RollbackLogLocked(size, count);
      return s;
    }
  }
  const Status s =
      overlay_index_.Upsert(pooled_code, pooled_extra, overlay_pool_->Get(phrase_id.value),
                            code_id.value, phrase_id.value, extra_id);
  if (s != Status::ok) {
    if (write_wal) RollbackLogLocked(size, count);
    return s;
  }
  // Where the overlay does not shadow base entries by extra, the tombstone is
  // what keeps an erased base entry erased: it stays.
  if (ShouldDedupExtras() || ShouldPreferWalOverwrite()) RemoveTombstoneLocked(code, extra);
  has_overlay_ = true;
  if (options_.index_mode == kIndexModeExactAndPrefix && !had_code) {
    // A failed prefix insert would hide the code from prefix lookups only;
    // the change itself is logged and visible: report it.
    const Status p = overlay_prefix_.Upsert(pooled_code, code_id.value);
    if (p != Status::ok) return p;
  }
  return write_wal ? HandlePostWalAppendLocked(size) : Status::ok;
}

// Hides the base entries an erase of (code, extra) must hide; true when a new
// tombstone was added.
bool StoreCore::HideBaseEntriesLocked(StringView code, ExtraView extra) {
  bool added = false;
  if (ShouldPreferWalOverwrite()) {
    // One entry per code: the erase removes the code whatever the extra.
    std::vector<ExactIndex::OrderedEntryView> lower;
    if (LowerEntriesLocked(code, &lower) != Status::ok) return false;
    for (const auto& e : lower) {
      auto r = AddTombstoneLocked(code, e.extra);
      added = added || (r.ok() && r.value);
    }
    return added;
  }
  if (!SnapshotContainsEntryLocked(code, extra)) return false;
  auto r = AddTombstoneLocked(code, extra);
  return r.ok() && r.value;
}

Status StoreCore::EraseInternal(StringView code, ExtraView extra, bool write_wal) {
  // Whether the base holds the entry decides what is logged and hidden.
  if (Status c = EnsureBaseCheckedLocked(SegmentChecker::kExactSegments); c != Status::ok) return c;
  if (!ShouldEraseAffectStateLocked(code, extra)) return Status::ok;
  errno = 0;
  if (write_wal) {
    const Status s = EnsureLogGenerationLocked();
    if (s != Status::ok) {
      FLDB_LINE_LIMITED("cannot start the log %s: %s; the erase is refused\n", log_path_.c_str(),
                        ErrnoText(errno));
      return s;
    }
  }
  const uint64_t size = log_->GetSize();
  const uint32_t count = log_->GetRecordCount();
  if (write_wal) {
    const Status s = log_->AppendErase(code, extra);
    if (s != Status::ok) {
      FLDB_LINE_LIMITED("cannot append to the log %s: %s; the erase is refused\n",
                        log_path_.c_str(), ErrnoText(errno));
      RollbackLogLocked(size, count);
      return s;
    }
  }
  const size_t before = overlay_index_.GetCodeEntryCount(code);
  size_t after = before;
  // Every overlay entry (code, extra) goes: the index removes one per call.
  for (size_t prev = before + 1; after > 0 && after < prev;) {
    prev = after;
    const Status s = overlay_index_.Erase(code, extra);
    if (s != Status::ok) {
      if (write_wal) RollbackLogLocked(size, count);
      return s;
    }
    after = overlay_index_.GetCodeEntryCount(code);
  }
  const bool hid_base = HideBaseEntriesLocked(code, extra);
  if (after == before && !hid_base) {
    if (write_wal) RollbackLogLocked(size, count);
    return Status::ok;
  }
  has_overlay_ = true;
  if (options_.index_mode == kIndexModeExactAndPrefix && before > 0 && after == 0) {
    // A code left in the prefix index is passed over by prefix lookups when
    // it has no visible entry, so this cannot show wrong data.
    (void)overlay_prefix_.Erase(code);
  }
  return write_wal ? HandlePostWalAppendLocked(size) : Status::ok;
}

bool StoreCore::ShouldEraseAffectStateLocked(StringView code, ExtraView extra) const {
  if (ShouldPreferWalOverwrite()) {
    return overlay_index_.HasCode(code) || SnapshotHasVisibleEntriesLocked(code);
  }
  auto overlay = overlay_index_.LookupEntries(code);
  if (overlay.ok()) {
    for (const auto& e : overlay.value) {
      if (ExactIndex::ExtraEquals(e.extra, extra)) return true;
    }
  }
  return SnapshotContainsEntryLocked(code, extra);
}

// "Snapshot" here is everything below the overlay: the base and the frozen
// layers a snapshot write is folding into it.
bool StoreCore::SnapshotContainsEntryLocked(StringView code, ExtraView extra) const {
  std::vector<ExactIndex::OrderedEntryView> lower;
  if (LowerEntriesLocked(code, &lower) != Status::ok || lower.empty()) return false;
  const TombstoneSet* tomb = FindTombstonesLocked(code, nullptr);
  for (const auto& e : lower) {
    if (ExactIndex::ExtraEquals(e.extra, extra) && !IsTombstonedLocked(tomb, e.extra)) return true;
  }
  return false;
}

bool StoreCore::SnapshotHasVisibleEntriesLocked(StringView code) const {
  std::vector<ExactIndex::OrderedEntryView> lower;
  if (LowerEntriesLocked(code, &lower) != Status::ok || lower.empty()) return false;
  const TombstoneSet* tomb = FindTombstonesLocked(code, nullptr);
  for (const auto& e : lower) {
    if (!IsTombstonedLocked(tomb, e.extra)) return true;
  }
  return false;
}

Status StoreCore::ReplayWal() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  // The replay rebuilds the layers a snapshot write may be folding.
  if (!WaitForBaseLocked(&lock)) return Status::busy_mutating;
  return ReplayWalLocked();
}

WriteAheadLog::ReplayFn StoreCore::ReplayApplierLocked() {
  return [this](const WriteAheadLog::ReplayRecord& r) -> Status {
    const ExtraView extra =
        r.extra_is_string ? ExtraView::String(r.extra_string) : ExtraView::Number(r.extra_number);
    if (r.type == kWalUpsert) return UpsertInternal(r.code, extra, r.phrase, false);
    if (r.type == kWalErase) return EraseInternal(r.code, extra, false);
    return Status::ok;
  };
}

// Applies the log over the base. Records a snapshot already folded in (same
// log generation, before the recorded size) are passed over.
Status StoreCore::ReplayWalLocked() {
  ResetWalLayerLocked(false);
  const WriteAheadLog::ReplayFn apply = ReplayApplierLocked();
  // The generation and the records from one read: a read-only store beside
  // a writer's swap must not pair the old log's generation with the new
  // log's records.
  const Status s = last_metadata_.has_log_fold
                       ? log_->ReplayAfterFold(last_metadata_.log_epoch,
                                               last_metadata_.log_folded_bytes, apply, true)
                       : log_->ReplayFrom(0, apply, true);
  if (s != Status::corrupted) return s;
  if (!options_.salvage_damaged_log || options_.read_only) {
    FLDB_LINE_LIMITED("WAL damaged: %s (%s); changes before it applied\n", log_path_.c_str(),
                      log_->last_error().c_str());
    return s;
  }
  return SalvageDamagedLogLocked();
}

// The damaged file is kept under a new name, and the store opens with every
// entry of it that can still be read (what `vexa-fldb dump --salvage`
// prints) and, over them, what its log holds; that is written as its new
// snapshot. A copy whose checksums all pass (only its unchecked byte-order
// byte was damaged) is read as it stands.
Status StoreCore::SalvageDamagedSnapshotLocked() {
  const std::string reason = load_error_.empty() ? "empty or missing" : load_error_;
  std::string copy;
  Status s = MoveToKeptCopy(fs(), snapshot_path_, "damaged", &copy);
  if (s != Status::ok) return s;
  const bool whole = LoadSnapshotLocked(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        WalReplayMode::replay, false, copy) == Status::ok;
  bool rebuilt = false, refuted = false;
  if (!whole) s = RebuildFromPreviousLocked(copy, &rebuilt, &refuted);
  SalvageReport report;
  if (s == Status::ok && !whole && !rebuilt) s = SalvageEntriesLocked(copy, &report, !refuted);
  if (s == Status::ok && !rebuilt) s = WriteSnapshotLocked(snapshot_path_, nullptr, nullptr);
  if (s != Status::ok) return s;
  damaged_snapshot_copy_ = copy;
  if (rebuilt) {
    std::fprintf(stderr,
                 "[FLDB] snapshot damaged: %s (%s); kept as %s, opened with its whole content "
                 "built again from %s and %s\n",
                 snapshot_path_.c_str(), reason.c_str(), copy.c_str(),
                 PreviousGenerationOf(snapshot_path_).c_str(),
                 PreviousGenerationOf(log_path_).c_str());
    return Status::ok;
  }
  std::string opened = "its whole content, checksums intact";
  const uint64_t lost = report.claimed > report.kept ? report.claimed - report.kept : 0;
  if (!whole && report.reason.empty()) {
    std::string notes = std::to_string(lost) + " lost";
    if (report.mended) {
      notes += ", one damaged byte mended in " + std::to_string(report.mended) +
               (report.mended == 1 ? " segment" : " segments");
    }
    if (report.by_structure)
      notes += ", cut before or inside its segment table: proven by its layout";
    opened = std::to_string(report.kept) + " entries still readable in it (" + notes +
             ") and the changes its log holds";
  } else if (!whole) {
    opened = "the changes its log holds; no entry of it readable (" + report.reason + "), " +
             std::to_string(lost) + " lost";
    if (report.unproven) {
      opened += "; " + std::to_string(report.unproven) +
                " entries can be read without proof: vexa-fldb dump --salvage --unproven " + copy;
    }
  }
  std::fprintf(stderr, "[FLDB] snapshot damaged: %s (%s); kept as %s, opened with %s\n",
               snapshot_path_.c_str(), reason.c_str(), copy.c_str(), opened.c_str());
  return Status::ok;
}

// The previous generation, proven by its own checksums, with the log records
// the damaged file folded (each proven by its checksum) applied over it in
// their order, written as the damaged file was written: when the pool and the
// index come out as the damaged file's (its table's checksums, or its bytes
// where they are intact, say so), the result is that file's content exactly
// and takes its place; the log is then replayed over it as over the file it
// replaces. Anything else leaves no trace but an empty base.
Status StoreCore::RebuildFromPreviousLocked(const std::string& copy, bool* rebuilt, bool* refuted) {
  *rebuilt = *refuted = false;
  const std::string prev = PreviousGenerationOf(snapshot_path_);
  const std::string prev_log = PreviousGenerationOf(log_path_);
  PathInfo a, b;
  if (fs()->Inspect(prev, &a) != Status::ok || !a.exists || a.is_link ||
      fs()->Inspect(prev_log, &b) != Status::ok || !b.exists || b.is_link) {
    return Status::ok;
  }
  WriteAheadLog older(fs(), kUserFileMode);
  older.BindPath(prev_log);
  uint64_t epoch = 0;
  if (older.ReadLeadingMarkerNumber(&epoch) != Status::ok) return Status::ok;
  // The generation the damaged file folded, when its header still says.
  SnapshotMetadata fold = ReadSnapshotLogFold(fs(), copy);
  if (fold.has_log_fold && (fold.log_epoch != epoch || fold.log_folded_bytes != b.size)) {
    return Status::ok;  // the kept records lead to another file
  }
  fold.has_log_fold = true;
  fold.log_epoch = epoch;
  fold.log_folded_bytes = b.size;
  const std::string out = snapshot_path_ + ".rebuilt";
  bool same = false;
  ResetBaseLocked();
  Status s = LoadSnapshotLocked(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                WalReplayMode::reset, false, prev);
  if (s == Status::ok) {
    const WriteAheadLog::ReplayFn apply = ReplayApplierLocked();
    s = last_metadata_.has_log_fold
            ? older.ReplayAfterFold(last_metadata_.log_epoch, last_metadata_.log_folded_bytes,
                                    apply, true)
            : older.ReplayFrom(0, apply, true);
  }
  if (s == Status::ok) {
    s = WriteCopyLocked(out, fold);
    same = s == Status::ok && SameSnapshotContent(fs(), out, copy);
    // Proven bytes that lead to the damaged file, and differ from it.
    *refuted = s == Status::ok && !same && ReadSnapshotLogFold(fs(), copy).has_log_fold;
  }
  ResetBaseLocked();
  if (!same) {
    (void)fs()->Remove(out);
    return Status::ok;
  }
  errno = 0;
  if (fs()->Rename(out, snapshot_path_) != Status::ok) {
    ReportFileError("cannot put the rebuilt snapshot in place of", snapshot_path_);
    (void)fs()->Remove(out);
    return Status::ok;
  }
  (void)fs()->SyncDir(DirName(snapshot_path_));
  s = LoadSnapshotLocked(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         WalReplayMode::replay, false);
  if (s != Status::ok) return s;
  *rebuilt = true;
  return Status::ok;
}

// The readable entries of the damaged copy become the base, and the log is
// replayed over them as over the file they came from.
Status StoreCore::SalvageEntriesLocked(const std::string& copy, SalvageReport* report,
                                       bool layout_may_prove) {
  ResetBaseLocked();
  BulkBuilder builder;
  BulkBuilder::Options bo;
  bo.primary_key_mode = options_.primary_key_mode;
  bo.primary_key_flag = options_.primary_key_flag;
  Status s = builder.Init(bo);
  if (s != Status::ok) return s;
  SnapshotMetadata md;
  const Status read = SalvageSnapshotEntries(
      fs(), copy,
      [&builder](StringView code, const ExtraView& extra, StringView phrase) {
        return builder.Add(code, extra, phrase) == Status::ok;
      },
      &md, report, [](StringView, const ExtraView&, StringView) {},  // only counted
      layout_may_prove);
  if (s = builder.Finish(); s != Status::ok) return s;
  if (read == Status::ok) {
    AdoptBuiltBaseLocked(&builder);
    // Which log records the file already held, when its header still says.
    last_metadata_.has_log_fold = md.has_log_fold;
    last_metadata_.log_epoch = md.log_epoch;
    last_metadata_.log_folded_bytes = md.log_folded_bytes;
  }
  return ReplayWalLocked();
}

// The overlay holds every change before the damaged record. The damaged log
// is kept under a new name, a fresh log is opened, and the recovered content
// becomes the snapshot, so that nothing depends on the damaged file again.
Status StoreCore::SalvageDamagedLogLocked() {
  const std::string reason = log_->last_error();
  std::string copy;
  log_ = std::make_unique<WriteAheadLog>(fs(), kUserFileMode);
  Status s = MoveToKeptCopy(fs(), log_path_, "damaged", &copy);
  if (s == Status::ok) s = log_->Open(log_path_);
  if (s == Status::ok) s = LockLogLocked();
  if (s == Status::ok) s = StartLogGenerationLocked();
  if (s == Status::ok) s = WriteSnapshotLocked(snapshot_path_, nullptr, nullptr);
  if (s != Status::ok) return s;
  damaged_log_copy_ = copy;
  std::fprintf(stderr, "[FLDB] WAL damaged: %s (%s); kept as %s, changes before it recovered\n",
               log_path_.c_str(), reason.c_str(), copy.c_str());
  return Status::ok;
}

}  // namespace vexa::fldb
