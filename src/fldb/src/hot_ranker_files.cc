// The hot ranker's "HOT1" snapshot and its log (docs/formats/fldb-hot.md).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "byte_io.h"
#include "crc32c.h"
#include "kept_copy.h"
#include "vexa/fldb/hot_ranker.h"

namespace vexa::fldb {

using internal::Append;
using internal::Load;

namespace {

constexpr uint32_t kHotMagic = 0x31544F48;  // "HOT1"; frozen
constexpr unsigned char kCountRecord = 0;
// Opens each log generation: its payload is the generation's number.
constexpr unsigned char kMarkerRecord = 1;
// The longest record a writer makes: type and checksum, a code and a string
// extra of 65535 bytes each with their lengths, the tag, hash and delta.
constexpr uint64_t kLongestRecord = 5 + 2 + 65535 + 1 + 2 + 65535 + 8 + 4;
// Snapshot section: the log generation and byte count the snapshot folded.
constexpr uint16_t kFoldSection = 3;

uint64_t NewGeneration() {
  std::random_device rd;
  uint64_t v = 0;
  while (v == 0) v = (uint64_t(rd()) << 32) ^ rd();
  return v;
}
constexpr uint32_t kUserFileMode = 0600;
constexpr size_t kMaxAssociatedPerCode = 0xFFFF;

bool AppendKeyFields(const std::string& code, const HotRanker::HotEntryKey& key, std::string* out) {
  if (code.size() > kMaxFieldBytes || key.extra.str.size() > kMaxFieldBytes) return false;
  Append<uint16_t>(out, static_cast<uint16_t>(code.size()));
  out->append(code);
  out->push_back(static_cast<char>(key.extra.is_string));
  if (key.extra.is_string) {
    Append<uint16_t>(out, static_cast<uint16_t>(key.extra.str.size()));
    out->append(key.extra.str);
  } else {
    Append<uint64_t>(out, key.extra.num);
  }
  Append<uint64_t>(out, key.phrase_hash);
  return true;
}

// A bounds-checked reader over one section or payload.
struct Reader {
  const unsigned char* p;
  size_t left;
  template <typename T>
  bool Get(T* v) {
    if (left < sizeof(T)) return false;
    *v = Load<T>(p);
    p += sizeof(T);
    left -= sizeof(T);
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    if (left < n) return false;
    out->assign(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return true;
  }
  bool Str(std::string* out) {
    uint16_t n;
    return Get(&n) && Bytes(n, out);
  }
};

// code, key and a trailing u32 (count or delta).
bool ReadKeyRecord(Reader* r, std::string* code, HotRanker::HotEntryKey* key, uint32_t* value) {
  uint8_t tag;
  if (!r->Str(code) || !r->Get(&tag)) return false;
  key->extra = {};
  key->extra.is_string = tag;
  if (tag) {
    if (!r->Str(&key->extra.str)) return false;
  } else if (!r->Get(&key->extra.num)) {
    return false;
  }
  return r->Get(&key->phrase_hash) && r->Get(value);
}

// Writes the whole file and syncs it; a file that could not be written
// whole is removed (best effort: it would hold the log's space).
Status WriteSyncedFile(FileSystem* fs, const std::string& path, const std::string& data) {
  std::unique_ptr<WritableFile> f;
  if (fs->OpenWritable(path, FileSystem::OpenMode::kTruncate, kUserFileMode, &f) != Status::ok) {
    return Status::io_error;
  }
  Status s = f->Append(data.data(), data.size());
  if (s == Status::ok) s = f->Sync();
  if (f->Close() != Status::ok || s != Status::ok) {
    (void)fs->Remove(path);
    return Status::io_error;
  }
  return Status::ok;
}

}  // namespace

FileSystem* HotRanker::fs() const {
  return options_.file_system ? options_.file_system : DefaultFileSystem();
}

Status HotRanker::OpenWalLocked() {
  uint64_t size = 0;
  bool exists = false;
  (void)fs()->FileSize(options_.wal_path, &size, &exists);  // a missing log: size 0
  std::unique_ptr<WritableFile> f;
  if (fs()->OpenWritable(options_.wal_path, FileSystem::OpenMode::kAppend, kUserFileMode, &f) !=
      Status::ok) {
    return Status::io_error;
  }
  wal_ = std::move(f);
  wal_bytes_ = exists ? size : 0;
  wal_records_ = wal_pending_ = 0;
  wal_generation_ = 0;
  return wal_bytes_ == 0 ? StartWalGenerationLocked() : Status::ok;
}

// A marker that cannot be written leaves no log: without it a snapshot's
// record of the folded bytes could match a later log by accident.
Status HotRanker::StartWalGenerationLocked() {
  const uint64_t generation = NewGeneration();
  std::string payload;
  Append<uint64_t>(&payload, generation);
  std::string record;
  Append<uint32_t>(&record, static_cast<uint32_t>(payload.size() + 5));
  record.push_back(static_cast<char>(kMarkerRecord));
  Append<uint32_t>(&record, Crc32c(payload.data(), payload.size()));
  record += payload;
  if (wal_->Append(record.data(), record.size()) != Status::ok || wal_->Sync() != Status::ok) {
    wal_.reset();
    return Status::io_error;
  }
  wal_bytes_ += record.size();
  wal_generation_ = generation;
  return Status::ok;
}

Status HotRanker::SerializeSnapshotLocked(std::string* out) const {
  std::string entries;
  entries.reserve(1024);
  uint64_t records = 0;
  for (const auto& [code, bucket] : buckets_) {
    for (const auto& [key, count] : bucket.counts) {
      if (!AppendKeyFields(code, key, &entries)) return Status::invalid_param;
      Append<uint32_t>(&entries, count);
      ++records;
    }
  }
  std::string assoc;
  if (!assoc_map_.empty()) {
    Append<uint32_t>(&assoc, static_cast<uint32_t>(assoc_map_.size()));
    for (const auto& [code, list] : assoc_map_) {
      if (code.size() > kMaxFieldBytes) return Status::invalid_param;
      Append<uint16_t>(&assoc, static_cast<uint16_t>(code.size()));
      assoc += code;
      // The count is 16 bits wide: further associated codes are dropped.
      const size_t k = std::min(list.size(), kMaxAssociatedPerCode);
      Append<uint16_t>(&assoc, static_cast<uint16_t>(k));
      for (size_t i = 0; i < k; ++i) {
        if (list[i].size() > kMaxFieldBytes) return Status::invalid_param;
        Append<uint16_t>(&assoc, static_cast<uint16_t>(list[i].size()));
        assoc += list[i];
      }
    }
  }
  // What this snapshot folds of the log: a crash before the log is emptied
  // must not count those records again at the next open.
  std::string fold;
  Append<uint64_t>(&fold, wal_generation_);
  Append<uint64_t>(&fold, wal_bytes_);
  const uint32_t sections = assoc.empty() ? 2 : 3;
  std::string table;
  auto entry = [&](uint16_t type, uint64_t offset, const std::string& data) {
    std::string e(32, '\0');
    internal::Store<uint16_t>(e.data(), type);
    internal::Store<uint64_t>(e.data() + 8, offset);
    internal::Store<uint64_t>(e.data() + 16, data.size());
    internal::Store<uint32_t>(e.data() + 24, Crc32c(data.data(), data.size()));
    table += e;
  };
  entry(1, 32 + 32 * sections, entries);
  if (!assoc.empty()) entry(2, 32 + 32 * sections + entries.size(), assoc);
  entry(kFoldSection, 32 + 32 * sections + entries.size() + assoc.size(), fold);
  std::string file;
  Append<uint32_t>(&file, kHotMagic);
  Append<uint32_t>(&file, 1);
  Append<uint32_t>(&file, assoc.empty() ? 0 : 1);
  Append<uint32_t>(&file, 0);
  Append<uint64_t>(&file, records);
  Append<uint32_t>(&file, sections);
  Append<uint32_t>(&file, Crc32c(table.data(), table.size()));
  file += table;
  file += entries;
  file += assoc;
  file += fold;
  if (options_.max_snapshot_bytes != 0 && file.size() > options_.max_snapshot_bytes) {
    return Status::io_error;
  }
  *out = std::move(file);
  return Status::ok;
}

// Temp file, fsync, rename, folder fsync: a crash leaves the old or the new.
Status HotRanker::WriteSnapshotLocked() {
  if (options_.snapshot_path.empty()) return Status::invalid_param;
  ++snapshot_epoch_;
  std::string file;
  const Status s = SerializeSnapshotLocked(&file);
  if (s != Status::ok) return s;
  const std::string tmp = options_.snapshot_path + ".tmp";
  if (WriteSyncedFile(fs(), tmp, file) != Status::ok ||
      fs()->Rename(tmp, options_.snapshot_path) != Status::ok) {
    return Status::io_error;
  }
  return fs()->SyncDir(DirName(options_.snapshot_path)) == Status::ok ? Status::ok
                                                                      : Status::io_error;
}

void HotRanker::SetFoldHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  fold_hook_ = std::move(hook);
}

// The snapshot is built under the lock and written without it (into its own
// temp file: the rotation and the decay write theirs under the lock). It is
// renamed in under the lock, unless another snapshot came meanwhile; the log
// is emptied only when nothing was logged after the folded size. Records
// logged meanwhile stay: replay passes over the ones the snapshot holds.
Status HotRanker::FlushHotness() {
  std::lock_guard<std::mutex> fold_lock(fold_mutex_);
  std::string file, path;
  uint64_t generation = 0, bytes = 0, epoch = 0;
  FileSystem* files = nullptr;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return Status::not_initialized;
    if (!Persisting()) return Status::ok;
    if (options_.snapshot_path.empty()) return Status::invalid_param;
    const Status s = SerializeSnapshotLocked(&file);
    if (s != Status::ok) return s;
    generation = wal_generation_;
    bytes = wal_bytes_;
    epoch = snapshot_epoch_;
    path = options_.snapshot_path;
    files = fs();
    hook = fold_hook_;
  }
  if (hook) hook();
  const std::string tmp = path + ".fold.tmp";
  if (WriteSyncedFile(files, tmp, file) != Status::ok) return Status::io_error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (snapshot_epoch_ != epoch) {
      // A rotation, decay or Init came between: this file is out of date.
      (void)files->Remove(tmp);
      if (!Persisting()) return Status::ok;
      const Status s = WriteSnapshotLocked();
      return s == Status::ok ? TruncateWalLocked() : s;
    }
    if (files->Rename(tmp, path) != Status::ok) {
      (void)files->Remove(tmp);
      return Status::io_error;
    }
    epoch = ++snapshot_epoch_;
  }
  // The log is emptied only once the rename is durable.
  if (files->SyncDir(DirName(path)) != Status::ok) return Status::io_error;
  std::lock_guard<std::mutex> lock(mutex_);
  if (snapshot_epoch_ != epoch || wal_generation_ != generation || wal_bytes_ != bytes) {
    return Status::ok;
  }
  return TruncateWalLocked();
}

