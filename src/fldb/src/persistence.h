// Persistence reads and writes the "FLDB001" snapshot file: a string pool, an
// exact index and a prefix trie, each a checksummed segment. Every byte is
// described in docs/formats/fldb-snapshot.md; the constants below are frozen.
//
// Thread safety: no lock; the caller keeps the objects it passes unchanged
// during a call. Each call is independent apart from last_error().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exact_index.h"
#include "prefix_index.h"
#include "string_pool.h"
#include "vexa/fldb/file_system.h"
#include "vexa/fldb/status.h"

namespace vexa::fldb {

inline constexpr uint32_t kSnapshotHeaderSize = 72;
inline constexpr uint32_t kSnapshotHeaderArea = 128;
inline constexpr uint32_t kMetadataTag = 0x4D455441;
// Our record in the reserved header bytes (72..127): which log generation the
// snapshot already contains. Readers that do not know it ignore it.
inline constexpr uint32_t kLogFoldTag = 0x444C4F46;
inline constexpr uint16_t kPrefixSegment = 3;
inline constexpr uint32_t kFlagsPlain = 0x0A;
inline constexpr uint32_t kFlagsWithPrefix = 0x3B;
inline constexpr uint32_t kFlagPrefixData = 0x10;
inline constexpr uint32_t kFlagPrefixRanges = 0x20;
// The reason given when a mapped snapshot's file was changed in place.
inline constexpr const char* kChangedInPlace = "the file was changed in place while open";

class Persistence {
 public:
  using SnapshotMetadata = ::vexa::fldb::SnapshotMetadata;
  using SnapshotLoadTimings = ::vexa::fldb::SnapshotLoadTimings;

  using DoneCallback = void (*)(Status status, const char* detail, void* user);

  // fs null: the POSIX file system. Written files get `file_mode`.
  explicit Persistence(FileSystem* fs = nullptr, uint32_t file_mode = 0644);

  // Writes path + ".tmp", syncs it, renames it over path and syncs the folder.
  Status WriteSnapshot(const ExactIndex& index, const StringPool& pool, const std::string& path,
                       ProgressCallback progress, void* user, const SnapshotMetadata* metadata);
  Status LoadSnapshot(const std::string& path, ExactIndex* index, StringPool* pool,
                      PrefixIndex* prefix, ProgressCallback progress, void* user,
                      SnapshotLoadTimings* timings, bool verify_crc, bool build_offset_map,
                      SnapshotMetadata* metadata);
  // With async the check runs on a new thread: handed to *thread when given
  // (the caller joins it), detached otherwise.
  Status VerifySnapshotCrc(const std::string& path, bool async, DoneCallback done, void* user,
                           std::thread* thread = nullptr);
  uint32_t ComputeCrc32c(const uint8_t* data, size_t len) const;
  // Salvage reading: a damaged byte-order byte is passed over (the checksums
  // still decide whether the content is whole).
  void set_ignore_byte_order(bool ignore) { ignore_byte_order_ = ignore; }
  // The last load left out a damaged prefix trie (see LoadSnapshot).
  bool trie_rebuilt() const { return trie_rebuilt_; }
  const std::string& last_error() const { return last_error_; }
  // errno of the last failure (0: the system gave no reason).
  int last_errno() const { return last_errno_; }
  // The file the last successful load mapped.
  const SnapshotMapping& mapping() const { return mapping_; }

 private:
  Status Fail(Status s, std::string message);

