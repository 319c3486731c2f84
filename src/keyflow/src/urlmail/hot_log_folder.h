// Keeps the use ranker's log in check on a thread of its own (started with
// the first sync or fold it has to make), so that the thread that records a
// choice never waits for the disk: the log is synced
// once it has grown by a step since the last sync, and folded into the
// ranker's snapshot once it reaches a threshold. The ranker's own fold at its
// log bound stays as the last resort when these folds fail.
//
// Thread safety: Start, Stop, OnLogged and SetHookForTesting are called by one
// owner at a time (the URL/e-mail store, under its mutex); syncs and folds run
// on the folder's thread, which takes only the ranker's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vexa/fldb/file_system.h"
#include "vexa/fldb/hot_ranker.h"

namespace vexa::keyflow::urlmail {

class HotLogFolder {
 public:
  struct Limits {
    uint64_t fold_bytes = 0;  // fold once the log holds this much
    uint64_t sync_bytes = 0;  // sync after this much growth; 0: the ranker syncs itself
  };

  HotLogFolder() = default;
  ~HotLogFolder() { Stop(); }
  HotLogFolder(const HotLogFolder&) = delete;
  HotLogFolder& operator=(const HotLogFolder&) = delete;

  // Starts looking after `ranker`'s log at `wal_path`; a log already past the
  // limits is synced and folded at once. The ranker must outlive Stop. A
  // folder that runs is stopped first.
  void Start(vexa::fldb::HotRanker* ranker, std::string wal_path, Limits limits,
             vexa::fldb::FileSystem* fs);
  // After a choice was logged: asks for the sync or fold the log's size calls
  // for. Costs one file-size query.
  void OnLogged();
  // Ends the thread: a fold under way is finished and a sync asked for is
  // made; a fold only asked for is dropped (the log still holds its
  // records). Safe to call when stopped.
  void Stop();

  // Runs on the folder's thread just before each fold.
  void SetHookForTesting(std::function<void()> hook);

 private:
  void Run();
  void SyncLog();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool fold_requested_ = false;  // guarded by mutex_
  bool sync_requested_ = false;  // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  std::function<void()> hook_;   // guarded by mutex_
  // The owner's: the log size at the last sync asked for, and whether the
  // folder looks after a log (between Start and Stop).
  uint64_t synced_bytes_ = 0;
  bool started_ = false;
  // Fixed while the thread runs.
  vexa::fldb::HotRanker* ranker_ = nullptr;
  vexa::fldb::FileSystem* fs_ = nullptr;
  std::string wal_path_;
  Limits limits_;
  std::thread thread_;
};

}  // namespace vexa::keyflow::urlmail
