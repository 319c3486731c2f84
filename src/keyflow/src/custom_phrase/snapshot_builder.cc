// Builds a custom-phrase snapshot file from a list of entries, outside the
// live lexicon store, for the bulk path.
#include <string>
#include <vector>

#include "store_internal.h"
#include "vexa/fldb/bulk_builder.h"
#include "vexa/fldb/lexicon_store.h"

namespace vexa::keyflow::custom_phrase {

using vexa::fldb::Status;

// Feeds the entries one by one into a bulk builder and writes the result to the path in one go.
// Extras and values come from the same encoders as logged upserts, so both ways of writing store
// an entry alike. The first failing step ends the work, and a failed Add returns before
// WriteSnapshot is reached.
Status WriteEntriesSnapshot(const std::vector<const CustomEntry*>& entries,
                            const std::string& path) {
  vexa::fldb::BulkBuilder builder;
  vexa::fldb::BulkBuilder::Options options;
  options.expected_entries = entries.size();
  // Key mode and flag match what TryOpenLexiconLocked sets for the live store, which loads this
  // file afterwards; change them together.
  options.primary_key_mode = vexa::fldb::PrimaryKeyMode::unique_code_extra;
  options.primary_key_flag = true;
  Status s = builder.Init(options);
  if (s != Status::ok) return s;
  for (const CustomEntry* e : entries) {
    const std::string value = CustomPhraseStore::EncodeValue(*e);
    s = builder.Add(e->code, CustomPhraseStore::MakeExtra(e->position), value);
    if (s != Status::ok) return s;
  }
  vexa::fldb::SnapshotMetadata md;
  md.present = true;
  md.format_version = 1;
  md.primary_key_mode = options.primary_key_mode;
  md.primary_key_flag = options.primary_key_flag;
  md.index_mode = vexa::fldb::kIndexModeExact;
  return builder.WriteSnapshot(path, nullptr, nullptr, &md, nullptr, 0600);
}

}  // namespace vexa::keyflow::custom_phrase