Status HotRanker::LoadSnapshotLocked() {
  has_fold_ = false;
  if (options_.snapshot_path.empty()) return Status::ok;
  uint64_t size = 0;
  bool exists = false;
  SnapshotMapping map;
  if (fs()->FileSize(options_.snapshot_path, &size, &exists) != Status::ok ||
      fs()->Map(options_.snapshot_path, &map) != Status::ok || map->size() < 32) {
    return Status::ok;
  }
  const Status damaged = options_.strict_snapshot_load ? Status::corrupted : Status::ok;
  const unsigned char* f = map->data();
  const uint64_t fsize = map->size();
  if (Load<uint32_t>(f) != kHotMagic || Load<uint32_t>(f + 4) != 1) return damaged;
  const uint64_t sections = Load<uint32_t>(f + 24);
  if (sections == 0) return Status::ok;
  // The table must fit in the file: no allocation from a damaged count.
  if (sections > (fsize - 32) / 32) return damaged;
  if (Crc32c(f + 32, 32 * sections) != Load<uint32_t>(f + 28)) return damaged;
  const uint64_t entry_count = Load<uint64_t>(f + 16);
  std::unordered_map<std::string, HotBucket> buckets;
  AssocMap assoc;
  struct {
    bool present;
    uint64_t generation, bytes;
  } fold{false, 0, 0};
  for (uint64_t i = 0; i < sections; ++i) {
    const unsigned char* e = f + 32 + 32 * i;
    const uint16_t type = Load<uint16_t>(e);
    const uint64_t off = Load<uint64_t>(e + 8), len = Load<uint64_t>(e + 16);
    if (off > fsize || len > fsize - off) return damaged;
    if (Crc32c(f + off, len) != Load<uint32_t>(e + 24)) {
      if (options_.strict_snapshot_load) return Status::corrupted;
      continue;
    }
    Reader r{f + off, static_cast<size_t>(len)};
    if (type == 1) {
      for (uint64_t k = 0; k < entry_count; ++k) {
        std::string code;
        HotEntryKey key;
        uint32_t count;
        if (!ReadKeyRecord(&r, &code, &key, &count)) {
          if (options_.strict_snapshot_load) return Status::corrupted;
          break;
        }
        HotBucket& b = buckets[code];
        if (b.counts.emplace(key, count).second) UpdateTopListLocked(&b, key, count);
      }
    } else if (type == kFoldSection) {
      uint64_t generation = 0, bytes = 0;
      if (r.Get(&generation) && r.Get(&bytes)) fold = {true, generation, bytes};
    } else if (type == 2) {
      uint32_t n = 0;
      if (len < 6 || !r.Get(&n)) continue;
      for (uint32_t k = 0; k < n; ++k) {
        std::string code;
        uint16_t m;
        if (!r.Str(&code) || !r.Get(&m)) break;
        std::vector<std::string> list(m);
        bool whole = true;
        for (auto& c : list) whole = whole && r.Str(&c);
        if (!whole) break;
        assoc[code] = std::move(list);
      }
    }
  }
  buckets_.swap(buckets);
  if (!assoc.empty()) assoc_map_.swap(assoc);
  has_fold_ = fold.present;
  folded_generation_ = fold.generation;
  folded_bytes_ = fold.bytes;
  return Status::ok;
}

