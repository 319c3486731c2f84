// The silent-import watcher of a store: imports phrase files dropped into the
// incoming folder, through inotify (finished writes and moves only) on the one
// watcher thread of the process (watch_hub.h), or, when inotify is
// unavailable, by scanning at an interval on a thread of its own.
// Imported files are deleted; unreadable ones become "<name>.reject", ones
// the store refuses "<name>.retry", and neither is read again.
//
// Thread safety: Start and Stop from the owner's thread; the settings below
// are guarded by mutex_. Stop takes the watcher off the shared thread or wakes
// its own at once, and closes the inotify descriptor only after that.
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

  // On the shared thread: the inotify descriptor is readable (false: watch it
  // no more); the start scan.
  bool OnInotifyReadable();
  void ScanNow();

 private:
  void RunPollingLoop();
  void StartPollingLocked();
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
  bool inotify_ready_ = false;  // guarded by mutex_
  bool on_hub_ = false;         // guarded by mutex_; the shared thread watches inotify_fd_
};

}  // namespace vexa::keyflow
