#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "vexa/fldb/file_system.h"

namespace vexa::fldb {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The bytes of a small file, read whole: whatever is done to the file later
// never reaches them.
class CopiedRegion : public MappedRegion {
 public:
  explicit CopiedRegion(std::unique_ptr<unsigned char[]> bytes, size_t n)
      : bytes_(std::move(bytes)) {
    data_ = bytes_.get();
    size_ = n;
  }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
};

// Guarded mappings. A mapped file cut shorter under us (a copy over it, a
// truncation) makes every read of a page past its new end raise SIGBUS,
// whoever reads it: a lookup, a check, a caller holding a returned view. The
// handler below puts a page of zeros over such a page of one of our mappings
// and marks the mapping cut: the read goes on with zeros, and the mapping
// answers Changed() from then on, so that nothing read from it is trusted. A
// SIGBUS anywhere else goes to the handler that was there before (or kills
// the process as it would have).
constexpr int kGuardSlots = 256;

struct GuardSlot {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> begin{0};  // 0: no mapping in the slot
  std::atomic<uintptr_t> end{0};
  // A page was cut away: the mapping reads zeros there for good.
  std::atomic<bool> cut{false};
  // The lease was broken: someone opened the file for writing (or
  // truncated it), so its bytes may change; whether they did is for the
  // reader to compare (Rearm).
  std::atomic<bool> broken{false};
  // The mapping's file descriptor while a lease on it is asked for or held
  // (-1: none), and whether it is held.
  std::atomic<int> lease_fd{-1};
  std::atomic<bool> leased{false};
};

GuardSlot g_guard[kGuardSlots];
struct sigaction g_previous_bus_action;
struct sigaction g_previous_io_action;
uintptr_t g_page_size = 4096;

// Leases. A mapping of a file we own holds a read lease on it: whoever opens
// the file for writing or truncates it is held by the kernel until we let
// go, and the kernel tells us first (SIGIO, with the descriptor). We mark the
// mapping and then let go, so the mark is set before any byte of the file can
// change: a lookup learns of a possible change from a load of that mark
// instead of an fstat. Where no lease is granted (a file of another owner,
// one open for writing elsewhere, a file system without leases, no keeper
// thread), Changed() asks fstat every time.
//
// The signal goes to a keeper thread of ours that blocks it and waits for it,
// so the host's own SIGIO handling (blocked in its threads, ignored, or taken
// by another handler, before or after our open) never keeps the signal from
// us: a blocked signal aimed at one thread is never dropped, whatever the
// process does with it, and another process is never held for the kernel's
// whole lease-break time. A process-wide handler answers only a break that
// starts in the moment between taking a lease and aiming it at the keeper.

// Lets go of every lease being broken; whether one of ours was.
bool AnswerLeaseBreaks(int named_fd) {
  bool ours = false;
  for (GuardSlot& slot : g_guard) {
    const int fd = slot.lease_fd.load(std::memory_order_acquire);
    if (fd < 0) continue;
    const bool named = fd == named_fd;
    // Signals of one kind do not queue: every lease that is being broken
    // (its pending type is "unlocked") is let go, whichever the signal named.
    if (!named &&
        (!slot.leased.load(std::memory_order_acquire) || ::fcntl(fd, F_GETLEASE) != F_UNLCK)) {
      continue;
    }
    slot.broken.store(true, std::memory_order_release);
    slot.leased.store(false, std::memory_order_release);
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    ours = true;
  }
  return ours;
}

void OnLeaseBreak(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  const bool ours = AnswerLeaseBreaks(info->si_fd);
  errno = saved;
  if (ours) return;
  const struct sigaction& prev = g_previous_io_action;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  }
  // Otherwise nobody else asked for SIGIO: a late one of a lease let go
  // already is dropped.
}

// Whether a stray SIGIO (a break in the moment before the keeper is named)
// cannot end the process: our handler is installed once, and the host has
// not set the default action again since.
bool LeaseSignalSafe() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = OnLeaseBreak;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGIO, &action, &g_previous_io_action) == 0;
  }();
  struct sigaction now {};
  return installed && ::sigaction(SIGIO, nullptr, &now) == 0 &&
         ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL);
}

// The keeper thread runs while any mapping may hold a lease; the last one
// gone stops and joins it.
struct LeaseKeeper {
  std::mutex mutex;
  std::condition_variable started;
  std::thread thread;
  pid_t tid = 0;  // 0: not running
  int users = 0;
  std::atomic<bool> stop{false};
};

