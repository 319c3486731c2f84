// Loads arbitrary bytes as a lexicon snapshot (from an in-memory file) and
// reads everything the loader adopted; reads them as a salvage would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mem_file_system.h"
#include "persistence.h"

using namespace vexa::fldb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::MemFileSystem fs;
  const std::string path = "/f/s.fldb";
  fs.SetContents(path, std::string(reinterpret_cast<const char*>(data), size));
  std::string detail;
  (void)VerifySnapshotFile(&fs, path, &detail);
  // The salvage reading: checksums (or one mended byte) decide, not the magic;
  // the layout is searched when the table is damaged or cut.
  SnapshotMetadata salvaged;
  SalvageReport report;
  size_t bytes = 0;
  (void)SalvageSnapshotEntries(
      &fs, path,
      [&bytes](StringView c, const ExtraView& e, StringView ph) {
        bytes += c.size + e.len + ph.size;
        return true;
      },
      &salvaged, &report,
      [&bytes](StringView c, const ExtraView& e, StringView ph) {
        bytes += c.size + e.len + ph.size;  // what parses without proof
      });
  for (bool verify : {false, true}) {
    StringPool pool;
    ExactIndex index;
    PrefixIndex prefix;
    index.BindPool(&pool);
    prefix.BindPool(&pool);
    SnapshotMetadata md;
    Persistence p(&fs);
    if (p.LoadSnapshot(path, &index, &pool, &prefix, nullptr, nullptr, nullptr, verify, false,
                       &md) != Status::ok) {
      continue;
    }
    size_t n = 0;
    index.Enumerate(
        [&](StringView c, const ExtraView& e, StringView ph) { n += c.size + e.len + ph.size; });
    std::vector<std::string> codes;
    index.EnumerateCodes([&](StringView c, uint32_t) {
      if (codes.size() < 64) codes.push_back(c.str());
    });
    for (const std::string& c : codes) {
      (void)index.Lookup(c, 0, 16);
      (void)prefix.LookupPrefix(c.substr(0, 1), 8, 0, true);
      (void)prefix.LookupPrefix(c, 8, 1, false);
    }
    (void)prefix.LookupPrefix("", 8, 0, true);
    (void)index.Upsert("new", ExtraView::Number(1), "p", kNoId, kNoId, kNoId);
    if (!codes.empty()) (void)index.Erase(codes[0], ExtraView::Number(0));
    pool.BuildOffsetMap();
  }
  return 0;
}
