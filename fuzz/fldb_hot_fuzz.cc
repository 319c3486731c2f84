// Loads arbitrary bytes as a "HOT1" snapshot and, separately, replays them as
// a hotness log (in-memory files), strict and lenient.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mem_file_system.h"
#include "vexa/fldb/hot_ranker.h"

using namespace vexa::fldb;

// Runs the input four times: as snapshot then as log, each lenient then strict. A fresh file
// system and ranker per run keep one reading from affecting the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (int as_log = 0; as_log < 2; ++as_log) {
    for (bool strict : {false, true}) {
      testing::MemFileSystem fs;
      fs.SetContents(as_log ? "/h/x.hotwal" : "/h/x.hotsnap", bytes);
      HotRankerOptions o;
      o.enabled = true;
      o.snapshot_path = "/h/x.hotsnap";
      o.wal_path = "/h/x.hotwal";
      o.strict_snapshot_load = strict;
      o.strict_wal_replay = strict;
      o.association_enabled = true;
      o.file_system = &fs;
      // Declared after the file system and options, so it is destroyed before the file system it
      // was given a pointer to.
      HotRanker r;
      (void)r.Init(o);
      // Same extra and phrase as the choice reported below.
      LexItem item{ExtraView::Number(1), StringView("p")};
      (void)r.PostProcess("ab", {&item, 1}, nullptr, 0, 1);
      (void)r.OnCandidateChosen("ab", ExtraView::Number(1), "p", 1);
      (void)r.FlushHotness();
    }
  }
  return 0;
}