LeaseKeeper& Keeper() {
  static LeaseKeeper* keeper = new LeaseKeeper;  // never destroyed: see KeeperRelease
  return *keeper;
}

void KeeperMain(LeaseKeeper* k) {
  sigset_t io;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  {
    std::lock_guard<std::mutex> lock(k->mutex);
    k->tid = ::gettid();
  }
  k->started.notify_all();
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&io, &info);
    if (k->stop.load(std::memory_order_acquire)) return;
    if (sig == SIGIO) (void)AnswerLeaseBreaks(info.si_fd);
  }
}

// The keeper's thread id (started when needed), or 0 when no thread could
// be started. Each call is matched by one KeeperRelease.
pid_t KeeperAcquire() {
  LeaseKeeper& k = Keeper();
  std::unique_lock<std::mutex> lock(k.mutex);
  ++k.users;
  if (k.tid != 0 || k.thread.joinable()) {
    k.started.wait(lock, [&k] { return k.tid != 0; });
    return k.tid;
  }
  // Started with SIGIO blocked, which the thread keeps.
  sigset_t io, old;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  const int saved = errno;
  ::pthread_sigmask(SIG_BLOCK, &io, &old);
  try {
    k.thread = std::thread(KeeperMain, &k);
  } catch (...) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  if (!k.thread.joinable()) return 0;
  k.started.wait(lock, [&k] { return k.tid != 0; });
  return k.tid;
}

void KeeperRelease() {
  LeaseKeeper& k = Keeper();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (--k.users > 0 || !k.thread.joinable()) return;
  // The keeper takes no lock: it is joined with ours held.
  k.stop.store(true, std::memory_order_release);
  ::pthread_kill(k.thread.native_handle(), SIGIO);
  k.thread.join();
  k.tid = 0;
  k.stop.store(false, std::memory_order_release);
}

// Asks for a read lease on the mapping's file, its breaks told to the
// keeper; whether it is held.
bool TakeLease(int slot, int fd, pid_t keeper) {
  GuardSlot& g = g_guard[slot];
  const int saved = errno;
  bool held = false;
  if (keeper != 0 && LeaseSignalSafe()) {
    g.lease_fd.store(fd, std::memory_order_release);
    // Taking the lease makes the process the signal's owner: the keeper is
    // named after it.
    const struct f_owner_ex owner = {F_OWNER_TID, keeper};
    held = ::fcntl(fd, F_SETSIG, SIGIO) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (held && ::fcntl(fd, F_SETOWN_EX, &owner) != 0) {
      (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
      held = false;
    }
    if (held) {
      g.leased.store(true, std::memory_order_release);
      // A break that began before the keeper was named is answered here.
      if (::fcntl(fd, F_GETLEASE) == F_UNLCK) {
        g.broken.store(true, std::memory_order_release);
        g.leased.store(false, std::memory_order_release);
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
      }
    } else {
      g.lease_fd.store(-1, std::memory_order_release);
    }
  }
  errno = saved;
  return held;
}

void OnBusError(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardSlot& slot : g_guard) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= slot.end.load(std::memory_order_acquire)) continue;
    void* page = reinterpret_cast<void*>(at & ~(g_page_size - 1));
    const int saved = errno;
    void* zeros =
        ::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    if (zeros == MAP_FAILED) break;
    slot.cut.store(true, std::memory_order_release);
    return;
  }
  const struct sigaction& prev = g_previous_bus_action;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  } else {
    // The fault comes again on return and ends the process as it would have.
    signal(sig, SIG_DFL);
  }
}

bool InstallBusGuard() {
  static const bool installed = [] {
    g_page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &g_previous_bus_action) == 0;
  }();
  return installed;
}

// A free slot for one mapping (its range is set once mapped), or -1 when all
// are taken: the file is then read into memory instead.
int ClaimGuardSlot() {
  if (!InstallBusGuard()) return -1;
  for (int i = 0; i < kGuardSlots; ++i) {
    bool expected = false;
    if (!g_guard[i].taken.compare_exchange_strong(expected, true)) continue;
    g_guard[i].cut.store(false);
    g_guard[i].broken.store(false);
    g_guard[i].leased.store(false);
    g_guard[i].lease_fd.store(-1);
    return i;
  }
  return -1;
}