Status HotRanker::AppendWalLocked(const HotEntryKey& key, StringView code, uint32_t delta) {
  if (!wal_) return Status::not_initialized;
  std::string payload;
  if (!AppendKeyFields(code.str(), key, &payload)) return Status::invalid_param;
  Append<uint32_t>(&payload, delta);
  std::string record;
  Append<uint32_t>(&record, static_cast<uint32_t>(payload.size() + 5));
  record.push_back('\0');
  Append<uint32_t>(&record, Crc32c(payload.data(), payload.size()));
  record += payload;
  if (options_.max_record_bytes != 0 && record.size() > options_.max_record_bytes) {
    return Status::invalid_param;
  }
  if (options_.max_wal_bytes != 0 && wal_bytes_ + record.size() > options_.max_wal_bytes) {
    if (options_.snapshot_path.empty() || options_.snapshot_only) return Status::io_error;
    // The new snapshot already holds this credit: the record is not logged
    // again, so a restart does not count it twice.
    const Status s = WriteSnapshotLocked();
    return s == Status::ok ? TruncateWalLocked() : s;
  }
  if (wal_->Append(record.data(), record.size()) != Status::ok) {
    // No torn record in front of the next one: when its bytes cannot be
    // removed, the log takes no more records.
    if (wal_->Truncate(wal_bytes_) != Status::ok) wal_.reset();
    return Status::io_error;
  }
  ++wal_records_;
  wal_bytes_ += record.size();
  ++wal_pending_;
  const bool flush = options_.wal_fsync_mode == 0 ||
                     (options_.wal_fsync_mode == 1 && options_.wal_fsync_records != 0 &&
                      wal_pending_ >= options_.wal_fsync_records);
  if (!flush) return Status::ok;
  wal_pending_ = 0;
  return wal_->Sync();
}

