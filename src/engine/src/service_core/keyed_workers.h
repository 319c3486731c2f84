// One worker thread per key (a caller's context key): the jobs of one key run
// one after another in the order posted, the jobs of different keys side by
// side, so that a slow or hung processor holds only its own identity's
// calls. Workers start with their key's first job and wait without waking
// while they have none; at most kMaxWorkers keys get one and at most
// kMaxPending jobs wait per key (post refuses more).
//
// Thread safety: post and stop from any thread but a worker's; stop runs the
// jobs already posted, then joins every worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vexa::engine_service {

class KeyedWorkers {
 public:
  static constexpr size_t kMaxWorkers = 128;
  static constexpr size_t kMaxPending = 256;

  KeyedWorkers() = default;
  ~KeyedWorkers() { stop(); }
  KeyedWorkers(const KeyedWorkers&) = delete;
  KeyedWorkers& operator=(const KeyedWorkers&) = delete;

  // False (the job not taken) after stop, for a new key beyond kMaxWorkers
  // or a key with kMaxPending jobs waiting.
  bool post(const std::string& key, std::function<void()> job);
  // Idempotent.
  void stop();
  size_t workers() const;

 private:
  struct Worker {
    std::deque<std::function<void()>> jobs;  // guarded by KeyedWorkers::mutex_
    std::condition_variable wake;
    std::thread thread;
  };
  void run(Worker& worker);

  std::mutex stop_mutex_;  // one stop at a time
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::map<std::string, std::unique_ptr<Worker>> workers_;
};

}  // namespace vexa::engine_service
