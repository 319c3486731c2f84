// Writing a snapshot: one forward pass over the segments, checksums and sizes
// counted as bytes go out, then the header rewritten in place.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <streambuf>

#include "byte_io.h"
#include "crc32c.h"
#include "persistence.h"
#include "prefix_trie_builder.h"

namespace vexa::fldb {

namespace {

// Streams the string pool, the index and, when there are codes, a prefix trie into a temporary
// file, then renames it over the snapshot path. FileWriter owns the running position and gives
// each segment a new SegmentSink, which forwards bytes to the file while summing them.
// SegmentStreambuf and SinkWrite adapt that sink to the two interfaces the pool and the index
// write through. The recorded segments become the table at the end, and the header, which points
// to that table, is filled in last because its counts and offsets are known only then.
struct SegmentSink {
  WritableFile* target = nullptr;
  uint32_t crc = 0xFFFFFFFFu;
  uint64_t bytes = 0;
  bool failed = false;

  Status Write(const void* data, size_t len) {
    if (target == nullptr) return Status::io_error;
    if (len == 0) return Status::ok;
    if (target->Append(data, len) != Status::ok) {
      failed = true;
      return Status::io_error;
    }
    crc = Crc32cUpdate(crc, data, len);
    bytes += len;
    return Status::ok;
  }
};

class SegmentStreambuf : public std::streambuf {
 public:
  explicit SegmentStreambuf(SegmentSink* sink) : sink_(sink) {}

 protected:
  // No put area is ever set, so each character or block reaches the sink at once. Nothing waits
  // for a flush when the segment's size and checksum are read.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::eof();
    const char c = traits_type::to_char_type(ch);
    return sink_->Write(&c, 1) == Status::ok ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return sink_->Write(s, static_cast<size_t>(n)) == Status::ok ? n : 0;
  }

 private:
  SegmentSink* sink_;
};

// The user pointer must be the SegmentSink that WriteSnapshot pairs with this function.
Status SinkWrite(const void* data, size_t len, void* user) {
  if (user == nullptr) return Status::invalid_param;
  return static_cast<SegmentSink*>(user)->Write(data, len);
}

struct SegmentRecord {
  uint16_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t crc;
};

// Sequential writer of the whole file; remembers the position and the first
// failure so that the phases below stay linear.
class FileWriter {
 public:
  explicit FileWriter(WritableFile* f) : file_(f) {}
  bool ok() const { return ok_; }
  uint64_t pos() const { return pos_; }
  void Raw(const void* data, size_t len) {
    if (ok_ && len > 0) ok_ = file_->Append(data, len) == Status::ok;
    // The position advances even after a failure. It is then meaningless, but ok_ stays false and
    // keeps the header from being written.
    pos_ += len;
  }
  void PadTo8() {
    static const char zeros[8] = {};
    // At position 13 this adds (8 - 5) % 8 = 3 zeros to reach 16. At 16 the outer modulo turns 8
    // into 0, so nothing is added.
    Raw(zeros, (8 - pos_ % 8) % 8);
  }
  // Runs fn with a fresh sink at the current position and records the segment.
  template <typename Fn>
  void Segment(uint16_t type, Fn fn) {
    if (!ok_) return;
    PadTo8();
    SegmentSink sink;
    sink.target = file_;
    // Taken after the padding, so the padding belongs to no segment's size or checksum.
    const uint64_t offset = pos_;
    // Both are checked: fn may fail without a write error, and a writer going through a stream may
    // miss one that the sink saw.
    if (fn(&sink) != Status::ok || sink.failed) ok_ = false;
    // The sink appends to the file directly, not through Raw, so the position has to catch up
    // here.
    pos_ += sink.bytes;
    segments_.push_back({type, offset, sink.bytes, ~sink.crc});
  }
  const std::vector<SegmentRecord>& segments() const { return segments_; }