  FileSystem* fs_;
  uint32_t file_mode_;
  std::string last_error_;
  int last_errno_ = 0;
  SnapshotMapping mapping_;
  bool ignore_byte_order_ = false;
  bool trie_rebuilt_ = false;
};

// What a damaged snapshot still holds, as far as its checksums prove it (what
// `vexa-fldb dump --salvage` prints): the entries of its pool and its index
// when both pass their checksums, or pass once one damaged byte is mended
// that is proven: the one byte that explains the checksum, and one that
// shows itself (the segments show signs of damage without the mend and none
// with it; see docs/formats/fldb-snapshot.md). The segments are looked for
// where the table says and where the writer's layout puts them (sized by
// their own headers), so a damaged table entry or segment count loses
// nothing that a checksum of the table still proves. A file cut before its
// table or inside it has lost the checksums the cut took: the pool and the
// index in the writer's layout, whole, with the header's entry count and no
// sign of damage, prove their entries then. Neither the magic, the byte-order byte nor the prefix
// trie decide. An entry whose code, phrase or string extra names no string of the pool is left out.
// `layout_may_prove` false: nothing is proven by the layout alone (a whole
// previous generation of the file gave other bytes). `keep` answers whether it took the entry.
// Content that parses but is not proven goes to `unproven` unmended (when given; the status is
// corrupted all the same).
struct SalvageReport {
  uint64_t kept = 0;          // entries `keep` took
  uint64_t claimed = 0;       // entries the file says it holds
  uint64_t unproven = 0;      // entries handed to `unproven`
  uint32_t mended = 0;        // segments read after one damaged byte was mended
  bool by_structure = false;  // proven by the layout alone (cut before or in its table)
  std::string reason;         // why nothing could be proven (empty when read)
};
Status SalvageSnapshotEntries(
    FileSystem* fs, const std::string& path,
    const std::function<bool(StringView code, const ExtraView& extra, StringView phrase)>& keep,
    SnapshotMetadata* metadata, SalvageReport* report,
    const std::function<void(StringView code, const ExtraView& extra, StringView phrase)>&
        unproven = {},
    bool layout_may_prove = true);

// The single damaged bytes of an n-byte segment that would explain the
// difference between its CRC-32C and the stored one: how many (2 stands for
// two or more), and the place and the change of the one found. Damage of
// more bytes meets such a chance explanation in about one segment in
// 2^32 / (255 n).
uint32_t SingleByteExplanations(uint64_t n, uint32_t difference, uint64_t* byte, uint8_t* mask);

// The log-fold record of the snapshot file at `path` (has_log_fold false when
// its header holds none or the file cannot be read). The record is under no
// checksum.
SnapshotMetadata ReadSnapshotLogFold(FileSystem* fs, const std::string& path);
// Whether the pool and the index of `rebuilt` (a whole snapshot, just written)
// are those of the damaged snapshot `damaged`, byte for byte: each proven by
// a checksum that the damaged file's segment table still holds, or standing
// unchanged in the damaged file at its own place.
bool SameSnapshotContent(FileSystem* fs, const std::string& rebuilt, const std::string& damaged);

// The CRC check on the calling thread: status and detail text.
Status VerifySnapshotFile(FileSystem* fs, const std::string& path, std::string* detail);
// The same over a file already mapped.
Status VerifySnapshotBytes(const MappedRegion& map, std::string* detail);
// Whether a loaded snapshot's file still holds the bytes that were loaded
// from it. A mapping that reports a possible change (a lease broken, a new
// modification time) is no damage by itself: the header area, the segment
// table and every segment's checksum are compared with those seen at the
// load, and the watch goes on when all match. Safe from any thread.
class MappingWatch {
 public:
  explicit MappingWatch(SnapshotMapping map);
  // False once the bytes differ (for good); the comparison runs only after
  // the mapping reported a possible change.
  bool Unchanged();
  // After Unchanged() answered false: whether the file holds the loaded
  // bytes again (the same bytes written over it: dd, cat >, a backup of an
  // unchanged file restored). The mapping is restored where a cut left pages
  // of zeros, and the watch goes on. Compares only what is needed to tell a
  // file that differs (the header area and the table first).
  bool Recovered();

 private:
  struct Segment {
    uint64_t offset;
    uint64_t size;
    uint32_t crc;
  };
  bool SameBytesLocked();
  bool RearmLocked();

  SnapshotMapping map_;
  std::mutex mutex_;
  std::atomic<bool> lost_{false};
  std::string header_;  // the header area as loaded
  uint64_t table_at_ = 0;
  std::string table_;  // the table count word and the entries as loaded
  std::vector<Segment> segments_;
};

// Checks the segments of a loaded snapshot one at a time, when first needed:
// by a lookup about to read a segment, or by the background check, whichever
// comes first (the other waits for it). A segment is read a step at a time
// and each checked step may leave memory, so a check never makes the whole
// file resident. Safe from any thread.
class SegmentChecker {
 public:
  // Segment type bits of Ensure: what an exact lookup reads, and the trie.
  static constexpr uint32_t kExactSegments = (1u << 1) | (1u << 2);
  static constexpr uint32_t kAllSegments = ~0u;

  // `watch` (may be null): a segment that fails while its file reports a
  // possible change passes when the watch finds the bytes unchanged.
  explicit SegmentChecker(SnapshotMapping map, std::shared_ptr<MappingWatch> watch = nullptr);
  // ok when every segment whose type bit is in `type_mask` (types 32 and
  // above always count) passed; corrupted and the reason otherwise (also
  // once any segment failed). A damaged prefix trie is no failure: it is
  // derived from the pool and the index (see DerivedDamage).
  Status Ensure(uint32_t type_mask, std::string* detail);
  // Whether a checked prefix trie failed its check, and why.
  bool DerivedDamage(std::string* detail);
  const SnapshotMapping& mapping() const { return map_; }

 private:
  enum class State : uint8_t { kUnchecked, kChecking, kGood, kBad };
  struct Segment {
    uint16_t type;
    uint64_t offset;
    uint64_t size;
    uint32_t crc;
    State state;
  };
  SnapshotMapping map_;
  std::shared_ptr<MappingWatch> watch_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Segment> segments_;
  std::string failure_;          // the first failure; empty while none
  std::string derived_failure_;  // the same for the prefix trie
};

// The loader's checksum check alone, over a file it has loaded (the bytes a
// store answers from): every segment of nonzero size.
Status VerifySegmentChecksums(const MappedRegion& map, std::string* detail);

}  // namespace vexa::fldb
