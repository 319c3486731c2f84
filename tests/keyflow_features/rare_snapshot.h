// Writes small rare-character lexicon snapshots for U-mode tests.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "vexa/fldb/lexicon_store.h"

namespace vexa::keyflow::testing {

// Entries (code, character) get ascending numeric extras in the given order.
inline bool WriteRareSnapshot(const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string work = path + ".build";
  fldb::InitOptions options;
  options.snapshot_path = work.c_str();
  options.index_mode = vexa::fldb::kIndexModeExact;
  options.load_snapshot_on_init = false;
  options.auto_snapshot = false;
  bool ok = false;
  {
    fldb::LexiconStore store;
    ok = store.Init(options) == fldb::Status::ok;
    uint64_t extra = 0;
    for (const auto& [code, phrase] : entries) {
      ok = ok && store.Upsert(code, fldb::ExtraView::Number(++extra), phrase) == fldb::Status::ok;
    }
    ok = ok && store.WriteSnapshot(path, nullptr, nullptr) == fldb::Status::ok;
  }
  unlink(work.c_str());
  unlink((work + ".wal").c_str());
  return ok;
}

}  // namespace vexa::keyflow::testing
