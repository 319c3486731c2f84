// Build-time tool: writes the shipped seed stores from their text lists, over
// the public interfaces of the stores that read them.
//   vexa-seed-store-gen customphrase <phrases.txt> <CustomPhrases.fldb>
//     a custom-phrase import file; every entry becomes a system entry
//   vexa-seed-store-gen urlmail <addresses.txt> <UrlMail.fldb>
//     "key [weight]" per line; '#' lines and empty lines skipped
// Entry layouts: vexa/keyflow/custom_phrase_store.h and url_mail_store.h.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vexa/fldb/bulk_builder.h"
#include "vexa/fldb/lexicon_store.h"
#include "vexa/keyflow/custom_phrase_store.h"

namespace {

using vexa::fldb::BulkBuilder;
using vexa::fldb::Status;
using vexa::keyflow::CustomEntry;
using vexa::keyflow::CustomPhraseStore;

// Writes what `add` puts into a builder of the given key mode, with the
// metadata the store checks when it opens the file.
template <typename AddAll>
Status WriteSnapshot(const std::string& path, vexa::fldb::PrimaryKeyMode key_mode, bool key_flag,
                     uint8_t index_mode, size_t expected, AddAll add) {
  BulkBuilder builder;
  BulkBuilder::Options options;
  options.expected_entries = expected;
  options.primary_key_mode = key_mode;
  options.primary_key_flag = key_flag;
  Status s = builder.Init(options);
  if (s != Status::ok) return s;
  s = add(builder);
  if (s != Status::ok) return s;
  vexa::fldb::SnapshotMetadata md;
  md.present = true;
  md.format_version = 1;
  md.primary_key_mode = key_mode;
  md.primary_key_flag = key_flag;
  md.index_mode = index_mode;
  return builder.WriteSnapshot(path, nullptr, nullptr, &md, nullptr, 0600);
}

int CustomPhrases(const char* list, const char* out) {
  std::vector<CustomEntry> entries;
  std::string error;
  if (!CustomPhraseStore::ParseImportFile(list, &entries, &error)) {
    std::fprintf(stderr, "%s: %s\n", list, error.c_str());
    return 1;
  }
  const Status s = WriteSnapshot(
      out, vexa::fldb::PrimaryKeyMode::unique_code_extra, true, vexa::fldb::kIndexModeExact,
      entries.size(), [&](BulkBuilder& builder) {
        for (CustomEntry& e : entries) {
          e.level = 1;
          const Status added = builder.Add(e.code, CustomPhraseStore::MakeExtra(e.position),
                                           CustomPhraseStore::EncodeValue(e));
          if (added != Status::ok) return added;
        }
        return Status::ok;
      });
  return s == Status::ok ? 0 : 1;
}

int Addresses(const char* list, const char* out) {
  std::ifstream in(list, std::ios::binary);
  if (!in) return 1;
  struct Address {
    std::string key;
    uint64_t weight = 1;
  };
  std::vector<Address> addresses;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Address a;
    if (!(fields >> a.key) || a.key[0] == '#') continue;
    fields >> a.weight;
    addresses.push_back(a);
  }
  const Status s = WriteSnapshot(
      out, vexa::fldb::PrimaryKeyMode::one_per_code, false, vexa::fldb::kIndexModeExactAndPrefix,
      addresses.size() + 1, [&](BulkBuilder& builder) {
        for (const Address& a : addresses) {
          const Status added = builder.Add(a.key, vexa::fldb::ExtraView::Number(a.weight), a.key);
          if (added != Status::ok) return added;
        }
        return Status::ok;
      });
  return s == Status::ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s customphrase|urlmail <list> <output.fldb>\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const int rc = kind == "customphrase" ? CustomPhrases(argv[2], argv[3])
                 : kind == "urlmail"    ? Addresses(argv[2], argv[3])
                                        : 2;
  if (rc != 0) std::fprintf(stderr, "%s: could not write %s\n", argv[0], argv[3]);
  return rc;
}
