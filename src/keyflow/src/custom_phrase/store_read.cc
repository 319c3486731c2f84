// CustomPhraseStore lookups and export.
#include <limits>
#include <string>
#include <vector>

#include "store_internal.h"
#include "vexa/fldb/lexicon_store.h"
#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow {

using vexa::fldb::Status;

// Serves lookups by code from the live lexicon and full exports from the snapshot file. Query and
// QueryAll both collect through CollectEntriesLocked, which relies on its caller holding mutex_
// and skips items whose extra is no valid position. Query then filters, expands and reports its
// own copy, while QueryAll returns entries as stored. ExportAll goes through ReadSnapshotEntries
// instead, so it sees what the file holds and not changes that are only in the log.
Status CustomPhraseStore::CollectEntriesLocked(const std::string& code,
                                               std::vector<CustomEntry>* out,
                                               bool include_disabled) const {
  auto items = lexicon_->LookupExact(code, 0, std::numeric_limits<size_t>::max());
  if (!items.ok()) return items.status;
  out->clear();
  for (const vexa::fldb::LexItem& item : items.value) {
    CustomEntry e;
    if (!DecodeExtra(item.extra, &e.position)) continue;
    DecodeEntry(item.phrase, &e);
    if (!e.enabled && !include_disabled) continue;
    e.code = code;
    out->push_back(std::move(e));
  }
  custom_phrase::SortByCodeAndPosition(out);
  return Status::ok;
}

Status CustomPhraseStore::Query(const std::string& code, std::vector<CustomEntry>* out) const {
  if (!out) return Status::invalid_param;
  std::vector<CustomEntry> list;
  {
    // The lock ends with this block because RunSogouExpression and InvokePostProcessHook lock
    // mutex_ themselves; holding it across them would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return Status::not_initialized;
    const Status s = CollectEntriesLocked(code, &list, false);
    if (s != Status::ok) return s;
  }
  if (!system_dictionary_enabled()) {
    std::erase_if(list, [](const CustomEntry& e) { return e.level == 1; });
  }
  // Expansion works on the copy, so the stored macro text stays and each query gets the current
  // time.
  for (CustomEntry& e : list) e.phrase = RunSogouExpression(e);
  custom_phrase::SortByCodeAndPosition(&list);
  // The hook sees the filtered, expanded list before the caller receives it.
  InvokePostProcessHook(list);
  *out = std::move(list);
  return Status::ok;
}

Status CustomPhraseStore::QueryAll(const std::string& code, std::vector<CustomEntry>* out) const {
  if (!out) return Status::invalid_param;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  std::vector<CustomEntry> list;
  // Disabled entries are included and macros stay unexpanded, so the caller sees the raw phrases.
  const Status s = CollectEntriesLocked(code, &list, true);
  if (s == Status::ok) *out = std::move(list);
  return s;
}

// Reads a snapshot file into entries without touching the live store: a
// second, read-only store over the file, without its log, walked page by
// page in code order.
Status CustomPhraseStore::ReadSnapshotEntries(const std::string& path,
                                              std::vector<CustomEntry>* out) const {
  uint64_t size = 0;
  bool exists = false;
  Status s = vexa::fldb::DefaultFileSystem()->FileSize(path, &size, &exists);
  if (s != Status::ok) return s;
  vexa::fldb::LexiconStore reader;
  vexa::fldb::InitOptions options;
  options.snapshot_path = path.c_str();
  // The walk below uses LookupPrefix, hence a prefix index here, though the live store is opened
  // with the exact one alone.
  options.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
  options.read_only = true;
  options.replay_wal_on_load = false;
  options.auto_snapshot = false;
  s = reader.Init(options);
  if (s != Status::ok) return s;
  out->clear();
  constexpr size_t kPage = 4096;
  for (size_t offset = 0;;) {
    auto page = reader.LookupPrefix("", offset, kPage, false);
    // A failure on a later page leaves the earlier pages in out; ExportAll therefore reads into a
    // local list.
    if (!page.ok()) return page.status;
    for (size_t i = 0; i < page.value.items.size(); ++i) {
      const vexa::fldb::LexItem& item = page.value.items[i];
      CustomEntry e;
      if (!DecodeExtra(item.extra, &e.position)) continue;
      DecodeEntry(item.phrase, &e);
      // codes and items run in parallel, so index i must serve both.
      e.code = page.value.codes[i].str();
      out->push_back(std::move(e));
    }
    if (!page.value.has_more) return Status::ok;
    offset = page.value.next_offset;
  }
}

Status CustomPhraseStore::ExportAll(std::vector<CustomEntry>* out,
                                    CustomPhraseLevelFilter filter) const {
  if (!out) return Status::invalid_param;
  // Cleared before the other checks, so a failed export leaves an empty list, whereas a failed
  // Query leaves out untouched.
  out->clear();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return Status::not_initialized;
    // Only the path is copied under mutex_; reading the whole file does not hold up lookups.
    path = snapshot_path_;
  }
  std::vector<CustomEntry> all;
  const Status s = ReadSnapshotEntries(path, &all);
  if (s != Status::ok) return s;
  for (CustomEntry& e : all) {
    // Filter 0 keeps level 0, filter 1 keeps level 1, and any other value keeps both.
    if ((filter == 0 && e.level != 0) || (filter == 1 && e.level != 1)) continue;
    out->push_back(std::move(e));
  }
  custom_phrase::SortByCodeAndPosition(out);
  return Status::ok;
}

}  // namespace vexa::keyflow
