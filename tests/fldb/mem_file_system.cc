/*
 * Keeps each file as a shared node with two copies of its bytes, current and last synced, and
 * finds nodes through two name maps, live_ and durable_. Writes, renames and removals change only
 * the current side. File::Sync carries the bytes over, SyncDir carries the names over, and Crash
 * puts the durable side back, so a newly created file needs both calls to survive whole. One mutex
 * guards the state; CountSync and UsedBytes expect the caller to hold it, while Write takes it
 * itself.
 */
#include "mem_file_system.h"

#include <algorithm>
#include <cstring>

namespace vexa::fldb::testing {

namespace {

class MemMapping : public MappedRegion {
 public:
  // The pointer is taken after the move, because a short string keeps its characters inside the
  // object and they change address when it moves.
  explicit MemMapping(std::string bytes) : bytes_(std::move(bytes)) {
    data_ = reinterpret_cast<const unsigned char*>(bytes_.data());
    size_ = bytes_.size();
  }

 private:
  std::string bytes_;
};

}  // namespace

// A handle shares the node, not the name, so it goes on writing to the same file after a Rename or
// Remove. The file system itself is a plain pointer and must outlive the handle.
class MemFileSystem::File : public WritableFile {
 public:
  File(MemFileSystem* fs, std::shared_ptr<Node> node) : fs_(fs), node_(std::move(node)) {}
  Status Append(const void* data, size_t len) override {
    return fs_->Write(node_.get(), 0, data, len, true);
  }
  Status WriteAt(uint64_t offset, const void* data, size_t len) override {
    return fs_->Write(node_.get(), offset, data, len, false);
  }
  Status Sync() override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    if (fs_->CountSync() != Status::ok) return Status::io_error;
    // A failed sync returns before this line, so the bytes of the last good one stay durable.
    node_->synced = node_->data;
    return Status::ok;
  }
  Status Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    if (fs_->faults_.fail_truncate) return Status::io_error;
    // Only shrinks: 10 bytes truncated to 20 stay 10. The synced copy is untouched, so a crash
    // before the next Sync brings the cut bytes back.
    node_->data.resize(std::min<uint64_t>(size, node_->data.size()));
    return Status::ok;
  }
  Status Close() override { return Status::ok; }

 private:
  MemFileSystem* fs_;
  std::shared_ptr<Node> node_;
};

uint64_t MemFileSystem::UsedBytes() const {
  uint64_t n = 0;
  for (const auto& [path, node] : live_) n += node->data.size();
  return n;
}

Status MemFileSystem::Write(Node* node, uint64_t offset, const void* data, size_t len,
                            bool append) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t index = static_cast<int64_t>(writes_++);
  size_t keep = len;
  bool fail = false;
  if (index == faults_.fail_write_at) {
    keep = std::min(len, faults_.torn_bytes);
    fail = true;
  }
  const uint64_t start = append ? node->data.size() : offset;
  const uint64_t grow = start + keep > node->data.size() ? start + keep - node->data.size() : 0;
  const uint64_t used = UsedBytes();
  // When space runs out, what fits still lands before the error. With capacity 10 and one file of
  // 8 bytes, writing 5 bytes at offset 6 keeps 8 - 6 + 2 = 4: two overwrite old bytes and two use
  // the last room.
  if (used + grow > faults_.capacity) {
    const uint64_t room = faults_.capacity > used ? faults_.capacity - used : 0;
    keep = static_cast<size_t>(std::min<uint64_t>(
        keep, node->data.size() - std::min<uint64_t>(start, node->data.size()) + room));
    fail = true;
  }
  if (node->data.size() < start + keep) node->data.resize(start + keep);
  if (keep) std::memcpy(node->data.data() + start, data, keep);
  return fail ? Status::io_error : Status::ok;
}

Status MemFileSystem::CountSync() {
  const int64_t index = static_cast<int64_t>(syncs_++);
  return index == faults_.fail_sync_at ? Status::io_error : Status::ok;
}

