// vexa-fldb: builds, dumps, verifies and describes lexicon snapshots, through
// the library itself.
//
//   vexa-fldb build <entries.txt> <out.fldb> [primary-key-mode]
//       entries: "code<TAB>phrase<TAB>weight" lines; the weight becomes the
//       entry's numeric extra. Mode 0 keep_all (default), 1 one_per_code,
//       2 unique_code_extra. The escapes dump writes (\t \n \r \\ \xHH)
//       stand for the bytes they name; any other backslash is itself.
//   vexa-fldb dump [--salvage [--unproven]] <file.fldb>
//       the entries as "code<TAB>phrase<TAB>extra" lines, each field escaped
//       (a tab, a line end, a backslash, every other control byte, and a "#"
//       that would start a line), so that each entry is one line that build
//       reads back to the same entry. --salvage prints
//       what a damaged file still holds, as far as its checksums prove it
//       (one damaged byte of the pool or the index is located by its
//       checksum and mended when that is proven; the magic, the byte-order byte and the prefix
//       trie do not decide): exactly the entries a salvaging store open keeps.
//       --unproven also prints what parses but no checksum proves, each line
//       with a fourth column "unproven", for recovery by hand; build refuses
//       such rows.
//   vexa-fldb verify <file.fldb>    checks the segment checksums
//   vexa-fldb stats <file.fldb>     counts and sizes
// A file that is not a snapshot but one of the pinyin engine's own lexicon
// forms (docs/formats/pinyin-dict.md) is named as such, with status 3.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "persistence.h"
#include "vexa/fldb/bulk_builder.h"

using namespace vexa::fldb;

