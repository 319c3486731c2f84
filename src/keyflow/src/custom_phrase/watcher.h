// The silent-import watcher: one thread per store that imports phrase files
// dropped into the incoming folder, through inotify (finished writes and
// moves only) or, when inotify is unavailable, by scanning at an interval.
// Imported files are deleted; unreadable ones become "<name>.reject", ones
// the store refuses "<name>.retry", and neither is read again.
//
// Thread safety: Start and Stop from the owner's thread; the settings below
// are guarded by mutex_. Stop wakes the thread at once (eventfd or the
// condition variable) and closes the inotify descriptor only after the join.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow {

class CustomPhraseStore::CustomPhraseSilentImportDirectoryWatcher {
 public:
  explicit CustomPhraseSilentImportDirectoryWatcher(CustomPhraseStore* owner);
  ~CustomPhraseSilentImportDirectoryWatcher();
  CustomPhraseSilentImportDirectoryWatcher(const CustomPhraseSilentImportDirectoryWatcher&) =
      delete;
  CustomPhraseSilentImportDirectoryWatcher& operator=(
      const CustomPhraseSilentImportDirectoryWatcher&) = delete;

  void Start(const std::string& directory, int64_t interval_ms, bool use_inotify);
  void Stop();

  // True for names the watcher does not read: hidden files and rejected ones,
  // and files waiting for a retry except when a scan looks for them (a scan
  // at start and each polling pass retries them; their own rename events do not).
  static bool IsIgnoredName(const std::string& name, bool retry_due = false);

 private:
  void RunLoop();
  void RunInotifyLoop();
  void RunPollingLoop();
  void ScanDirectory(const std::string& directory);
  void ProcessImportFile(const std::string& path);
  void SetUpInotifyLocked(bool use_inotify);
  void CloseDescriptorsLocked();
  // Moves `path` to `base` + suffix (numbered when that name is taken).
  static void QuarantineFile(const std::string& path, const std::string& base, const char* suffix);

  CustomPhraseStore* const owner_;
  std::atomic<bool> stop_requested_{false};
  std::condition_variable wakeup_;
  std::mutex mutex_;
  std::thread thread_;          // guarded by mutex_
  std::string directory_;       // guarded by mutex_
  int64_t interval_ms_ = 2000;  // guarded by mutex_
  int inotify_fd_ = -1;         // guarded by mutex_
  int watch_descriptor_ = -1;   // guarded by mutex_
  int wake_fd_ = -1;            // guarded by mutex_; eventfd written by Stop
  bool inotify_ready_ = false;  // guarded by mutex_
};

}  // namespace vexa::keyflow
