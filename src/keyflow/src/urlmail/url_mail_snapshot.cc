#include "url_mail_snapshot.h"

#include "vexa/fldb/exact_index.h"
#include "vexa/fldb/persistence.h"
#include "vexa/fldb/string_pool.h"

namespace vexa::keyflow::urlmail {

using vexa::fldb::Status;

Status WriteUrlMailSnapshot(const std::vector<SeedEntry>& entries, const std::string& path) {
  vexa::fldb::StringPool pool;
  vexa::fldb::ExactIndex index;
  Status s = pool.Init(0);
  if (s != Status::ok) return s;
  index.BindPool(&pool);
  index.ConfigurePrimaryKey(vexa::fldb::PrimaryKeyMode::one_per_code, false);
  s = index.Init(entries.size() + 1);
  if (s != Status::ok) return s;
  for (const SeedEntry& e : entries) {
    auto code = pool.Add(e.code);
    auto phrase = pool.Add(e.phrase);
    if (!code.ok() || !phrase.ok()) return code.ok() ? phrase.status : code.status;
    s = index.Upsert(pool.Get(code.value), vexa::fldb::ExtraView::Number(e.weight),
                     pool.Get(phrase.value), code.value, phrase.value, vexa::fldb::kNoId);
    if (s != Status::ok) return s;
  }
  vexa::fldb::Persistence::SnapshotMetadata md;
  md.present = true;
  md.format_version = 1;
  md.primary_key_mode = vexa::fldb::PrimaryKeyMode::one_per_code;
  md.primary_key_flag = false;
  md.index_mode = 2;
  vexa::fldb::Persistence persistence(nullptr, 0600);
  return persistence.WriteSnapshot(index, pool, path, nullptr, nullptr, &md);
}

}  // namespace vexa::keyflow::urlmail
