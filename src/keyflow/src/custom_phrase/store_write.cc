// CustomPhraseStore changes: the small path (one logged upsert per entry) and
// the bulk path (a new snapshot built off the store mutex), deletes and
// switches. Every successful change ends with the snapshot file rewritten.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store_internal.h"
#include "vexa/fldb/lexicon_store.h"
#include "vexa/fldb/types.h"
#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow {

using vexa::fldb::Status;

Status CustomPhraseStore::Upsert(const std::vector<CustomEntry>& entries) {
  if (entries.empty()) return Status::invalid_param;
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return Status::not_initialized;
  }
  return WriteEntriesLocked(entries);
}

Status CustomPhraseStore::UpdatePhrase(const std::string& code, uint16_t position,
                                       const std::string& phrase, bool enabled) {
  return Upsert({CustomEntry{code, position, phrase, enabled, 0}});
}

Status CustomPhraseStore::ImportParsedFile(const std::vector<CustomEntry>& entries) {
  if (entries.empty()) return Status::invalid_param;
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return Status::not_initialized;
  }
  return WriteEntriesLocked(entries);
}

bool CustomPhraseStore::ShouldUseBulkPath(size_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count > small_batch_threshold_;
}

Status CustomPhraseStore::WriteEntriesLocked(const std::vector<CustomEntry>& entries) {
  return ShouldUseBulkPath(entries.size()) ? BulkImportLocked(entries)
                                           : UpsertSmallBatchLocked(entries);
}

// Writing the snapshot reloads it, which ends every lookup view: mutex_.
Status CustomPhraseStore::WriteSnapshotLocked() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Status s = lexicon_->WriteSnapshot(snapshot_path_, nullptr, nullptr);
  snapshot_current_ = s == Status::ok;
  return s;
}

Status CustomPhraseStore::UpsertSmallBatchLocked(const std::vector<CustomEntry>& entries) {
  for (const CustomEntry& e : entries) {
    const std::string value = EncodeValue(e);
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_current_ = false;
    const Status s = lexicon_->Upsert(e.code, MakeExtra(e.position), value);
    if (s != Status::ok) return s;
  }
  return WriteSnapshotLocked();
}

// Every stored entry the batch does not name is carried into the new content
// (a batch entry wins on equal code and position, a later one over an earlier
// one): the bulk path must never drop what the user or the seed stored.
Status CustomPhraseStore::BulkImportLocked(const std::vector<CustomEntry>& entries) {
  // The same limits as a logged upsert, checked before anything is written.
  for (const CustomEntry& e : entries) {
    if (e.code.size() > vexa::fldb::kMaxFieldBytes ||
        e.phrase.size() + 1 > vexa::fldb::kMaxFieldBytes) {
      return Status::invalid_param;
    }
  }
  // The file must hold everything (and the log nothing) before it is replaced;
  // it normally does, and folding again would hold up lookups for a sync.
  Status s = snapshot_current_ ? Status::ok : WriteSnapshotLocked();
  if (s != Status::ok) return s;
  std::vector<CustomEntry> stored;
  s = ReadSnapshotEntries(snapshot_path_, &stored);
  if (s != Status::ok) return s;
  std::map<std::pair<std::string, uint16_t>, const CustomEntry*> merged;
  for (const CustomEntry& e : stored) merged[{e.code, e.position}] = &e;
  for (const CustomEntry& e : entries) merged[{e.code, e.position}] = &e;
  std::vector<const CustomEntry*> content;
  content.reserve(merged.size());
  for (const auto& [key, entry] : merged) content.push_back(entry);
  s = custom_phrase::WriteEntriesSnapshot(content, snapshot_path_);
  if (s != Status::ok) return s;
  std::lock_guard<std::mutex> lock(mutex_);
  s = lexicon_->LoadSnapshot(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
  snapshot_current_ = s == Status::ok;
  return s;
}

Status CustomPhraseStore::FindUserEntryLocked(const std::string& code, uint16_t position,
                                              CustomEntry* out) const {
  std::vector<CustomEntry> all;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  const Status s = CollectEntriesLocked(code, &all, true);
  if (s != Status::ok) return s;
  for (const CustomEntry& e : all) {
    if (e.position != position) continue;
    if (e.level != 0) return Status::permission_denied;
    *out = e;
    return Status::ok;
  }
  return Status::invalid_param;
}

Status CustomPhraseStore::Delete(const std::string& code, uint16_t position) {
  CustomEntry key{code, position, {}, true, 0};
  return DeleteMany({key}, nullptr);
}

Status CustomPhraseStore::SetEnabled(const std::string& code, uint16_t position, bool enabled) {
  CustomEntry key{code, position, {}, true, 0};
  return SetEnabledMany({key}, enabled, nullptr);
}

Status CustomPhraseStore::DeleteMany(const std::vector<CustomEntry>& keys,
                                     std::vector<Status>* results) {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  return ChangeManyLocked(keys, true, false, results);
}

Status CustomPhraseStore::SetEnabledMany(const std::vector<CustomEntry>& keys, bool enabled,
                                         std::vector<Status>* results) {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  return ChangeManyLocked(keys, false, enabled, results);
}

// One snapshot write for the whole command, and none when nothing changed.
Status CustomPhraseStore::ChangeManyLocked(const std::vector<CustomEntry>& keys, bool erase,
                                           bool enabled, std::vector<Status>* results) {
  if (results) results->clear();
  Status first = Status::ok;
  bool changed = false;
  for (const CustomEntry& key : keys) {
    CustomEntry entry;
    Status s = FindUserEntryLocked(key.code, key.position, &entry);
    if (s == Status::ok && (erase || entry.enabled != enabled)) {
      entry.enabled = enabled;
      std::lock_guard<std::mutex> lock(mutex_);
      snapshot_current_ = false;
      s = erase ? lexicon_->Erase(key.code, MakeExtra(key.position))
                : lexicon_->Upsert(entry.code, MakeExtra(entry.position), EncodeValue(entry));
      changed = changed || s == Status::ok;
    }
    if (results) results->push_back(s);
    if (first == Status::ok) first = s;
  }
  if (changed) {
    const Status s = WriteSnapshotLocked();
    if (first == Status::ok) first = s;
  }
  return first;
}

}  // namespace vexa::keyflow
