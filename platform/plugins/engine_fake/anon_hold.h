// RSS_ANON_KB: a thread that holds the process's anonymous resident memory
// (RssAnon of /proc/self/status) at a target, so that a memory watchdog's
// reading can be set exactly against its limit. It touches pages of a
// mapping of its own, or releases them (MADV_DONTNEED), until RssAnon is the
// target, and looks again every few milliseconds, so that what the rest of
// the process allocates later is made up for. RssAnon moves in whole pages:
// a target that is not a multiple of the page size in kB is never met (the
// thread then stays one page above it). A process already above the target
// (beyond what the thread itself holds) stays above it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

// Accesses that a sanitizer must not see: ThreadSanitizer would make each
// touched page cost shadow memory too, which counts as anonymous.
#if defined(__clang__)
#define VEXA_FAKE_UNSANITIZED __attribute__((no_sanitize("thread", "address")))
#else
#define VEXA_FAKE_UNSANITIZED __attribute__((no_sanitize_thread, no_sanitize_address))
#endif

namespace vexa::fake_engine {

class AnonHold {
 public:
  explicit AnonHold(long target_kb);
  ~AnonHold();
  AnonHold(const AnonHold&) = delete;
  AnonHold& operator=(const AnonHold&) = delete;

 private:
  void run();
  // One round of touching and releasing towards the target.
  VEXA_FAKE_UNSANITIZED void adjust();

  const long target_kb_;
  size_t page_ = 4096;
  unsigned char* region_ = nullptr;  // reserved, touched from the start
  size_t pages_ = 0;                 // pages the region has room for
  size_t touched_ = 0;               // pages [0, touched_) are resident
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// RssAnon of this process in kB, read without allocating; -1 when unknown.
long self_rss_anon_kb();

}  // namespace vexa::fake_engine