Status MemFileSystem::OpenWritable(const std::string& path, OpenMode open_mode, uint32_t mode,
                                   std::unique_ptr<WritableFile>* out) {
  // The hook is copied under the lock but called without it, since it may call back into this
  // object and the mutex is not recursive. The checks come after it and see its changes.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = faults_.on_open;
  }
  if (hook) hook(path);
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_.fail_open) return Status::io_error;
  const std::string dir = DirName(path);
  if (!dir.empty() && dir != "/" && !dirs_.count(dir)) return Status::io_error;
  if (open_mode == OpenMode::kCreateNew && live_.count(path)) return Status::io_error;
  auto& node = live_[path];
  if (!node) {
    node = std::make_shared<Node>();
    node->mode = mode;
  }
  if (open_mode == OpenMode::kTruncate) node->data.clear();
  *out = std::make_unique<File>(this, node);
  return Status::ok;
}

Status MemFileSystem::Map(const std::string& path, SnapshotMapping* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_.find(path);
  if (it == live_.end()) return Status::io_error;
  *out = std::make_shared<MemMapping>(it->second->data);
  return Status::ok;
}

// A folder counts as existing with size 0; an unknown path gives io_error as well as exists =
// false.
Status MemFileSystem::FileSize(const std::string& path, uint64_t* size, bool* exists) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_.find(path);
  *size = 0;
  if (it != live_.end()) {
    *exists = true;
    *size = it->second->data.size();
    return Status::ok;
  }
  *exists = dirs_.count(path) > 0;
  return *exists ? Status::ok : Status::io_error;
}

Status MemFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_.find(from);
  if (faults_.fail_rename || it == live_.end() || dirs_.count(to)) return Status::io_error;
  // An existing target file is replaced. durable_ still maps both names as before, so a crash
  // before SyncDir undoes the rename.
  live_[to] = it->second;
  live_.erase(from);
  return Status::ok;
}

Status MemFileSystem::Link(const std::string& existing, const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_.find(existing);
  if (it == live_.end() || live_.count(to) || dirs_.count(to)) return Status::io_error;
  live_[to] = it->second;
  return Status::ok;
}

Status MemFileSystem::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.erase(path) ? Status::ok : Status::io_error;
}

Status MemFileSystem::CreateDir(const std::string& path, uint32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string parent = DirName(path);
  if (!parent.empty() && parent != "/" && !dirs_.count(parent)) return Status::io_error;
  // An existing folder keeps its mode and the call still succeeds. Crash does not drop folders.
  dirs_.emplace(path, mode);
  return Status::ok;
}

Status MemFileSystem::SyncDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CountSync() != Status::ok) return Status::io_error;
  // Names that are gone must leave durable_ too, or a removed file would return after a crash.
  // Only names directly in this folder count, so a move between folders needs both synced.
  for (auto it = durable_.begin(); it != durable_.end();) {
    it = DirName(it->first) == path && !live_.count(it->first) ? durable_.erase(it) : std::next(it);
  }
  for (const auto& [name, node] : live_) {
    if (DirName(name) == path) durable_[name] = node;
  }
  return Status::ok;
}

void MemFileSystem::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
  writes_ = syncs_ = 0;
}

void MemFileSystem::Crash() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Files whose names were never made durable vanish here; the loop then resets the bytes of the
  // rest. Faults are cleared, so code run afterwards meets none, while the counters run on.
  live_ = durable_;
  for (auto& [name, node] : live_) node->data = node->synced;
  faults_ = Faults();
}

bool MemFileSystem::Exists(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.count(path) > 0;
}

std::vector<std::string> MemFileSystem::Files(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (auto it = live_.lower_bound(prefix); it != live_.end() && it->first.starts_with(prefix);
       ++it) {
    out.push_back(it->first);
  }
  return out;
}

std::string MemFileSystem::Contents(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_.find(path);
  return it == live_.end() ? std::string() : it->second->data;
}

void MemFileSystem::SetContents(const std::string& path, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A fresh node leaves open handles and linked names with the old contents. No fault or counter
  // applies here.
  auto node = std::make_shared<Node>();
  node->data = node->synced = data;
  live_[path] = node;
  durable_[path] = node;
  for (std::string d = DirName(path); !d.empty() && d != "/"; d = DirName(d))
    dirs_.emplace(d, 0755);
}

uint32_t MemFileSystem::ModeOf(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_.find(path);
  if (it != live_.end()) return it->second->mode;
  auto d = dirs_.find(path);
  return d == dirs_.end() ? 0 : d->second;
}

}  // namespace vexa::fldb::testing