 private:
  WritableFile* file_;
  uint64_t pos_ = 0;
  bool ok_ = true;
  std::vector<SegmentRecord> segments_;
};

void PutMetadata(unsigned char* h, const SnapshotMetadata* md, bool prefix, uint32_t code_count,
                 uint32_t node_count) {
  const bool given = md != nullptr && md->present;
  if (!given && !prefix) return;
  internal::Store<uint32_t>(h + 41, kMetadataTag);
  // Used when there is a prefix segment but no metadata. In the layout packed below it reads as
  // version 1, key mode 2, flag set and index mode 0.
  uint32_t packed = 0x10201;
  if (given) {
    packed = md->format_version | uint32_t(static_cast<uint8_t>(md->primary_key_mode)) << 8 |
             uint32_t(md->primary_key_flag ? 1 : 0) << 16 | uint32_t(md->index_mode & 0x7F) << 17;
    internal::Store<uint32_t>(h + 49, md->fsync_record_threshold);
    internal::Store<uint32_t>(h + 53, md->fsync_byte_threshold);
    internal::Store<uint32_t>(h + 57, md->wal_entry_count);
    internal::Store<uint32_t>(h + 61, md->wal_memory_bytes);
    // With a prefix segment the counts passed in describe what was just written and win over the
    // metadata. Without one, they come from the metadata or are zero.
    if (!prefix && md->has_prefix) {
      code_count = md->prefix_code_count;
      node_count = md->prefix_node_count;
    } else if (!prefix) {
      code_count = node_count = 0;
    }
  }
  internal::Store<uint32_t>(h + 45, packed);
  internal::Store<uint32_t>(h + 65, code_count);
  // The node count is split over three bytes: 70000 is 0x11170, so 0x1170 goes here and 1 into
  // h[71].
  internal::Store<uint16_t>(h + 69, static_cast<uint16_t>(node_count));
  h[71] = static_cast<unsigned char>(node_count >> 16);
}

// Starts at byte 72, just past the last byte PutMetadata fills, so the two blocks can share the
// header area.
void PutLogFold(unsigned char* area, const SnapshotMetadata* md) {
  if (md == nullptr || !md->present || !md->has_log_fold) return;
  internal::Store<uint32_t>(area + 72, kLogFoldTag);
  internal::Store<uint32_t>(area + 76, 1);
  internal::Store<uint64_t>(area + 80, md->log_epoch);
  internal::Store<uint64_t>(area + 88, md->log_folded_bytes);
}

std::vector<uint32_t> SortedCodeIds(const ExactIndex& index, const StringPool& pool) {
  std::vector<uint32_t> ids;
  index.EnumerateCodes([&](StringView, uint32_t id) { ids.push_back(id); });
  auto less = [&pool](uint32_t a, uint32_t b) {
    return CompareCodes(pool.Get(a), pool.Get(b)) < 0;
  };
  // Codes built from sorted input come in order already: one pass instead
  // of a sort (codes are unique, so the order is the same either way).
  if (!std::is_sorted(ids.begin(), ids.end(), less)) {
    ParallelSort(ids.data(), ids.data() + ids.size(), less);
  }
  return ids;
}

// Layout: code count, ids, node count, nodes, node count again, ranges. The repeated count means
// ranges must have one entry per node. With 3 ids and 5 nodes that is 4 + 12 + 4 + 40 + 4 + 40 =
// 104 bytes.
Status WritePrefixSegment(SegmentSink* sink, const std::vector<uint32_t>& ids,
                          const StringPool& pool, ProgressCallback progress, void* user,
                          uint32_t* node_count) {
  const auto c = static_cast<uint32_t>(ids.size());
  if (sink->Write(&c, 4) != Status::ok) return Status::io_error;
  if (sink->Write(ids.data(), 4 * ids.size()) != Status::ok) return Status::io_error;
  const PrefixTrie trie = BuildPrefixTrie(ids, pool, progress, user);
  const auto n = static_cast<uint32_t>(trie.nodes.size());
  *node_count = n;
  Status s = sink->Write(&n, 4);
  if (s == Status::ok) s = sink->Write(trie.nodes.data(), 8 * trie.nodes.size());
  if (s == Status::ok) s = sink->Write(&n, 4);
  if (s == Status::ok) s = sink->Write(trie.ranges.data(), 8 * trie.ranges.size());
  return s;
}

}  // namespace

Persistence::Persistence(FileSystem* fs, uint32_t file_mode)
    : fs_(fs ? fs : DefaultFileSystem()), file_mode_(file_mode) {}

uint32_t Persistence::ComputeCrc32c(const uint8_t* data, size_t len) const {
  return Crc32c(data, len);
}

// Reads errno as it stands, so cleanup done before this call must put the reported value back.
Status Persistence::Fail(Status s, std::string message) {
  last_error_ = std::move(message);
  last_errno_ = errno;
  return s;
}