void UnguardRegion(int i) {
  GuardSlot& g = g_guard[i];
  const int fd = g.lease_fd.exchange(-1, std::memory_order_acq_rel);
  if (g.leased.exchange(false, std::memory_order_acq_rel) && fd >= 0) {
    const int saved = errno;
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    errno = saved;
  }
  g_guard[i].begin.store(0, std::memory_order_release);
  g_guard[i].end.store(0, std::memory_order_release);
  g_guard[i].taken.store(false, std::memory_order_release);
}

// Reads up to n bytes at `offset` of fd; the count read (a file cut
// meanwhile gives fewer), or -1.
ssize_t ReadAt(int fd, unsigned char* out, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// A mapping of a large file; the file stays open so that a change made to it
// in place (a copy over it, a truncation) is seen before its bytes are
// trusted, and its pages are guarded (above) so that a cut never kills us.
class PosixMapping : public MappedRegion {
 public:
  PosixMapping(const unsigned char* d, size_t n, int fd, const struct stat& st, int slot)
      : fd_(fd), mtime_(st.st_mtim), slot_(slot), keeper_(KeeperAcquire()) {
    data_ = d;
    size_ = n;
    leased_.store(TakeLease(slot, fd, keeper_), std::memory_order_release);
  }
  ~PosixMapping() override {
    if (size_) munmap(const_cast<unsigned char*>(data_), size_);
    UnguardRegion(slot_);
    if (fd_ >= 0) ::close(fd_);
    KeeperRelease();
  }
  bool Changed() const override {
    // The bytes a caller read before asking are older than the mark.
    // (ThreadSanitizer does not model fences; its builds go without.)
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    const GuardSlot& g = g_guard[slot_];
    if (g.cut.load(std::memory_order_acquire) || g.broken.load(std::memory_order_acquire)) {
      return true;
    }
    // A lease let go sets the mark first: a file under a held lease has not
    // changed.
    if (leased_.load(std::memory_order_acquire) && g.leased.load(std::memory_order_acquire)) {
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return true;
    return static_cast<size_t>(st.st_size) != size_ || !SameTime(st.st_mtim, mtime_);
  }
  bool Rearm() const override {
    GuardSlot& g = g_guard[slot_];
    if (g.cut.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    g.broken.store(false, std::memory_order_release);
    if (!g.leased.load(std::memory_order_acquire)) {
      leased_.store(TakeLease(slot_, fd_, keeper_), std::memory_order_release);
    }
    // Taken after the lease: a change from now on moves the time or breaks
    // the lease again.
    struct stat st {};
    const int saved = errno;
    const bool same_size = ::fstat(fd_, &st) == 0 && static_cast<size_t>(st.st_size) == size_;
    errno = saved;
    if (!same_size) return false;
    mtime_ = st.st_mtim;
    return !g.cut.load(std::memory_order_acquire);
  }
  // The file mapped anew elsewhere, then moved over the old addresses in one
  // step: the old pages stay in place when anything fails.
  bool Restore() const override {
    GuardSlot& g = g_guard[slot_];
    std::lock_guard<std::mutex> lock(mutex_);
    const int saved = errno;
    struct stat st {};
    bool done = false;
    if (::fstat(fd_, &st) == 0 && static_cast<size_t>(st.st_size) == size_) {
      void* fresh = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (fresh != MAP_FAILED) {
        void* at = const_cast<unsigned char*>(data_);
        done = ::mremap(fresh, size_, size_, MREMAP_MAYMOVE | MREMAP_FIXED, at) == at;
        if (!done) ::munmap(fresh, size_);
      }
    }
    errno = saved;
    if (done) g.cut.store(false, std::memory_order_release);
    return done;
  }
  // From the file: a read copies from the page cache that the mapping's
  // pages would show, without a fault per page.
  const unsigned char* Fetch(uint64_t offset, size_t len, unsigned char* scratch) const override {
    if (scratch == nullptr || offset > size_ || len > size_ - offset) return nullptr;
    const int saved = errno;
    const ssize_t got = ReadAt(fd_, scratch, len, offset);
    errno = saved;
    return got == static_cast<ssize_t>(len) ? scratch : nullptr;
  }
  // The pages wholly inside the range go; a read-only private mapping that
  // was never written reads them back from the file when touched again.
  void Release(uint64_t offset, uint64_t len) const override {
    if (offset >= size_) return;
    if (len > size_ - offset) len = size_ - offset;
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t base = reinterpret_cast<uintptr_t>(data_);
    const uint64_t begin = (base + offset + page - 1) / page * page;
    const uint64_t end = (base + offset + len) / page * page;
    if (end > begin) {
      const int saved = errno;
      (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
      errno = saved;
    }
  }

 private:
  int fd_;
  mutable std::mutex mutex_;       // guards mtime_
  mutable struct timespec mtime_;  // as last seen (at the map, or Rearm)
  int slot_;
  pid_t keeper_;  // 0: no keeper, no lease
  mutable std::atomic<bool> leased_{false};
};

// Closes a descriptor without losing the errno of the failure being reported.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Whether the open file fd is the file at path (no link followed).
bool NamesFile(int fd, const char* path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

class PosixFileLock : public FileLock {
 public:
  PosixFileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFileLock() override { ::close(fd_); }  // drops the lock
  bool Intact() const override {
    const int saved = errno;
    const bool named = NamesFile(fd_, path_.c_str());
    errno = saved;
    return named;
  }

 private:
  int fd_;
  std::string path_;
};

// The process holding the lock on the open file `fd`, as the kernel's lock
// table names it (0 when it is not found there). The lock file itself is
// never written: opening a store changes nothing on disk.
int64_t ReadHolderPid(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  FILE* table = std::fopen("/proc/locks", "re");
  if (table == nullptr) return 0;
  char line[256];
  int64_t holder = 0;
  while (holder == 0 && std::fgets(line, sizeof line, table) != nullptr) {
    // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>";
    // waiters carry a "->" before the kind and are passed over.
    char kind[16], mode[16], access[16];
    long long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %lld %x:%x:%llu", kind, mode, access, &pid, &major,
                    &minor, &inode) == 7 &&
        std::strcmp(kind, "FLOCK") == 0 && major == ::major(st.st_dev) &&
        minor == ::minor(st.st_dev) && inode == st.st_ino) {
      holder = pid;
    }
  }
  std::fclose(table);
  return holder;
}

class PosixWritableFile : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override { (void)Close(); }  // nothing to report to

  Status Append(const void* data, size_t len) override {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
      const ssize_t n = ::write(fd_, p, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::io_error;
      p += n;
      len -= static_cast<size_t>(n);
    }
    return Status::ok;
  }
  Status WriteAt(uint64_t offset, const void* data, size_t len) override {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
      const ssize_t n = ::pwrite(fd_, p, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::io_error;
      p += n;
      len -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    return Status::ok;
  }
  Status Sync() override { return ::fsync(fd_) == 0 ? Status::ok : Status::io_error; }
  Status Truncate(uint64_t size) override {
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? Status::ok : Status::io_error;
  }
  Status Close() override {
    if (fd_ < 0) return Status::ok;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Status::ok : Status::io_error;
  }

 private:
  int fd_;
};

class PosixFileSystem : public FileSystem {
 public:
  Status OpenWritable(const std::string& path, OpenMode open_mode, uint32_t mode,
                      std::unique_ptr<WritableFile>* out) override {
    const int base = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    const char* p = path.c_str();
    int fd = -1;
    switch (open_mode) {
      case OpenMode::kAppend:
        // An existing file is appended to; a new one is created exclusively
        // (a link planted meanwhile makes the open fail, never followed).
        for (int tries = 0; fd < 0 && tries < 4; ++tries) {
          fd = ::open(p, base | O_APPEND);
          if (fd < 0 && errno == ENOENT) fd = ::open(p, base | O_APPEND | O_CREAT | O_EXCL, mode);
          if (fd < 0 && errno != EEXIST) break;
        }
        break;
      case OpenMode::kTruncate:
        if (::unlink(p) != 0 && errno != ENOENT) return Status::io_error;
        fd = ::open(p, base | O_CREAT | O_EXCL, mode);
        break;
      case OpenMode::kCreateNew:
        fd = ::open(p, base | O_CREAT | O_EXCL, mode);
        break;
    }
    if (fd < 0) return Status::io_error;
    *out = std::make_unique<PosixWritableFile>(fd);
    return Status::ok;
  }

  Status Map(const std::string& path, SnapshotMapping* out) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::io_error;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      CloseKeepingErrno(fd);
      return Status::io_error;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    const int slot = size <= kCopiedMapBytes ? -1 : ClaimGuardSlot();
    if (slot < 0) {
      std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size ? size : 1]);
      const ssize_t got = bytes ? ReadAt(fd, bytes.get(), size, 0) : -1;
      CloseKeepingErrno(fd);
      if (got < 0) return Status::io_error;
      *out = std::make_shared<CopiedRegion>(std::move(bytes), static_cast<size_t>(got));
      return Status::ok;
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      UnguardRegion(slot);
      CloseKeepingErrno(fd);
      return Status::io_error;
    }
    g_guard[slot].end.store(reinterpret_cast<uintptr_t>(p) + size, std::memory_order_release);
    g_guard[slot].begin.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
    *out = std::make_shared<PosixMapping>(static_cast<const unsigned char*>(p), size, fd, st, slot);
    return Status::ok;
  }

  Status FileSize(const std::string& path, uint64_t* size, bool* exists) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      *exists = errno != ENOENT && errno != ENOTDIR;
      *size = 0;
      return Status::io_error;
    }
    *exists = true;
    *size = static_cast<uint64_t>(st.st_size);
    return Status::ok;
  }

  Status Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? Status::ok : Status::io_error;
  }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Status::ok;
    }
    if (errno != EINVAL && errno != ENOSYS) return Status::io_error;
