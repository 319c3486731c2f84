// Builds a custom-phrase snapshot file from a list of entries, outside the
// live lexicon store, for the bulk path.
#include <string>
#include <vector>

#include "store_internal.h"
#include "vexa/fldb/exact_index.h"
#include "vexa/fldb/persistence.h"
#include "vexa/fldb/string_pool.h"

namespace vexa::keyflow::custom_phrase {

using vexa::fldb::Status;

Status WriteEntriesSnapshot(const std::vector<const CustomEntry*>& entries,
                            const std::string& path) {
  vexa::fldb::StringPool pool;
  vexa::fldb::ExactIndex index;
  Status s = pool.Init(0);
  if (s != Status::ok) return s;
  index.BindPool(&pool);
  index.ConfigurePrimaryKey(vexa::fldb::PrimaryKeyMode::unique_code_extra, true);
  auto loader = index.StartBulkLoad(entries.size());
  for (const CustomEntry* e : entries) {
    const std::string value = CustomPhraseStore::EncodeValue(*e);
    auto code = pool.Add(e->code);
    auto phrase = pool.Add(value);
    if (!code.ok() || !phrase.ok()) return code.ok() ? phrase.status : code.status;
    s = loader.Add(pool.Get(code.value), CustomPhraseStore::MakeExtra(e->position),
                   pool.Get(phrase.value), code.value, phrase.value, vexa::fldb::kNoId);
    if (s != Status::ok) return s;
  }
  loader.Finish();
  vexa::fldb::Persistence::SnapshotMetadata md;
  md.present = true;
  md.format_version = 1;
  md.primary_key_mode = vexa::fldb::PrimaryKeyMode::unique_code_extra;
  md.primary_key_flag = true;
  md.index_mode = 1;
  vexa::fldb::Persistence persistence(nullptr, 0600);
  return persistence.WriteSnapshot(index, pool, path, nullptr, nullptr, &md);
}

}  // namespace vexa::keyflow::custom_phrase
