#include "hot_log_folder.h"

#include <memory>
#include <utility>

#include "vexa/trace/trace.h"

namespace vexa::keyflow::urlmail {

using vexa::fldb::Status;

void HotLogFolder::Start(vexa::fldb::HotRanker* ranker, std::string wal_path, Limits limits,
                         vexa::fldb::FileSystem* fs) {
  Stop();
  ranker_ = ranker;
  wal_path_ = std::move(wal_path);
  limits_ = limits;
  fs_ = fs != nullptr ? fs : vexa::fldb::DefaultFileSystem();
  synced_bytes_ = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fold_requested_ = sync_requested_ = stopping_ = false;
  }
  started_ = true;
  OnLogged();
}

void HotLogFolder::OnLogged() {
  if (!started_) return;
  uint64_t size = 0;
  bool exists = false;
  if (fs_->FileSize(wal_path_, &size, &exists) != Status::ok || !exists) return;
  if (size < synced_bytes_) synced_bytes_ = 0;  // folded since: a new log
  const bool sync = limits_.sync_bytes != 0 && size - synced_bytes_ >= limits_.sync_bytes;
  const bool fold = size >= limits_.fold_bytes;
  if (!sync && !fold) return;
  if (!thread_.joinable()) {
    // The thread starts with the first sync or fold it has to make.
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      // No thread: the ranker's own fold at its bound keeps the log in check.
      VEXA_ERROR("url mail: no thread for the use log ");
      started_ = false;
      return;
    }
  }
  if (sync) synced_bytes_ = size;
  std::lock_guard<std::mutex> lock(mutex_);
  sync_requested_ = sync_requested_ || sync;
  fold_requested_ = fold_requested_ || fold;
  wake_.notify_one();
}

void HotLogFolder::Stop() {
  started_ = false;
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  thread_.join();
}

void HotLogFolder::SetHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void HotLogFolder::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return fold_requested_ || sync_requested_ || stopping_; });
    if (sync_requested_) {
      sync_requested_ = false;
      lock.unlock();
      SyncLog();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    const std::function<void()> hook = hook_;
    lock.unlock();
    if (hook) hook();
    const Status s = ranker_->FlushHotness();
    if (s != Status::ok) {
      VEXA_ERROR("url mail: folding the use log failed status=%d ", static_cast<int>(s));
    }
    lock.lock();
    fold_requested_ = false;
  }
}

// The ranker writes its records straight to the file; syncing any handle of
// the file makes them durable. A log replaced by a fold meanwhile is synced
// by the fold itself.
void HotLogFolder::SyncLog() {
  std::unique_ptr<vexa::fldb::WritableFile> file;
  Status s = fs_->OpenWritable(wal_path_, vexa::fldb::FileSystem::OpenMode::kAppend, 0600, &file);
  if (s == Status::ok) s = file->Sync();
  if (file) (void)file->Close();
  if (s != Status::ok)
    VEXA_ERROR("url mail: syncing the use log failed status=%d ", static_cast<int>(s));
}

}  // namespace vexa::keyflow::urlmail
