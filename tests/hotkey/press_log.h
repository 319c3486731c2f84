// The ids that hotkey callbacks received, for the hotkey tests and benchmark.
//
// Thread safety: record() runs on the backends' threads; the rest anywhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::test_hotkey {

class PressLog {
 public:
  static PressLog& instance() {
    static PressLog log;
    return log;
  }
  // A hotkey callback.
  static void record(const char* id) { instance().add(id); }

  void add(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(id);
    cv_.notify_all();
  }
  // Waits (safety net `limit`) for the next id after those taken before.
  bool next(std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return taken_ < ids_.size(); })) return false;
    id = ids_[taken_++];
    return true;
  }
  // Ids recorded and not yet taken.
  std::vector<std::string> untaken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {ids_.begin() + static_cast<long>(taken_), ids_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;  // guarded by mutex_
  size_t taken_ = 0;              // guarded by mutex_
};

}  // namespace vexa::test_hotkey
