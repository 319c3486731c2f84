// LexiconStore forwards to its implementation (store_core.h), which keeps the
// store's internals out of the public header.
#include "store_core.h"

namespace vexa::fldb {

// Hands each call, arguments and result unchanged, to the one StoreCore made here, which holds the
// state and takes the lock. Init comes first: until the core is initialized, changes, log replay,
// imports and background snapshots return not_initialized.
LexiconStore::LexiconStore() : core_(std::make_unique<StoreCore>()) {}
// Defined where StoreCore is a complete type, as unique_ptr needs to delete it. Can block: the
// core joins its background threads.
LexiconStore::~LexiconStore() = default;

Status LexiconStore::Init(const InitOptions& options) { return core_->Init(options); }

LookupResult<std::vector<LexItem>> LexiconStore::LookupExact(StringView code, size_t offset,
                                                             size_t limit) const {
  return core_->LookupExact(code, offset, limit);
}

LookupResult<PrefixPageResult> LexiconStore::LookupPrefix(StringView prefix, size_t offset,
                                                          size_t limit, bool exact_first) const {
  return core_->LookupPrefix(prefix, offset, limit, exact_first);
}

// The change is logged before it is indexed, and a failed append refuses it. Success may also
// start an automatic snapshot.
Status LexiconStore::Upsert(StringView code, ExtraView extra, StringView phrase) {
  return core_->Upsert(code, extra, phrase);
}

// Erasing an entry that is not visible returns ok and logs nothing.
Status LexiconStore::Erase(StringView code, ExtraView extra) { return core_->Erase(code, extra); }
Status LexiconStore::WriteWal(bool fsync) { return core_->WriteWal(fsync); }
Status LexiconStore::ReplayWal() { return core_->ReplayWal(); }
LexiconStats LexiconStore::GetStats() const { return core_->GetStats(); }
LexiconStore::WalStats LexiconStore::GetWalStats() const { return core_->GetWalStats(); }

SnapshotMetadata LexiconStore::GetLastSnapshotMetadata() const {
  return core_->GetLastSnapshotMetadata();
}

Status LexiconStore::LoadSnapshot(LoadProgress progress, void* user, SnapshotLoadTimings* timings,
                                  PrefixRebuildTimings* prefix_timings,
                                  LoadProgress prefix_progress, void* prefix_user,
                                  bool replay_wal) {
  return core_->LoadSnapshot(progress, user, timings, prefix_timings, prefix_progress, prefix_user,
                             replay_wal);
}

Status LexiconStore::WriteSnapshot(const std::string& path, ProgressCallback progress, void* user) {
  return core_->WriteSnapshot(path, progress, user);
}

Status LexiconStore::RebuildPrefix(PrefixRebuildTimings* timings, LoadProgress progress,
                                   void* user) {
  return core_->RebuildPrefix(timings, progress, user);
}

// When ok is returned, done runs on the writer thread without the store mutex, so it may call the
// store; user must live until then. A second call during a write gets busy_mutating.
Status LexiconStore::WriteSnapshotAsync(const std::string& path, void (*done)(Status, void*),
                                        void* user) {
  return core_->WriteSnapshotAsync(path, done, user);
}

// fill runs with the store mutex held, so calling this store from it would deadlock. Size hints
// may be zero: 1000 expected entries without a byte count reserve for 16000 string bytes.
Status LexiconStore::BulkImportSnapshot(const BulkInsertOptions& options,
                                        const std::function<Status(BulkBuilder::Writer&)>& fill) {
  return core_->BulkImportSnapshot(options, fill);
}

Status LexiconStore::VerifySnapshotCrc(bool async, void (*callback)(Status, const char*, void*),
                                       void* user) {
  return core_->VerifySnapshotCrc(async, callback, user);
}

Status LexiconStore::RebuildOffsetMap() { return core_->RebuildOffsetMap(); }

}  // namespace vexa::fldb
