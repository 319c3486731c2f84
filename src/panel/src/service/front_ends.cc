/*
 * Counts the front-ends among the bus connections that call the service, and fires the end
 * callback when they are gone. A first call records the name with its verdict; a departure takes
 * it out and, when it was the last front-end, arms a deadline that a timer thread waits for. A
 * replaced program skips the wait. The state is shared under one mutex, released while the judge
 * or the end callback runs, and ended_ keeps the callback from firing twice.
 */
#include "service/front_ends.h"

#include <cstdio>
#include <cstring>

#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"

namespace vexa::panel::service {

FrontEnds::FrontEnds(std::chrono::milliseconds grace, end_t end, replaced_t replaced)
    : grace_(grace),
      end_(std::move(end)),
      replaced_(replaced ? std::move(replaced) : replaced_t(program_replaced)) {}

FrontEnds::~FrontEnds() { stop(); }

void FrontEnds::seen(const std::string& name, const judge_t& judge) {
  if (name.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (names_.count(name) != 0) return;
  }
  const bool front_end = !judge || judge(name);  // a bus call: outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  // Names that are no front-end are stored too, so their judge is not asked on each call. When two
  // threads judged the same new name, emplace lets one of them count it.
  if (ended_ || !names_.emplace(name, front_end).second || !front_end) return;
  ++front_ends_;
  // Needs no notify: the timer wakes at the deadline, finds the grace disarmed and waits again.
  armed_ = false;  // a front-end came back within the grace
  VEXA_TRACE("front-end [%s] came, %zu on the bus ", name.c_str(), front_ends_);
}

void FrontEnds::gone(const std::string& name) {
  bool end_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = names_.find(name);
    if (found == names_.end()) return;
    const bool front_end = found->second;
    names_.erase(found);
    if (!front_end || ended_) return;
    --front_ends_;
    VEXA_TRACE("front-end [%s] left, %zu on the bus ", name.c_str(), front_ends_);
    if (replaced_()) {
      VEXA_TRACE("the service's program was replaced on disk: the service ends ");
      ended_ = end_now = !stopping_;
    } else if (front_ends_ == 0) {
      arm_locked();
    }
  }
  // Called after the lock is released, so the callback may itself call stop or count.
  if (end_now) end_();
}

// Caller holds mutex_. The thread starts at the first arming and serves later ones.
void FrontEnds::arm_locked() {
  armed_ = true;
  deadline_ = std::chrono::steady_clock::now() + grace_;
  if (!thread_.joinable() && !stopping_) thread_ = std::thread(&FrontEnds::run, this);
  wake_.notify_all();
}

void FrontEnds::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || ended_ || armed_; });
    if (stopping_ || ended_) return;
    if (wake_.wait_until(lock, deadline_, [this] { return stopping_ || !armed_; })) continue;
    // The deadline passed with the grace still armed: no front-end came back.
    VEXA_TRACE("no front-end came back within %lld ms: the service ends ",
               static_cast<long long>(grace_.count()));
    ended_ = true;
    armed_ = false;
    lock.unlock();
    end_();
    return;
  }
}

void FrontEnds::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // When the end callback calls stop on the timer thread, joining would be a thread waiting for
  // itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

size_t FrontEnds::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return front_ends_;
}

bool program_replaced() {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  std::string folder = vexa::helper::application_dir();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  constexpr char kDeleted[] = " (deleted)";
  bool replaced = false;
  char line[4096 + 256];
  while (!replaced && std::fgets(line, sizeof line, maps) != nullptr) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t path = text.find('/');
    if (path == std::string::npos || text.size() < sizeof kDeleted - 1 ||
        text.compare(text.size() - (sizeof kDeleted - 1), sizeof kDeleted - 1, kDeleted) != 0) {
      continue;
    }
    // The trailing slash added to the folder keeps /opt/ab/x.so from matching /opt/a.
    replaced = text.compare(path, folder.size(), folder) == 0;
  }
  std::fclose(maps);
  return replaced;
}

}  // namespace vexa::panel::service