#endif
    // No such rename here: a hard link cannot replace either.
    if (::link(from.c_str(), to.c_str()) != 0) return Status::io_error;
    if (::unlink(from.c_str()) != 0) {
      const int saved = errno;
      ::unlink(to.c_str());
      errno = saved;
      return Status::io_error;
    }
    return Status::ok;
  }

  Status Inspect(const std::string& path, PathInfo* info) override {
    *info = PathInfo();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? Status::ok : Status::io_error;
    }
    info->exists = true;
    info->is_link = S_ISLNK(st.st_mode);
    if (info->is_link && ::stat(path.c_str(), &st) != 0) {
      return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Status::ok : Status::io_error;
    }
    info->target_exists = true;
    info->size = static_cast<uint64_t>(st.st_size);
    info->mode = static_cast<uint32_t>(st.st_mode & 07777);
    info->device = static_cast<uint64_t>(st.st_dev);
    info->inode = static_cast<uint64_t>(st.st_ino);
    info->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return Status::ok;
  }

  Status LockFile(const std::string& path, bool exclusive, bool create,
                  std::unique_ptr<FileLock>* out, int64_t* holder_pid) override {
    out->reset();
    *holder_pid = 0;
    const char* p = path.c_str();
    // flock needs no write access: a file the caller may only read (a
    // snapshot of another owner) can be locked, and no read lease on it is
    // broken by the open.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
    // A file removed or replaced between the open and the lock locks
    // nothing that a second writer would meet: it is opened again.
    for (int tries = 0; tries < 8; ++tries) {
      int fd = ::open(p, flags);
      if (fd < 0 && errno == ENOENT && create) {
        fd = ::open(p, flags | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) fd = ::open(p, flags);
      }
      if (fd < 0) return errno == ENOENT && !create ? Status::ok : Status::io_error;
      if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int saved = errno;
        if (saved == EWOULDBLOCK) *holder_pid = ReadHolderPid(fd);
        ::close(fd);
        errno = saved;
        return saved == EWOULDBLOCK ? Status::permission_denied : Status::io_error;
      }
      if (NamesFile(fd, p)) {
        *out = std::make_unique<PosixFileLock>(fd, path);
        return Status::ok;
      }
      ::close(fd);
    }
    errno = EAGAIN;
    return Status::io_error;
  }

  Status Remove(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? Status::ok : Status::io_error;
  }
  Status CreateDir(const std::string& path, uint32_t mode) override {
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return Status::ok;
    return Status::io_error;
  }
  Status Link(const std::string& existing, const std::string& to) override {
    return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? Status::ok
                                                                              : Status::io_error;
  }
  Status SyncDir(const std::string& path) override {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status::io_error;
    const int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? Status::ok : Status::io_error;
  }
};

}  // namespace

FileSystem* DefaultFileSystem() {
  static PosixFileSystem fs;
  return &fs;
}

std::string DirName(const std::string& path) {
  const size_t pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return std::string();
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace vexa::fldb
