// CustomPhraseStore lookups and export.
#include <limits>
#include <string>
#include <vector>

#include "store_internal.h"
#include "vexa/fldb/exact_index.h"
#include "vexa/fldb/lexicon_store.h"
#include "vexa/fldb/persistence.h"
#include "vexa/fldb/string_pool.h"
#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow {

using vexa::fldb::Status;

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
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return Status::not_initialized;
    const Status s = CollectEntriesLocked(code, &list, false);
    if (s != Status::ok) return s;
  }
  if (!system_dictionary_enabled()) {
    std::erase_if(list, [](const CustomEntry& e) { return e.level == 1; });
  }
  for (CustomEntry& e : list) e.phrase = RunSogouExpression(e);
  custom_phrase::SortByCodeAndPosition(&list);
  InvokePostProcessHook(list);
  *out = std::move(list);
  return Status::ok;
}

Status CustomPhraseStore::QueryAll(const std::string& code, std::vector<CustomEntry>* out) const {
  if (!out) return Status::invalid_param;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  std::vector<CustomEntry> list;
  const Status s = CollectEntriesLocked(code, &list, true);
  if (s == Status::ok) *out = std::move(list);
  return s;
}

// Reads a snapshot file into entries without touching the live store.
Status CustomPhraseStore::ReadSnapshotEntries(const std::string& path,
                                              std::vector<CustomEntry>* out) const {
  vexa::fldb::ExactIndex index;
  vexa::fldb::StringPool pool;
  Status s = index.Init(128);
  if (s == Status::ok) s = pool.Init(0);
  if (s != Status::ok) return s;
  index.BindPool(&pool);
  vexa::fldb::Persistence persistence;
  s = persistence.LoadSnapshot(path, &index, &pool, nullptr, nullptr, nullptr, nullptr, false,
                               false, nullptr);
  if (s != Status::ok) return s;
  out->clear();
  index.Enumerate([&](vexa::fldb::StringView code, const vexa::fldb::ExtraView& extra,
                      vexa::fldb::StringView value) {
    CustomEntry e;
    if (!DecodeExtra(extra, &e.position)) return;
    DecodeEntry(value, &e);
    e.code = code.str();
    out->push_back(std::move(e));
  });
  return Status::ok;
}

Status CustomPhraseStore::ExportAll(std::vector<CustomEntry>* out,
                                    CustomPhraseLevelFilter filter) const {
  if (!out) return Status::invalid_param;
  out->clear();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return Status::not_initialized;
    path = snapshot_path_;
  }
  std::vector<CustomEntry> all;
  const Status s = ReadSnapshotEntries(path, &all);
  if (s != Status::ok) return s;
  for (CustomEntry& e : all) {
    if ((filter == 0 && e.level != 0) || (filter == 1 && e.level != 1)) continue;
    out->push_back(std::move(e));
  }
  custom_phrase::SortByCodeAndPosition(out);
  return Status::ok;
}

}  // namespace vexa::keyflow
