#include "keyed_workers.h"

#include <pthread.h>

#include <utility>

namespace vexa::engine_service {

bool KeyedWorkers::post(const std::string& key, std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  join_finished(lock);
  if (stopping_) return false;
  auto found = lanes_.find(key);
  if (found == lanes_.end()) {
    if (lanes_.size() >= kMaxKeys) return false;
    found = lanes_.emplace(key, Lane()).first;
  }
  Lane& lane = found->second;
  if (lane.jobs.size() >= kMaxPending) return false;
  const bool was_empty = lane.jobs.empty();
  lane.jobs.push_back(std::move(job));
  if (lane.taken || !was_empty) return true;  // its worker, or its place in ready_, has it
  ready_.push_back(key);
  if (parked_ > 0)
    wake_.notify_one();
  else if (threads_.size() < kMaxWorkers)
    start_worker();
  // Otherwise the key waits for the first worker that is free.
  return true;
}

void KeyedWorkers::start_worker() {
  std::thread thread(&KeyedWorkers::run, this);
  const std::thread::id id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

// Threads that ended are joined outside the lock: they have left run() and
// only return.
void KeyedWorkers::join_finished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (std::thread& thread : done) thread.join();
  lock.lock();
}

void KeyedWorkers::run() {
  // Named, so that a thread list tells the workers (their number varies with
  // how calls overlap) from the threads a service keeps for itself.
  pthread_setname_np(pthread_self(), "keyed-worker");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (ready_.empty()) {
      if (stopping_) return;  // stop() joins it
      if (parked_ >= kIdleWorkers) {
        auto self = threads_.find(std::this_thread::get_id());
        if (self == threads_.end()) return;
        finished_.push_back(std::move(self->second));
        threads_.erase(self);
        return;
      }
      ++parked_;
      wake_.wait(lock);
      --parked_;
    }
    const std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto found = lanes_.find(key);
    if (found == lanes_.end()) continue;
    Lane& lane = found->second;  // stays put: only this worker erases it
    lane.taken = true;
    while (!lane.jobs.empty()) {
      std::function<void()> job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    lanes_.erase(found);
  }
}

void KeyedWorkers::stop() {
  std::lock_guard<std::mutex> once(stop_mutex_);
  std::vector<std::thread> all;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Workers run what is queued, then end; none starts after stopping_.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [id, thread] : threads_) all.push_back(std::move(thread));
      threads_.clear();
      for (std::thread& thread : finished_) all.push_back(std::move(thread));
      finished_.clear();
    }
    if (all.empty()) break;
    for (std::thread& thread : all)
      if (thread.joinable()) thread.join();
    all.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  lanes_.clear();
  ready_.clear();
}

bool KeyedWorkers::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

size_t KeyedWorkers::workers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

size_t KeyedWorkers::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lanes_.size();
}

}  // namespace vexa::engine_service