Status HotRanker::ReplayWalLocked(uint64_t* end) {
  *end = 0;
  if (options_.wal_path.empty()) return Status::ok;
  SnapshotMapping map;
  uint64_t size = 0;
  bool exists = false;
  if (fs()->FileSize(options_.wal_path, &size, &exists) != Status::ok ||
      fs()->Map(options_.wal_path, &map) != Status::ok) {
    return Status::ok;
  }
  wal_damaged_ = false;
  // Torn tail versus damage, as for the lexicon log: only an incomplete last
  // record, a last record that fails its checks, or a tail of zero bytes is
  // a torn tail (cut off below). A length no writer makes is damage.
  uint64_t longest = kLongestRecord;
  if (options_.max_record_bytes != 0 && options_.max_record_bytes >= 4) {
    longest = std::min<uint64_t>(longest, options_.max_record_bytes - 4);
  }
  Reader file{map->data(), map->size()};
  bool torn = false;  // *end is where the torn tail starts
  while (file.left > 0 && !torn) {
    *end = static_cast<uint64_t>(file.p - map->data());
    torn = std::all_of(file.p, file.p + file.left, [](unsigned char c) { return c == 0; });
    uint32_t len;
    if (torn || !file.Get(&len)) {  // zeros a power cut left, or a length cut short
      torn = true;
      break;
    }
    if (len <= 4 || len > longest) {
      // Nothing tells where the next record starts: the replay ends here.
      if (options_.strict_wal_replay) return Status::corrupted;
      wal_damaged_ = true;
      return Status::ok;
    }
    if (file.left < len) {  // a torn last record
      torn = true;
      break;
    }
    const unsigned char type = file.p[0];
    const uint32_t crc = Load<uint32_t>(file.p + 1);
    Reader payload{file.p + 5, len - 5};
    const uint64_t record_start = static_cast<uint64_t>(file.p - map->data()) - 4;
    file.p += len;
    file.left -= len;
    if (type == kMarkerRecord && record_start == 0 && payload.left == 8 &&
        crc == Crc32c(payload.p, payload.left)) {
      (void)payload.Get(&wal_generation_);
      continue;
    }
    // Records the loaded snapshot already holds are passed over.
    if (has_fold_ && folded_generation_ == wal_generation_ && record_start < folded_bytes_) {
      continue;
    }
    std::string code;
    HotEntryKey key;
    uint32_t delta;
    if (crc != Crc32c(payload.p, payload.left) || type != kCountRecord || payload.left < 2 ||
        !ReadKeyRecord(&payload, &code, &key, &delta)) {
      if (file.left == 0) {  // the last record, torn by a crash: cut off after the replay
        torn = true;
        break;
      }
      if (options_.strict_wal_replay) return Status::corrupted;
      continue;  // its length was plausible: the next record follows it
    }
    HotBucket& b = buckets_[code];
    auto it = b.counts.find(key);
    uint64_t now = it == b.counts.end() ? delta : uint64_t(it->second) + delta;
    now = std::min<uint64_t>(now, 0xFFFFFFFFu);
    if (options_.max_count != 0 && now > options_.max_count) now = options_.max_count;
    b.counts[key] = static_cast<uint32_t>(now);
    UpdateTopListLocked(&b, key, static_cast<uint32_t>(now));
    ++wal_records_;
  }
  if (!torn) *end = map->size();
  return Status::ok;
}

