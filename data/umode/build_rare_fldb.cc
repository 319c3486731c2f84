// Build-time tool: turns the rare-character table written by
// gen_rare_chars.py ("<code>\t<character>" lines, sorted) into the lexicon
// snapshot U mode opens. Each character is stored under its code with its
// code point as the numeric extra, so the entries of one code come back in
// code-point order.
//
// Usage: build_rare_fldb <table.tsv> <output.fldb>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vexa/fldb/lexicon_store.h"

namespace {

uint32_t FirstCodePoint(const std::string& utf8) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
  if (utf8.empty()) return 0;
  if (p[0] < 0x80) return p[0];
  int n = p[0] >= 0xF0 ? 3 : p[0] >= 0xE0 ? 2 : 1;
  uint32_t cp = p[0] & (0x3F >> n);
  for (int i = 1; i <= n && i < static_cast<int>(utf8.size()); ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return cp;
}

int Fail(const char* what, vexa::fldb::Status status) {
  std::fprintf(stderr, "build_rare_fldb: %s: %s\n", what, vexa::fldb::StatusToString(status));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: build_rare_fldb <table.tsv> <output.fldb>\n");
    return 2;
  }
  const std::string output = argv[2];
  const std::string work = output + ".build";
  unlink(work.c_str());
  unlink((work + ".wal").c_str());
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "build_rare_fldb: cannot read %s\n", argv[1]);
    return 1;
  }
  vexa::fldb::InitOptions options;
  options.snapshot_path = work.c_str();
  options.index_mode = vexa::fldb::kIndexModeExact;
  options.load_snapshot_on_init = false;
  options.auto_snapshot = false;
  options.fsync_record_threshold = 1u << 30;
  options.fsync_byte_threshold = 1u << 30;
  int rc = 0;
  {
    vexa::fldb::LexiconStore store;
    vexa::fldb::Status s = store.Init(options);
    if (s != vexa::fldb::Status::ok) return Fail("init", s);
    std::string line;
    while (rc == 0 && std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      size_t tab = line.find('\t');
      if (tab == 0 || tab == std::string::npos || tab + 1 == line.size()) {
        std::fprintf(stderr, "build_rare_fldb: bad line: %s\n", line.c_str());
        rc = 1;
        break;
      }
      std::string phrase = line.substr(tab + 1);
      s = store.Upsert(vexa::fldb::StringView(line.data(), tab),
                       vexa::fldb::ExtraView::Number(FirstCodePoint(phrase)), phrase);
      if (s != vexa::fldb::Status::ok) rc = Fail("upsert", s);
    }
    if (rc == 0) {
      s = store.WriteSnapshot(output, nullptr, nullptr);
      if (s != vexa::fldb::Status::ok) rc = Fail("write snapshot", s);
    }
  }
  unlink(work.c_str());
  unlink((work + ".wal").c_str());
  return rc;
}
