// The calls of each key (a caller's context key) on worker threads: the jobs
// of one key run one after another in the order posted, the jobs of
// different keys side by side, so that a slow or hung processor holds only
// its own identity's calls.
//
// Threads are a bounded pool, not one per key for ever: a worker takes a key
// with jobs waiting, runs its jobs until none is left, then takes the next
// such key. At most kMaxWorkers run at once; a key that comes while all of
// them are busy waits for the first that is free (its jobs are never run on
// the posting thread). A worker with nothing to do stays parked while fewer
// than kIdleWorkers are, else it ends, so keys that come and go hold no
// threads. At most kMaxPending jobs wait per key and at most kMaxKeys keys
// have jobs waiting or running; post refuses more.
//
// Thread safety: post, stop and the counters from any thread but a
// worker's; stop runs the jobs already posted, then joins every worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::engine_service {

class KeyedWorkers {
 public:
  static constexpr size_t kMaxWorkers = 128;
  static constexpr size_t kIdleWorkers = 4;
  static constexpr size_t kMaxPending = 256;
  static constexpr size_t kMaxKeys = 4 * kMaxWorkers;

  KeyedWorkers() = default;
  ~KeyedWorkers() { stop(); }
  KeyedWorkers(const KeyedWorkers&) = delete;
  KeyedWorkers& operator=(const KeyedWorkers&) = delete;

  // False (the job not taken) after stop, for a key with kMaxPending jobs
  // waiting, or a new key beyond kMaxKeys.
  bool post(const std::string& key, std::function<void()> job);
  // Idempotent.
  void stop();
  bool stopped() const;
  // Worker threads running now (busy or parked).
  size_t workers() const;
  // Keys with jobs waiting or running.
  size_t keys() const;

 private:
  struct Lane {
    std::deque<std::function<void()>> jobs;
    bool taken = false;  // a worker runs this key's jobs
  };
  void run();
  void start_worker();  // mutex_ held
  void join_finished(std::unique_lock<std::mutex>& lock);

  std::mutex stop_mutex_;  // one stop at a time
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Lane> lanes_;
  std::deque<std::string> ready_;  // keys with jobs that no worker has taken
  size_t parked_ = 0;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // ended workers, joined by the next post or stop
};

}  // namespace vexa::engine_service