// The credits read so far go into the snapshot, the damaged log is kept as
// "<log>.damaged-<unix time>" and a fresh one started, so that new records
// never sit behind the damage (which would hide them from every replay).
// Without a snapshot the log stays as it is and takes no more records.
Status HotRanker::SalvageDamagedWalLocked() {
  wal_damaged_ = false;
  if (options_.snapshot_path.empty()) {
    wal_.reset();
    std::fprintf(stderr, "[FLDB] hotness log damaged: %s; kept, no more records logged\n",
                 options_.wal_path.c_str());
    return Status::ok;
  }
  Status s = WriteSnapshotLocked();
  std::string copy;
  if (s == Status::ok) s = MoveToKeptCopy(fs(), options_.wal_path, "damaged", &copy);
  if (s == Status::ok) s = TruncateWalLocked();
  if (s != Status::ok) return s;
  std::fprintf(stderr, "[FLDB] hotness log damaged: %s; kept as %s, credits before it recovered\n",
               options_.wal_path.c_str(), copy.c_str());
  return Status::ok;
}

// Removes a record that a crash cut short, so that the next append does not
// land behind its stale length field (which would swallow the new records).
Status HotRanker::CutTornWalTailLocked(uint64_t end) {
  if (!wal_ || end >= wal_bytes_) return Status::ok;
  if (wal_->Truncate(end) != Status::ok || wal_->Sync() != Status::ok) return Status::io_error;
  wal_bytes_ = end;
  return Status::ok;
}

// Also reopens a log that was given up after a failed append.
Status HotRanker::TruncateWalLocked() {
  if (wal_) (void)wal_->Close();  // the file is removed next
  wal_.reset();
  // A file that cannot be removed is emptied by the truncating open below.
  (void)fs()->Remove(options_.wal_path);
  std::unique_ptr<WritableFile> f;
  if (fs()->OpenWritable(options_.wal_path, FileSystem::OpenMode::kTruncate, kUserFileMode, &f) !=
      Status::ok) {
    return Status::io_error;
  }
  if (f->Close() != Status::ok) return Status::io_error;
  if (fs()->OpenWritable(options_.wal_path, FileSystem::OpenMode::kAppend, kUserFileMode, &f) !=
          Status::ok ||
      fs()->SyncDir(DirName(options_.wal_path)) != Status::ok) {
    return Status::io_error;
  }
  wal_ = std::move(f);
  wal_bytes_ = wal_records_ = wal_pending_ = 0;
  return StartWalGenerationLocked();
}

}  // namespace vexa::fldb
