// Replays arbitrary bytes as a write-ahead log (an in-memory file): strict,
// lenient, into an index, through the store, and after the opening cut.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exact_index.h"
#include "mem_file_system.h"
#include "string_pool.h"
#include "vexa/fldb/lexicon_store.h"
#include "write_ahead_log.h"

using namespace vexa::fldb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::MemFileSystem fs;
  const std::string path = "/f/s.fldb";
  fs.SetContents(path + ".wal", std::string(reinterpret_cast<const char*>(data), size));
  size_t seen = 0;
  // Returns ok for each record, so the callback never gives replay a reason to stop.
  auto fn = [&](const WriteAheadLog::ReplayRecord& r) {
    seen += r.code.size() + r.phrase.size();
    return Status::ok;
  };
  {
    // The inner scope destroys this log before the stores below open the same file system.
    WriteAheadLog log(&fs);
    log.BindPath(path + ".wal");
    (void)log.Replay(fn, true);
    (void)log.Replay(fn, false);
    StringPool pool;
    ExactIndex index;
    (void)pool.Init(0);
    (void)index.Init(0);
    // Both objects must be initialised and the index bound to the pool before replay fills them
    // together.
    index.BindPool(&pool);
    (void)log.Replay(&index, &pool, false);
  }
  // keep_all comes first and is the one writable open. The three modes share one file system, so
  // whatever that open changes in the log is what the two read-only opens then see.
  for (auto mode : {PrimaryKeyMode::keep_all, PrimaryKeyMode::one_per_code,
                    PrimaryKeyMode::unique_code_extra}) {
    InitOptions o;
    // Borrows the characters of path, which must stay alive and unmodified while the options are
    // in use.
    o.snapshot_path = path.c_str();
    o.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
    o.fsync_mode = vexa::fldb::kFsyncNever;
    o.read_only = mode != PrimaryKeyMode::keep_all;
    o.primary_key_mode = mode;
    o.primary_key_flag = mode != PrimaryKeyMode::one_per_code;
    o.file_system = &fs;
    LexiconStore store;
    if (store.Init(o) == Status::ok) {
      store.LookupPrefix("", 0, 16, true);
      store.LookupExact("a", 0, 16);
    }
  }
  return 0;
}
