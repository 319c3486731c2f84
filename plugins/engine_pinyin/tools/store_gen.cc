// Build-time writer of the shipped pinyin lexicon snapshot: reads the
// dictionary text form (docs/formats/pinyin-dict.md) and writes every entry
// into a lexicon store, code = the spelled syllables, extra = the weight,
// phrase = the word (store_dictionary.h). A stand-in until the lexicon
// store's own bulk builder takes over this step.
//
// Usage: vexa-pinyin-store-gen <dictionary text> <snapshot>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "dictionary_load.h"
#include "vexa/fldb/lexicon_store.h"

namespace {

bool write_store(std::ifstream& in, const std::string& out) {
  std::remove(out.c_str());
  std::remove((out + ".wal").c_str());
  vexa::fldb::InitOptions options;
  options.snapshot_path = out.c_str();
  options.index_mode = vexa::pinyin::StoreLayout::kIndexMode;
  options.load_snapshot_on_init = false;
  options.replay_wal_on_load = false;
  options.auto_snapshot = false;
  options.fsync_mode =
      vexa::fldb::kFsyncNever;  // the snapshot is synced when written; the log is thrown away
  options.primary_key_mode = vexa::fldb::PrimaryKeyMode::keep_all;
  vexa::fldb::LexiconStore store;
  if (store.Init(options) != vexa::fldb::Status::ok) return false;
  std::string line;
  size_t count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
    uint64_t weight = 0;
    auto [end, ec] = std::from_chars(line.data() + tab2 + 1, line.data() + line.size(), weight);
    if (ec != std::errc() || end != line.data() + line.size()) continue;
    std::string text = line.substr(0, tab1), code = line.substr(tab1 + 1, tab2 - tab1 - 1);
    if (store.Upsert(code, vexa::fldb::ExtraView::Number(weight), text) != vexa::fldb::Status::ok) {
      return false;
    }
    ++count;
  }
  bool ok = count > 0 && store.WriteSnapshot(out, nullptr, nullptr) == vexa::fldb::Status::ok;
  std::remove((out + ".wal").c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vexa-pinyin-store-gen <dictionary text> <snapshot>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in || !write_store(in, argv[2])) {
    std::cerr << "cannot write the pinyin lexicon " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