Status Persistence::WriteSnapshot(const ExactIndex& index, const StringPool& pool,
                                  const std::string& path, ProgressCallback progress, void* user,
                                  const SnapshotMetadata* metadata) {
  const std::string tmp = path + ".tmp";
  std::unique_ptr<WritableFile> file;
  errno = 0;  // last_errno() names the system's reason when it gave one
  if (fs_->OpenWritable(tmp, FileSystem::OpenMode::kTruncate, file_mode_, &file) != Status::ok) {
    return Fail(Status::io_error, "Failed to open temporary file: " + tmp);
  }
  const std::vector<uint32_t> ids = SortedCodeIds(index, pool);
  unsigned char head[kSnapshotHeaderArea] = {};
  FileWriter w(file.get());
  // Zeros hold the header's place, so a file whose writing stopped halfway carries no magic at its
  // start.
  w.Raw(head, sizeof(head));
  w.Segment(1, [&](SegmentSink* sink) {
    SegmentStreambuf buf(sink);
    std::ostream out(&buf);
    return pool.WriteSnapshot(out, progress, user);
  });
  ExactIndex::SnapshotWriteInfo info;
  w.Segment(2, [&](SegmentSink* sink) {
    return index.WriteSnapshot(pool, {&SinkWrite, sink}, &info, progress, user);
  });
  uint32_t node_count = 0;
  const bool with_prefix = !ids.empty();
  if (with_prefix) {
    w.Segment(3, [&](SegmentSink* sink) {
      return WritePrefixSegment(sink, ids, pool, progress, user, &node_count);
    });
  }
  const uint64_t table_offset = w.pos();
  std::string table;
  internal::Append<uint32_t>(&table, static_cast<uint32_t>(w.segments().size()));
  for (const SegmentRecord& r : w.segments()) {
    // Zeroed first, so the unused bytes 2 to 7 and 28 to 31 are the same in every entry.
    char e[32] = {};
    internal::Store<uint16_t>(e, r.type);
    internal::Store<uint64_t>(e + 8, r.offset);
    internal::Store<uint64_t>(e + 16, r.size);
    internal::Store<uint32_t>(e + 24, r.crc);
    table.append(e, 32);
  }
  w.Raw(table.data(), table.size());

  // Seven characters and the literal's closing zero make up the 8 bytes.
  std::memcpy(head, "FLDB001", 8);
  internal::Store<uint32_t>(head + 8, 1);
  internal::Store<uint32_t>(head + 12, kSnapshotHeaderArea);
  internal::Store<uint64_t>(head + 16, table_offset);
  internal::Store<uint64_t>(head + 24, info.entry_count);
  internal::Store<uint32_t>(head + 32, with_prefix ? kFlagsWithPrefix : kFlagsPlain);
  internal::Store<uint32_t>(head + 36, static_cast<uint32_t>(w.segments().size()));
  head[40] = 1;
  PutMetadata(head, metadata, with_prefix, static_cast<uint32_t>(ids.size()), node_count);
  PutLogFold(head, metadata);
  // Any earlier failure skips the header. The sync comes before the rename, so the final name is
  // not given to data still waiting to reach the disk.
  Status s = w.ok() ? file->WriteAt(0, head, sizeof(head)) : Status::io_error;
  if (s == Status::ok) s = file->Sync();
  const Status closed = file->Close();
  // A partial temporary file is removed: on a full disk it would hold the
  // space the log needs for the next change. A whole one that cannot be
  // renamed stays.
  if (s != Status::ok || closed != Status::ok) {
    const int err = errno;
    (void)fs_->Remove(tmp);  // best effort: the write failed either way
    errno = err;
    return Fail(Status::io_error, "Failed to write temporary file: " + tmp);
  }
  PathInfo at;
  if (fs_->Inspect(path, &at) == Status::ok && at.is_link) {
    // The rename replaces the link itself: its target is never written.
    std::fprintf(stderr,
                 "[FLDB] snapshot path is a symbolic link: %s; replaced by the new file, the "
                 "link's target left as it was\n",
                 path.c_str());
  }
  if (fs_->Rename(tmp, path) != Status::ok) {
    return Fail(Status::io_error, "Failed to rename temporary file");
  }
  // Makes the rename itself durable. If this fails, an error is returned although the new snapshot
  // is already at path.
  if (fs_->SyncDir(DirName(path)) != Status::ok) {
    return Fail(Status::io_error, "Failed to sync folder of " + path);
  }
  return Status::ok;
}

}  // namespace vexa::fldb
