// WriteAheadLog: the append-only, checksummed change log beside a snapshot
// (path + ".wal"). Record layout, recovery rules and a worked example:
// docs/formats/fldb-wal.md.
//
// Thread safety: none; the owner serialises every call. Replay reads the file
// through a mapping of its own, not through the append handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "exact_index.h"
#include "string_pool.h"
#include "vexa/fldb/file_system.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/types.h"

namespace vexa::fldb {

inline constexpr uint8_t kWalUpsert = 0;
inline constexpr uint8_t kWalErase = 1;
inline constexpr uint8_t kWalMarker = 2;

// The longest record the writer makes: three fields of kMaxFieldBytes, their
// length words, the type, reserved and tag bytes and the checksum. A length
// word above it cannot come from a torn append: it is damage.
inline constexpr uint64_t kMaxWalRecordLength = 3 * (2 + kMaxFieldBytes) + 1 + 1 + 1 + 4;

// What a walk over a log file found.
struct WalScan {
  uint64_t good_end = 0;  // end of the last whole, intact record
  uint32_t good_records = 0;
  bool torn_tail = false;      // the bytes after good_end are a torn append
  bool damaged = false;        // a record at good_end is damaged, not torn
  bool tail_all_zero = false;  // the torn tail is zero bytes only
};

// Torn tail versus damage: only an incomplete last record that the end of the
// file interrupts, or a last record whose checksum fails, with no intact
// record anywhere after the cut point, or a tail of zero bytes (a power cut)
// is a torn tail. A length word beyond the longest record, or a bad record
// followed by more data or by an intact record, is damage.
WalScan ScanWal(const unsigned char* data, uint64_t size);

class WriteAheadLog {
 public:
  struct ReplayRecord {
    uint8_t type = 0;
    std::string code;
    bool extra_is_string = false;
    std::string extra_string;
    uint64_t extra_number = 0;
    std::string phrase;
  };
  using ReplayFn = std::function<Status(const ReplayRecord&)>;

  // fs null: the POSIX file system. New log files get `file_mode`.
  explicit WriteAheadLog(FileSystem* fs = nullptr, uint32_t file_mode = 0644);
  WriteAheadLog(const WriteAheadLog&) = delete;
  WriteAheadLog& operator=(const WriteAheadLog&) = delete;

  // Opens or creates the log. A record cut short at the end of the file (a
  // crash during an append) is cut off, so that later appends stay readable.
  Status Open(const std::string& path);
  // Names the file for Replay without opening it (a read-only owner).
  void BindPath(const std::string& path) { path_ = path; }
  Status AppendUpsert(StringView code, const ExtraView& extra, StringView phrase);
  Status AppendErase(StringView code, const ExtraView& extra);
  Status AppendMarker();
  // REQUIRES: code, extra text and phrase at most 65535 bytes (else
  // invalid_param before anything is written).
  Status WriteRecord(uint8_t type, const std::string& code, const ExtraView& extra,
                     const std::string& phrase);
  bool WriteAll(const uint8_t* data, size_t length);
  Status Fsync();
  Status Truncate();
  Status Rollback(uint64_t size, uint32_t record_count);
  uint64_t GetSize() const { return size_; }
  // The CRC-32C of the file's first GetSize() bytes as this log wrote and
  // opened them; false when that is not known (a rollback it cannot undo).
  bool PrefixChecksum(uint32_t* crc) const {
    if (!reg_known_ || reg_bytes_ != size_) return false;
    *crc = ~reg_;
    return true;
  }
  uint32_t GetRecordCount() const { return record_count_; }
  bool is_open() const { return file_ != nullptr; }
  // The open file, for a sync from another thread while appends go on (null
  // when the log is closed). The handle stays usable after the log closes
  // or replaces its file; a sync through it then covers the old file.
  std::shared_ptr<WritableFile> SyncHandle() const { return file_; }
  const std::string& path() const { return path_; }
  const std::string& last_error() const { return last_error_; }

  Status Replay(const ReplayFn& fn, bool strict);
  // Whether replays hand markers to the function too (a kept log's markers
  // carry the state of a key; see StoreCore::KeepChangesAsideLocked).
  void set_replay_markers(bool on) { replay_markers_ = on; }
  // Replays the records that start at or after byte `start`.
  Status ReplayFrom(uint64_t start, const ReplayFn& fn, bool strict);
  Status Replay(ExactIndex* index, StringPool* pool, bool strict);
  // Replays the records after the first `folded` bytes when the file opens
  // with a marker carrying `generation`, every record otherwise. The marker
  // and the records come from one read of the file, so a log that a writer
  // replaces meanwhile (beside a read-only owner) is never taken half from
  // the old file and half from the new one.
  Status ReplayAfterFold(uint64_t generation, uint64_t folded, const ReplayFn& fn, bool strict);
  // The number carried by a marker that opens the file (0 when the first
  // record is something else, or the file is empty or missing).
  Status ReadLeadingMarkerNumber(uint64_t* number);
  uint32_t ComputeCrc32c(const uint8_t* data, size_t length) const;

  // Builds one whole record (length, payload, checksum).
  static void EncodeRecord(uint8_t type, StringView code, const ExtraView& extra, StringView phrase,
                           std::string* out);

 private:
  Status OpenFile(bool create);
  Status CutTornTail(const SnapshotMapping& map);
  // The running checksum starts over the file's first n bytes.
  void ResetChecksum(const unsigned char* data, uint64_t n);
  // The record at `at` is cut short or fails its checksum at the end of the
  // file: ok (a torn tail) or corrupted (damage, last_error set).
  Status TornOrDamaged(const unsigned char* data, uint64_t at, uint64_t size);
  // Maps the file (an empty mapping when it is missing).
  Status MapForReplay(SnapshotMapping* map, bool* missing);
  Status ReplayBytes(const unsigned char* base, uint64_t size, uint64_t start, const ReplayFn& fn,
                     bool strict);

  FileSystem* fs_;
  uint32_t file_mode_;
  std::string path_;
  std::shared_ptr<WritableFile> file_;
  uint32_t record_count_ = 0;
  bool replay_markers_ = false;
  uint64_t size_ = 0;
  // The running CRC-32C register over the file's bytes (reg_bytes_ of them),
  // and its state before the last append, which a rollback may undo.
  uint32_t reg_ = 0xFFFFFFFFu;
  uint64_t reg_bytes_ = 0;
  bool reg_known_ = true;
  uint32_t reg_before_ = 0xFFFFFFFFu;
  uint64_t reg_bytes_before_ = 0;
  std::string last_error_;
};

}  // namespace vexa::fldb
