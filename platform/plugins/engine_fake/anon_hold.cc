/*
 * Steers the process's RssAnon reading by touching and dropping pages of a private mapping. The
 * constructor maps the region and adjusts once, then starts a thread that repeats adjust about
 * every 5 ms until the destructor stops it. The touched pages form a stack that grows and shrinks
 * at its end, marked by touched_.
 */
#include "anon_hold.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vexa::fake_engine {

long self_rss_anon_kb() {
  char buffer[8192];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t size = 0;
  for (ssize_t got = 0; size < sizeof(buffer) - 1; size += static_cast<size_t>(got)) {
    got = ::read(fd, buffer + size, sizeof(buffer) - 1 - size);
    if (got <= 0) break;
  }
  ::close(fd);
  buffer[size] = '\0';
  // The newline ties the match to the start of a line; the 9 below skips "\nRssAnon:" itself.
  const char* line = std::strstr(buffer, "\nRssAnon:");
  return line != nullptr ? std::strtol(line + 9, nullptr, 10) : -1;
}

AnonHold::AnonHold(long target_kb) : target_kb_(target_kb) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) page_ = static_cast<size_t>(page);
  // With 4096-byte pages a target of 10240 kB gives 2560 + 1 pages.
  pages_ = static_cast<size_t>(target_kb) * 1024 / page_ + 1;
  void* region = mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // No region means no thread either, which the destructor allows for.
  if (region == MAP_FAILED) return;
  region_ = static_cast<unsigned char*>(region);
  // Page by page: a huge page would move RssAnon by 2 MB at once.
  (void)madvise(region_, pages_ * page_, MADV_NOHUGEPAGE);
  adjust();
  thread_ = std::thread(&AnonHold::run, this);
}

AnonHold::~AnonHold() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    // The thread writes to the region, so it has to end before munmap.
    thread_.join();
  }
  if (region_ != nullptr) munmap(region_, pages_ * page_);
}

void AnonHold::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; })) adjust();
}

void AnonHold::adjust() {
  const long page_kb = static_cast<long>(page_ / 1024);
  // Each step moves RssAnon by at least one page; a touch may move it by
  // more (a sanitizer's shadow), a release then brings it back.
  for (int round = 0; round < 64; ++round) {
    const long rss = self_rss_anon_kb();
    if (rss < 0 || rss == target_kb_) return;
    if (rss < target_kb_) {
      // Rounds up, while the release below rounds down: 5 kB short takes two 4 kB pages, 5 kB over
      // drops one.
      size_t more = static_cast<size_t>((target_kb_ - rss + page_kb - 1) / page_kb);
      if (more > pages_ - touched_) more = pages_ - touched_;
      if (more == 0) return;
      for (size_t i = 0; i < more; ++i) region_[(touched_ + i) * page_] = 1;
      touched_ += more;
    } else {
      size_t fewer = static_cast<size_t>((rss - target_kb_) / page_kb);
      if (fewer > touched_) fewer = touched_;
      if (fewer == 0) return;
      touched_ -= fewer;
      (void)madvise(region_ + touched_ * page_, fewer * page_, MADV_DONTNEED);
    }
  }
}

}  // namespace vexa::fake_engine
