#include "keyed_workers.h"

#include <utility>
#include <vector>

namespace vexa::engine_service {

bool KeyedWorkers::post(const std::string& key, std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  auto found = workers_.find(key);
  if (found == workers_.end()) {
    if (workers_.size() >= kMaxWorkers) return false;
    auto worker = std::make_unique<Worker>();
    Worker* raw = worker.get();
    raw->jobs.push_back(std::move(job));
    raw->thread = std::thread(&KeyedWorkers::run, this, std::ref(*raw));
    workers_.emplace(key, std::move(worker));
    return true;
  }
  Worker& worker = *found->second;
  if (worker.jobs.size() >= kMaxPending) return false;
  worker.jobs.push_back(std::move(job));
  worker.wake.notify_one();
  return true;
}

void KeyedWorkers::run(Worker& worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    worker.wake.wait(lock, [&] { return stopping_ || !worker.jobs.empty(); });
    if (worker.jobs.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(worker.jobs.front());
    worker.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

void KeyedWorkers::stop() {
  std::lock_guard<std::mutex> once(stop_mutex_);
  std::vector<Worker*> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& [key, worker] : workers_) {
      worker->wake.notify_one();
      all.push_back(worker.get());
    }
  }
  for (Worker* worker : all)
    if (worker->thread.joinable()) worker->thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.clear();
}

size_t KeyedWorkers::workers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

}  // namespace vexa::engine_service
