// vexa-fldb: builds, dumps, verifies and describes lexicon snapshots, through
// the library itself.
//
//   vexa-fldb build <entries.txt> <out.fldb> [primary-key-mode]
//       entries: "code<TAB>phrase<TAB>weight" lines; the weight becomes the
//       entry's numeric extra. Mode 0 keep_all (default), 1 one_per_code,
//       2 unique_code_extra.
//   vexa-fldb dump [--salvage] <file.fldb>
//       the entries as "code<TAB>phrase<TAB>extra" lines. --salvage prints
//       what a damaged file still holds, as far as its checksums prove it
//       (one damaged byte of the pool or the index is located by its
//       checksum and mended; the magic, the byte-order byte and the prefix
//       trie do not decide): exactly the entries a salvaging store open keeps.
//   vexa-fldb verify <file.fldb>    checks the segment checksums
//   vexa-fldb stats <file.fldb>     counts and sizes
// A file that is not a snapshot but one of the pinyin engine's own lexicon
// forms (docs/formats/pinyin-dict.md) is named as such, with status 3.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "persistence.h"
#include "vexa/fldb/bulk_builder.h"

using namespace vexa::fldb;

namespace {

int Fail(const std::string& what, Status s) {
  std::fprintf(stderr, "vexa-fldb: %s: %s\n", what.c_str(), StatusToString(s));
  return 1;
}

int Build(const std::string& input, const std::string& output, int mode) {
  std::ifstream in(input, std::ios::binary);
  if (!in) return Fail("cannot read " + input, Status::io_error);
  BulkBuilder builder;
  BulkBuilder::Options o;
  o.primary_key_mode = static_cast<PrimaryKeyMode>(mode);
  Status s = builder.Init(o);
  if (s != Status::ok) return Fail("init", s);
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t t1 = line.find('\t');
    const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t1 == std::string::npos) {
      std::fprintf(stderr, "vexa-fldb: %s:%zu: no tab\n", input.c_str(), number);
      return 1;
    }
    const std::string code = line.substr(0, t1);
    const std::string phrase = line.substr(t1 + 1, t2 == std::string::npos ? t2 : t2 - t1 - 1);
    const uint64_t weight =
        t2 == std::string::npos ? 0 : std::strtoull(line.c_str() + t2 + 1, nullptr, 10);
    if (code.size() > kMaxFieldBytes || phrase.size() > kMaxFieldBytes) {
      std::fprintf(stderr, "vexa-fldb: %s:%zu: field longer than 65535 bytes\n", input.c_str(),
                   number);
      return 1;
    }
    s = builder.Add(code, ExtraView::Number(weight), phrase);
    if (s != Status::ok) return Fail(input + ":" + std::to_string(number), s);
  }
  SnapshotMetadata md;
  md.present = true;
  md.primary_key_mode = o.primary_key_mode;
  s = builder.WriteSnapshot(output, nullptr, nullptr, &md);
  return s == Status::ok ? 0 : Fail("write " + output, s);
}

struct Loaded {
  StringPool pool;
  ExactIndex index;
  PrefixIndex prefix;
  SnapshotMetadata md;
};

Status Load(const std::string& path, Loaded* l) {
  l->index.BindPool(&l->pool);
  l->prefix.BindPool(&l->pool);
  Persistence p;
  const Status s = p.LoadSnapshot(path, &l->index, &l->pool, &l->prefix, nullptr, nullptr, nullptr,
                                  true, false, &l->md);
  if (s != Status::ok && !p.last_error().empty()) {
    std::fprintf(stderr, "vexa-fldb: %s\n", p.last_error().c_str());
  }
  return s;
}

void PrintEntry(StringView code, const ExtraView& extra, StringView phrase) {
  const std::string e = extra.is_string ? extra.text().str() : std::to_string(extra.num);
  std::printf("%s\t%s\t%s\n", code.str().c_str(), phrase.str().c_str(), e.c_str());
}