namespace {

int Fail(const std::string& what, Status s) {
  std::fprintf(stderr, "vexa-fldb: %s: %s\n", what.c_str(), StatusToString(s));
  return 1;
}

// The mark of a row that no checksum proves, in its fourth column.
constexpr const char* kUnprovenMark = "unproven";

// A field of a dumped row: a tab, a line end, a backslash and every other
// control byte (NUL too) are written as escapes (\t \n \r \\ \xHH), so
// the row stays one row (with its mark, when unproven). `first`: the row's
// first field, whose leading "#" would make build take the row for a comment.
std::string Escaped(StringView s, bool first = false) {
  std::string out;
  out.reserve(s.size);
  for (size_t i = 0; i < s.size; ++i) {
    const auto c = static_cast<unsigned char>(s.data[i]);
    if (first && i == 0 && c == '#') {
      out += "\\x23";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a field of a row stands for: the escapes Escaped writes; any
// other backslash stands for itself.
std::string Unescaped(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[i + 1];
    if (n == 't' || n == 'n' || n == 'r' || n == '\\') {
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : '\\';
      ++i;
    } else if (n == 'x' && i + 3 < s.size() && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A store open for writing holds its lock file and its log: a file built
// over it would replace what it answers from under it, and its next
// snapshot would replace the built file. The locks are held until the
// built file is in place, so no writer opens meanwhile.
int HoldAgainstWriters(const std::string& output, std::vector<std::unique_ptr<FileLock>>* held) {
  // A reader beside no lock file holds a shared lock on the file itself.
  for (const char* suffix : {".lock", ".wal", ""}) {
    std::unique_ptr<FileLock> lock;
    int64_t holder = 0;
    const Status s = DefaultFileSystem()->LockFile(output + suffix, true, false, &lock, &holder);
    if (s == Status::permission_denied) {
      // Readers share the lock file; a writer holds it alone. A shared lock
      // that is granted tells readers from a writer.
      std::unique_ptr<FileLock> shared;
      int64_t reader = 0;
      const bool readers_only = DefaultFileSystem()->LockFile(output + suffix, false, false,
                                                              &shared, &reader) == Status::ok &&
                                shared != nullptr;
      shared.reset();
      const std::string who =
          holder > 0 ? "process " + std::to_string(holder) : std::string("another process");
      std::fprintf(stderr,
                   "vexa-fldb: %s is open for %s in %s; not built (close the store first, "
                   "or build into another file)\n",
                   output.c_str(), readers_only ? "reading" : "writing", who.c_str());
      return 1;
    }
    // The file itself may be a link (replaced, never followed) or another
    // user's: only a reader's lock on it refuses the build.
    if (s != Status::ok && *suffix == '\0') continue;
    if (s != Status::ok) return Fail("cannot lock " + output + suffix, s);
    if (lock) held->push_back(std::move(lock));
  }
  return 0;
}

int Build(const std::string& input, const std::string& output, int mode) {
  std::ifstream in(input, std::ios::binary);
  if (!in) return Fail("cannot read " + input, Status::io_error);
  std::vector<std::unique_ptr<FileLock>> held;
  if (const int refused = HoldAgainstWriters(output, &held); refused != 0) return refused;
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
    // A row dump --salvage --unproven printed: no checksum proves it, and its
    // fields are escaped. It is built only once checked by hand (the mark
    // removed and the escapes written as the bytes they stand for).
    const size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
    if (t3 != std::string::npos && line.compare(t3 + 1, std::string::npos, kUnprovenMark) == 0) {
      std::fprintf(stderr,
                   "vexa-fldb: %s:%zu: a row marked unproven (what a damaged file may have "
                   "held); not built: check it by hand, write its escapes as the bytes they "
                   "stand for and remove the mark\n",
                   input.c_str(), number);
      return 1;
    }
    const std::string code = Unescaped(line.substr(0, t1));
    const std::string phrase =
        Unescaped(line.substr(t1 + 1, t2 == std::string::npos ? t2 : t2 - t1 - 1));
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

// One row of a dump (`mark`: a fourth column), each field escaped.
void PrintRow(StringView code, const ExtraView& extra, StringView phrase, const char* mark) {
  std::string row = Escaped(code, true) + "\t" + Escaped(phrase) + "\t" +
                    (extra.is_string ? Escaped(extra.text()) : std::to_string(extra.num));
  if (mark != nullptr) row += std::string("\t") + mark;
  row += '\n';
  std::fwrite(row.data(), 1, row.size(), stdout);
}

void PrintEntry(StringView code, const ExtraView& extra, StringView phrase) {
  PrintRow(code, extra, phrase, nullptr);
}

// The entries a salvaging store open keeps from the same file; with
// `unproven`, also what parses but no checksum proves, marked "unproven" in a
// fourth column and escaped (build refuses such lines until checked by hand).
int DumpSalvaged(const std::string& path, bool unproven) {
  std::string detail;
  if (VerifySnapshotFile(nullptr, path, &detail) != Status::ok) {
    std::fprintf(stderr, "vexa-fldb: %s: %s; printing what can be read\n", path.c_str(),
                 detail.c_str());
  }
  SnapshotMetadata md;
  SalvageReport report;
  std::function<void(StringView, const ExtraView&, StringView)> unproven_out;
  if (unproven) {
    unproven_out = [](StringView code, const ExtraView& extra, StringView phrase) {
      PrintRow(code, extra, phrase, kUnprovenMark);
    };
  } else {
    unproven_out = [](StringView, const ExtraView&, StringView) {};  // only counted
  }
  const Status s = SalvageSnapshotEntries(
      nullptr, path,
      [](StringView code, const ExtraView& extra, StringView phrase) {
        PrintEntry(code, extra, phrase);
        return true;
      },
      &md, &report, unproven_out);
  const uint64_t lost = report.claimed > report.kept ? report.claimed - report.kept : 0;
  if (s != Status::ok) {
    std::fprintf(stderr, "vexa-fldb: %s: no entry proven (%s), %llu lost\n", path.c_str(),
                 report.reason.c_str(), static_cast<unsigned long long>(lost));
    if (report.unproven && !unproven) {
      std::fprintf(stderr,
                   "vexa-fldb: %llu entries can be read without proof: dump --salvage --unproven "
                   "%s prints them, marked\n",
                   static_cast<unsigned long long>(report.unproven), path.c_str());
    }
    if (unproven && report.unproven) return 0;
    return Fail("load " + path, s);
  }
  if (lost) {
    std::fprintf(stderr, "vexa-fldb: %s: %llu entries proven, %llu lost\n", path.c_str(),
                 static_cast<unsigned long long>(report.kept),
                 static_cast<unsigned long long>(lost));
  }
  return 0;
}

int Dump(const std::string& path, bool salvage, bool unproven = false) {
  if (salvage) return DumpSalvaged(path, unproven);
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
  Status s = VerifySnapshotFile(nullptr, path, &detail);
  // The primary-key mode byte is under no checksum: one that names no mode
  // is damage, as a store's open says.
  std::ifstream in(path, std::ios::binary);
  unsigned char h[48] = {};
  if (s == Status::ok && in.read(reinterpret_cast<char*>(h), sizeof(h)) &&
      (h[41] | h[42] << 8 | h[43] << 16 | uint32_t(h[44]) << 24) == 0x4D455441u && h[46] > 2) {
    detail = "its primary-key mode byte holds " + std::to_string(h[46]) + ", no mode";
    s = Status::corrupted;
  }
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
               "       vexa-fldb dump [--salvage [--unproven]] <file.fldb>\n"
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
  if (cmd == "dump" && argc == 5 && std::string(argv[2]) == "--salvage" &&
      std::string(argv[3]) == "--unproven") {
    if (const int other = NotASnapshot(argv[4]); other != 0) return other;
    return Dump(argv[4], true, true);
  }
  if (argc != 3) return Usage();
  if (cmd != "dump" && cmd != "verify" && cmd != "stats") return Usage();
  if (const int other = NotASnapshot(argv[2]); other != 0) return other;
  if (cmd == "dump") return Dump(argv[2], false);
  if (cmd == "verify") return Verify(argv[2]);
  if (cmd == "stats") return Stats(argv[2]);
  return Usage();
}
