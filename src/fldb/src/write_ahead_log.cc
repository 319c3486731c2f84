#include "write_ahead_log.h"

#include "byte_io.h"
#include "crc32c.h"
#include "kept_copy.h"

namespace vexa::fldb {

using internal::Load;

WriteAheadLog::WriteAheadLog(FileSystem* fs, uint32_t file_mode)
    : fs_(fs ? fs : DefaultFileSystem()), file_mode_(file_mode) {}

uint32_t WriteAheadLog::ComputeCrc32c(const uint8_t* data, size_t length) const {
  return Crc32c(data, length);
}

Status WriteAheadLog::OpenFile(bool /*create*/) {
  std::unique_ptr<WritableFile> f;
  const Status s = fs_->OpenWritable(path_, FileSystem::OpenMode::kAppend, file_mode_, &f);
  if (s != Status::ok) return s;
  file_ = std::move(f);
  return Status::ok;
}

namespace {

bool AllZero(const unsigned char* p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

bool ParsePayload(const unsigned char* p, size_t n, WriteAheadLog::ReplayRecord* r);

// Whether a record the writer could have made, whole and with a valid
// checksum, starts anywhere in [from, size). A torn append leaves nothing of
// the kind behind it; a damaged length word hides the records after it.
bool ValidRecordAfter(const unsigned char* data, uint64_t from, uint64_t size) {
  WriteAheadLog::ReplayRecord rec;
  for (uint64_t p = from; size >= 8 && p <= size - 8; ++p) {
    const uint32_t len = Load<uint32_t>(data + p);
    // The writer never makes an empty payload: eight bytes of a number 4
    // followed by zeros are no record.
    if (len <= 4 || len > kMaxWalRecordLength || size - p - 4 < len) continue;
    const unsigned char* payload = data + p + 4;
    if (payload[0] > kWalMarker || Load<uint32_t>(payload + len - 4) != Crc32c(payload, len - 4)) {
      continue;
    }
    if (ParsePayload(payload, len - 4, &rec)) return true;
  }
  return false;
}

// Where the zeros that end the file begin (size when it ends otherwise): a
// power cut that extended the file may leave them from any byte of the last
// appends onwards.
uint64_t ZeroTailStart(const unsigned char* data, uint64_t size) {
  uint64_t from = size;
  while (from > 0 && data[from - 1] == 0) --from;
  return from;
}

}  // namespace

WalScan ScanWal(const unsigned char* data, uint64_t size) {
  WalScan scan;
  const uint64_t zero_from = ZeroTailStart(data, size);
  uint64_t pos = 0;
  WriteAheadLog::ReplayRecord rec;
  while (pos < size) {
    const uint64_t left = size - pos;
    if (AllZero(data + pos, left)) {
      scan.torn_tail = scan.tail_all_zero = true;
      break;
    }
    if (left < 4) {
      scan.torn_tail = true;
      break;
    }
    const uint32_t len = Load<uint32_t>(data + pos);
    if (len < 4 || len > kMaxWalRecordLength) {
      scan.damaged = true;
      break;
    }
    if (left - 4 < len) {
      // Runs past the end: torn, unless intact records follow the cut point.
      (ValidRecordAfter(data, pos + 1, size) ? scan.damaged : scan.torn_tail) = true;
      break;
    }
    const unsigned char* payload = data + pos + 4;
    const bool last = left - 4 == len;
    const bool crc_ok = Load<uint32_t>(payload + len - 4) == Crc32c(payload, len - 4);
    if (!crc_ok) {
      // Torn: the last record, or one whose bytes turn into the file's
      // closing zeros, with nothing intact after it.
      const bool zeroed = zero_from > pos && zero_from < pos + 4 + uint64_t(len);
      ((last || zeroed) && !ValidRecordAfter(data, pos + 1, size) ? scan.torn_tail : scan.damaged) =
          true;
      break;
    }
    if (len > 4 && !ParsePayload(payload, len - 4, &rec)) {
      scan.damaged = true;
      break;
    }
    pos += 4 + uint64_t(len);
    scan.good_end = pos;
    ++scan.good_records;
  }
  return scan;
}

// Counts whole records and cuts a torn tail, after keeping its bytes beside
// the log (unless they are zeros). A damaged log is left as it is: replay
// reports it and the store decides (strict open or salvage).
Status WriteAheadLog::CutTornTail(const SnapshotMapping& map) {
  const uint64_t size = map ? map->size() : 0;
  const WalScan scan = ScanWal(size ? map->data() : nullptr, size);
  record_count_ = scan.good_records;
  if (!scan.torn_tail) return Status::ok;
  if (!scan.tail_all_zero) {
    std::string copy;
    if (WriteKeptCopy(fs_, path_, "torn", map->data() + scan.good_end, size - scan.good_end,
                      file_mode_, &copy) != Status::ok) {
      last_error_ = "Failed to keep the torn tail of WAL file: " + path_;
      return Status::io_error;
    }
  }
  if (file_->Truncate(scan.good_end) != Status::ok || file_->Sync() != Status::ok) {
    last_error_ = "Failed to open WAL file: " + path_;
    return Status::io_error;
  }
  size_ = scan.good_end;
  return Status::ok;
}

void WriteAheadLog::ResetChecksum(const unsigned char* data, uint64_t n) {
  reg_ = Crc32cUpdate(0xFFFFFFFFu, data, n);
  reg_bytes_ = n;
  reg_known_ = true;
  reg_before_ = reg_;
  reg_bytes_before_ = reg_bytes_;
}

Status WriteAheadLog::Open(const std::string& path) {
  file_.reset();
  path_ = path;
  record_count_ = 0;
  size_ = 0;
  ResetChecksum(nullptr, 0);
  last_error_.clear();
  uint64_t size = 0;
  bool exists = false;
  // A failed query leaves exists false: the file is then created if absent.
  (void)fs_->FileSize(path_, &size, &exists);
  if (OpenFile(!exists) != Status::ok) {
    last_error_ = "Failed to open WAL file: " + path_;
    return Status::io_error;
  }
  if (!exists) {
    // The new name must survive a crash together with the records behind it.
    const Status s = fs_->SyncDir(DirName(path_));
    if (s != Status::ok) last_error_ = "Failed to sync folder of WAL file: " + path_;
    return s;
  }
  SnapshotMapping map;
  if (fs_->Map(path_, &map) != Status::ok) {
    file_.reset();
    last_error_ = "Failed to open WAL file: " + path_;
    return Status::io_error;
  }
  size_ = map->size();
  const Status s = CutTornTail(map);
  if (s != Status::ok) file_.reset();
  if (s == Status::ok) ResetChecksum(map->data(), size_);
  return s;
}

void WriteAheadLog::EncodeRecord(uint8_t type, StringView code, const ExtraView& extra,
                                 StringView phrase, std::string* out) {
  std::string payload;
  payload.reserve(16 + code.size + extra.len + phrase.size);
  payload.push_back(static_cast<char>(type));
  payload.push_back('\0');
  internal::Append<uint16_t>(&payload, static_cast<uint16_t>(code.size));
  payload.append(code.data ? code.data : "", code.size);
  payload.push_back(static_cast<char>(extra.is_string));
  if (extra.is_string) {
    internal::Append<uint16_t>(&payload, static_cast<uint16_t>(extra.len));
    payload.append(extra.str ? extra.str : "", extra.len);
  } else {
    internal::Append<uint64_t>(&payload, extra.num);
  }
  internal::Append<uint16_t>(&payload, static_cast<uint16_t>(phrase.size));
  payload.append(phrase.data ? phrase.data : "", phrase.size);
  out->clear();
  internal::Append<uint32_t>(out, static_cast<uint32_t>(payload.size() + 4));
  out->append(payload);
  internal::Append<uint32_t>(out, Crc32c(payload.data(), payload.size()));
}

bool WriteAheadLog::WriteAll(const uint8_t* data, size_t length) {
  reg_before_ = reg_;
  reg_bytes_before_ = reg_bytes_;
  if (!file_ || file_->Append(data, length) != Status::ok) {
    reg_known_ = false;  // some of the bytes may be there: until a rollback
    return false;
  }
  reg_ = Crc32cUpdate(reg_, data, length);
  reg_bytes_ += length;
  return true;
}

Status WriteAheadLog::WriteRecord(uint8_t type, const std::string& code, const ExtraView& extra,
                                  const std::string& phrase) {
  if (!file_) return Status::not_initialized;
  if (code.size() > kMaxFieldBytes || phrase.size() > kMaxFieldBytes ||
      (extra.is_string && extra.len > kMaxFieldBytes)) {
    return Status::invalid_param;
  }
  std::string record;
  EncodeRecord(type, code, extra, phrase, &record);
  if (!WriteAll(reinterpret_cast<const uint8_t*>(record.data()), record.size())) {
    last_error_ = "Failed to write WAL record";
    return Status::io_error;
  }
  ++record_count_;
  size_ += record.size();
  return Status::ok;
}

Status WriteAheadLog::AppendUpsert(StringView code, const ExtraView& extra, StringView phrase) {
  return WriteRecord(kWalUpsert, code.str(), extra, phrase.str());
}

Status WriteAheadLog::AppendErase(StringView code, const ExtraView& extra) {
  return WriteRecord(kWalErase, code.str(), extra, std::string());
}

Status WriteAheadLog::AppendMarker() {
  if (!file_) return Status::not_initialized;
  return WriteRecord(kWalMarker, std::string(), ExtraView::Number(0), std::string());
}

Status WriteAheadLog::Fsync() {
  if (!file_) return Status::not_initialized;
  if (file_->Sync() != Status::ok) {
    last_error_ = "Failed to sync WAL file";
    return Status::io_error;
  }
  return Status::ok;
}

Status WriteAheadLog::Truncate() {
  if (!file_) return Status::not_initialized;
  (void)file_->Close();  // the file is removed or emptied next
  file_.reset();
  const bool removed = fs_->Remove(path_) == Status::ok;
  Status s = OpenFile(removed);
  if (s == Status::ok && !removed) s = file_->Truncate(0);
  if (s == Status::ok) s = fs_->SyncDir(DirName(path_));
  if (s != Status::ok) {
    file_.reset();
    last_error_ = "Failed to truncate WAL file";
    return Status::io_error;
  }
  record_count_ = 0;
  size_ = 0;
  ResetChecksum(nullptr, 0);
  return Status::ok;
}

Status WriteAheadLog::Rollback(uint64_t size, uint32_t record_count) {
  if (!file_) return Status::not_initialized;
  if (file_->Truncate(size) != Status::ok) {
    // Torn bytes that cannot be removed would spoil every later record:
    // the log takes no more appends.
    file_.reset();
    last_error_ = "Failed to rollback WAL file";
    return Status::io_error;
  }
  size_ = size;
  record_count_ = record_count;
  if (size == reg_bytes_before_) {
    reg_ = reg_before_;
    reg_bytes_ = reg_bytes_before_;
    reg_known_ = true;
  } else if (size != reg_bytes_ || !reg_known_) {
    reg_known_ = false;
  }
  return Status::ok;
}

namespace {

// Parses one payload; false when a field runs past its end.
bool ParsePayload(const unsigned char* p, size_t n, WriteAheadLog::ReplayRecord* r) {
  size_t pos = 0;
  auto take = [&](size_t k) { return n - pos >= k; };
  auto read_str = [&](std::string* out) {
    if (!take(2)) return false;
    const uint16_t len = Load<uint16_t>(p + pos);
    pos += 2;
    if (!take(len)) return false;
    out->assign(reinterpret_cast<const char*>(p + pos), len);
    pos += len;
    return true;
  };
  if (!take(2)) return false;
  r->type = p[0];
  pos = 2;
  if (!read_str(&r->code) || !take(1)) return false;
  r->extra_is_string = p[pos++] != 0;
  r->extra_string.clear();
  r->extra_number = 0;
  if (r->extra_is_string) {
    if (!read_str(&r->extra_string)) return false;
  } else {
    if (!take(8)) return false;
    r->extra_number = Load<uint64_t>(p + pos);
    pos += 8;
  }
  return read_str(&r->phrase);
}

// The number of a marker that opens `data` (0 when the first record is
// something else, or there is none).
uint64_t LeadingMarkerNumber(const unsigned char* data, uint64_t size) {
  if (size < 4) return 0;
  const uint32_t len = Load<uint32_t>(data);
  if (len < 4 || size - 4 < len) return 0;
  const unsigned char* payload = data + 4;
  if (Load<uint32_t>(payload + len - 4) != Crc32c(payload, len - 4)) return 0;
  WriteAheadLog::ReplayRecord rec;
  if (len > 4 && payload[0] == kWalMarker && ParsePayload(payload, len - 4, &rec) &&
      !rec.extra_is_string) {
    return rec.extra_number;
  }
  return 0;
}

}  // namespace

Status WriteAheadLog::MapForReplay(SnapshotMapping* map, bool* missing) {
  uint64_t fsize = 0;
  bool exists = false;
  *missing = false;
  if (fs_->FileSize(path_, &fsize, &exists) != Status::ok) {
    *missing = !exists;
    return exists ? Status::io_error : Status::ok;  // only a missing log is empty
  }
  return fs_->Map(path_, map) == Status::ok ? Status::ok : Status::io_error;
}

Status WriteAheadLog::ReplayFrom(uint64_t start, const ReplayFn& fn, bool strict) {
  if (!fn) return Status::invalid_param;
  SnapshotMapping map;
  bool missing = false;
  const Status s = MapForReplay(&map, &missing);
  if (s != Status::ok || missing) return s;
  return ReplayBytes(map->data(), map->size(), start, fn, strict);
}

Status WriteAheadLog::ReplayAfterFold(uint64_t generation, uint64_t folded, const ReplayFn& fn,
                                      bool strict) {
  if (!fn) return Status::invalid_param;
  SnapshotMapping map;
  bool missing = false;
  const Status s = MapForReplay(&map, &missing);
  if (s != Status::ok || missing) return s;
  const uint64_t start = LeadingMarkerNumber(map->data(), map->size()) == generation ? folded : 0;
  return ReplayBytes(map->data(), map->size(), start, fn, strict);
}

Status WriteAheadLog::ReplayBytes(const unsigned char* base, uint64_t size, uint64_t start,
                                  const ReplayFn& fn, bool strict) {
  const uint64_t zero_from = ZeroTailStart(base, size);
  uint64_t pos = 0;
  ReplayRecord rec;
  while (size - pos >= 4) {
    const uint32_t len = Load<uint32_t>(base + pos);
    if (len == 0 && AllZero(base + pos, size - pos)) return Status::ok;  // zero-filled tail
    if (len < 4 || len > kMaxWalRecordLength) {
      last_error_ = "Corrupted WAL record";
      return Status::corrupted;
    }
    // Cut short by the end of the file: a torn append, unless intact records
    // follow (then its length word is damaged).
    if (size - pos - 4 < len) return TornOrDamaged(base, pos, size);
    const unsigned char* payload = base + pos + 4;
    const size_t plen = len - 4;
    const uint64_t record_start = pos;
    pos += 4 + uint64_t(len);
    if (record_start < start) continue;
    if (Load<uint32_t>(payload + plen) != Crc32c(payload, plen)) {
      // The last record, or one whose bytes turn into the closing zeros.
      if (pos == size || (zero_from > record_start && zero_from < pos)) {
        return TornOrDamaged(base, record_start, size);
      }
      if (!strict) continue;
      last_error_ = "WAL record CRC mismatch";
      return Status::corrupted;
    }
    if (plen == 0 || (payload[0] == kWalMarker && !replay_markers_)) continue;
    if (!ParsePayload(payload, plen, &rec)) {
      last_error_ = "Corrupted WAL record";
      return Status::corrupted;
    }
    const Status s = fn(rec);
    if (s != Status::ok) return s;
  }
  return Status::ok;
}

Status WriteAheadLog::TornOrDamaged(const unsigned char* data, uint64_t at, uint64_t size) {
  if (!ValidRecordAfter(data, at + 1, size)) return Status::ok;
  last_error_ = "Corrupted WAL record";
  return Status::corrupted;
}

Status WriteAheadLog::Replay(const ReplayFn& fn, bool strict) { return ReplayFrom(0, fn, strict); }

Status WriteAheadLog::ReadLeadingMarkerNumber(uint64_t* number) {
  *number = 0;
  SnapshotMapping map;
  bool missing = false;
  const Status s = MapForReplay(&map, &missing);
  if (s != Status::ok || missing) return s;
  *number = LeadingMarkerNumber(map->data(), map->size());
  return Status::ok;
}

Status WriteAheadLog::Replay(ExactIndex* index, StringPool* pool, bool strict) {
  if (index == nullptr || pool == nullptr) return Status::invalid_param;
  return Replay(
      [&](const ReplayRecord& r) -> Status {
        const ExtraView probe = r.extra_is_string ? ExtraView::String(r.extra_string)
                                                  : ExtraView::Number(r.extra_number);
        if (r.type == kWalErase) return index->Erase(r.code, probe);
        if (r.type != kWalUpsert) return Status::ok;
        auto code = pool->Add(r.code);
        if (!code.ok()) return code.status;
        auto phrase = pool->Add(r.phrase);
        if (!phrase.ok()) return phrase.status;
        uint32_t extra_id = kNoId;
        ExtraView extra = probe;
        if (r.extra_is_string) {
          auto e = pool->Add(r.extra_string);
          if (!e.ok()) return e.status;
          extra_id = e.value;
          extra = ExtraView::String(pool->Get(extra_id));
        }
        return index->Upsert(pool->Get(code.value), extra, pool->Get(phrase.value), code.value,
                             phrase.value, extra_id);
      },
      strict);
}

}  // namespace vexa::fldb
