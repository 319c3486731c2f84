/*
 * Feeds the entries one by one to a bulk builder and then writes them out with metadata, returning
 * the first status that is not ok, so a refused entry means no snapshot is written.
 */
#include "url_mail_snapshot.h"

#include "vexa/fldb/bulk_builder.h"
#include "vexa/fldb/lexicon_store.h"

namespace vexa::keyflow::urlmail {

using vexa::fldb::Status;

Status WriteUrlMailSnapshot(const std::vector<SeedEntry>& entries, const std::string& path) {
  vexa::fldb::BulkBuilder builder;
  vexa::fldb::BulkBuilder::Options options;
  options.expected_entries = entries.size() + 1;
  options.primary_key_mode = vexa::fldb::PrimaryKeyMode::one_per_code;
  options.primary_key_flag = false;
  Status s = builder.Init(options);
  if (s != Status::ok) return s;
  for (const SeedEntry& e : entries) {
    s = builder.Add(e.code, vexa::fldb::ExtraView::Number(e.weight), e.phrase);
    if (s != Status::ok) return s;
  }
  vexa::fldb::SnapshotMetadata md;
  // UrlMailStore opens its lexicon with this key mode, flag and index mode, so both places must
  // change together.
  md.present = true;
  md.format_version = 1;
  md.primary_key_mode = options.primary_key_mode;
  md.primary_key_flag = options.primary_key_flag;
  md.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
  return builder.WriteSnapshot(path, nullptr, nullptr, &md, nullptr, 0600);
}

}  // namespace vexa::keyflow::urlmail