// The entries a salvaging store open keeps from the same file.
int DumpSalvaged(const std::string& path) {
  std::string detail;
  if (VerifySnapshotFile(nullptr, path, &detail) != Status::ok) {
    std::fprintf(stderr, "vexa-fldb: %s: %s; printing what can be read\n", path.c_str(),
                 detail.c_str());
  }
  SnapshotMetadata md;
  SalvageReport report;
  const Status s = SalvageSnapshotEntries(
      nullptr, path,
      [](StringView code, const ExtraView& extra, StringView phrase) {
        PrintEntry(code, extra, phrase);
        return true;
      },
      &md, &report);
  if (s != Status::ok) {
    std::fprintf(stderr, "vexa-fldb: %s\n", report.reason.c_str());
    return Fail("load " + path, s);
  }
  return 0;
}

int Dump(const std::string& path, bool salvage) {
  if (salvage) return DumpSalvaged(path);
  Loaded l;
  const Status s = Load(path, &l);
  if (s == Status::corrupted) {
    std::fprintf(stderr, "vexa-fldb: dump --salvage %s prints what can still be read\n",
                 path.c_str());
  }
  if (s != Status::ok) return Fail("load " + path, s);
  l.index.Enumerate(PrintEntry);
  return 0;
}

int Verify(const std::string& path) {
  std::string detail;
  const Status s = VerifySnapshotFile(nullptr, path, &detail);
  std::printf("%s: %s\n", path.c_str(), detail.c_str());
  return s == Status::ok ? 0 : 1;
}

int Stats(const std::string& path) {
  Loaded l;
  const Status s = Load(path, &l);
  if (s != Status::ok) return Fail("load " + path, s);
  const LexiconStats is = l.index.GetStats();
  const PrefixIndexStats ps = l.prefix.GetStats();
  std::printf(
      "codes\t%zu\nentries\t%llu\nbuckets\t%llu\nstrings\t%llu\nstring_bytes\t%zu\n"
      "prefix_nodes\t%llu\nprimary_key_mode\t%d\n",
      l.index.GetCodeCount(), static_cast<unsigned long long>(is.entry_count),
      static_cast<unsigned long long>(is.bucket_count),
      static_cast<unsigned long long>(l.pool.size()), l.pool.GetMemoryUsage(),
      static_cast<unsigned long long>(ps.node_count),
      l.md.present ? int(l.md.primary_key_mode) : -1);
  return 0;
}

// The pinyin engine's lexicon image and text form are told apart from a
// snapshot by their leading bytes, as the engine itself does.
int NotASnapshot(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[26] = {};
  in.read(head, sizeof(head));
  const std::string lead(head, static_cast<size_t>(in.gcount()));
  const char* what = nullptr;
  if (lead.rfind("VXPYLEX1", 0) == 0) {
    what = "a pinyin lexicon image (VXPYLEX1)";
  } else if (lead.rfind("# vexa pinyin dictionary", 0) == 0) {
    what = "a pinyin dictionary in text form";
  }
  if (what == nullptr) return 0;
  std::printf(
      "%s: %s, which the pinyin engine module reads itself; not a lexicon snapshot "
      "(docs/formats/pinyin-dict.md)\n",
      path.c_str(), what);
  return 3;
}

int Usage() {
  std::fprintf(stderr,
               "usage: vexa-fldb build <entries.txt> <out.fldb> [mode]\n"
               "       vexa-fldb dump [--salvage] <file.fldb>\n"
               "       vexa-fldb verify|stats <file.fldb>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "build" && (argc == 4 || argc == 5)) {
    const int mode = argc == 5 ? std::atoi(argv[4]) : 0;
    if (mode < 0 || mode > 2) return Usage();
    return Build(argv[2], argv[3], mode);
  }
  if (cmd == "dump" && argc == 4 && std::string(argv[2]) == "--salvage") {
    if (const int other = NotASnapshot(argv[3]); other != 0) return other;
    return Dump(argv[3], true);
  }
  if (argc != 3) return Usage();
  if (cmd != "dump" && cmd != "verify" && cmd != "stats") return Usage();
  if (const int other = NotASnapshot(argv[2]); other != 0) return other;
  if (cmd == "dump") return Dump(argv[2], false);
  if (cmd == "verify") return Verify(argv[2]);
  if (cmd == "stats") return Stats(argv[2]);
  return Usage();
}
