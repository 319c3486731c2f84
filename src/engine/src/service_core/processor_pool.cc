/*
 * Carries a processor from spawn to reap with two holders of its pidfd: the owner's Processor and
 * a duplicate in the watch list, so either side may reap first and the other finds nothing left to
 * reap. launch() reserves a slot, spawns, fills the Processor and hands the duplicate to the
 * watcher through wake_fd; release() gives the slot back. start() has to come before launch() for
 * a processor to be watched, as watch() does nothing without wake_fd. The functions at the end
 * probe a processor's socket and replay settings and composition into a new one.
 */
#include "processor_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/engine_processor.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vexa::engine_service {

namespace {

// Reaps the ended process pinned by `pidfd` (nothing when another thread
// reaped it already). 0 with `info` filled when this call reaped it.
int pidfd_reap(int pidfd, siginfo_t& info) {
  // With WNOHANG, waitid also returns 0 when the process has not ended yet; si_pid, zeroed here,
  // tells the two cases apart.
  info = siginfo_t{};
  int rc;
  while ((rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                      WEXITED | WNOHANG)) < 0 &&
         errno == EINTR) {
  }
  return rc == 0 && info.si_pid != 0 ? 0 : -1;
}

}  // namespace

// A pidfd turns readable when its process ends, reaped or not, so a poll that does not wait and
// finds nothing means it still runs. A failed poll counts as not running.
bool Processor::running() const {
  if (pidfd < 0) return false;
  pollfd pfd{pidfd, POLLIN, 0};
  int n;
  while ((n = poll(&pfd, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

struct ProcessorPool::State {
  std::mutex mutex;
  std::vector<Watch> watches;  // guarded by mutex
  int wake_fd = -1;            // wakes the watcher: a new watch, or stop
  int stop_fd = -1;            // readable once stop() was called
  std::thread watcher;
};

ProcessorPool::ProcessorPool(PoolPolicy policy)
    : policy_(std::move(policy)), state_(std::make_unique<State>()) {}

ProcessorPool::~ProcessorPool() {
  stop();
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  // These are the pool's own duplicates, not the owners' pidfds. stop() joins only a thread the
  // pool started, so an owner running run_watcher() must have joined its thread before this point.
  for (const Watch& w : s.watches) close(w.pidfd);
  s.watches.clear();
  for (int* fd : {&s.wake_fd, &s.stop_fd})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

bool ProcessorPool::start(bool own_thread) {
  State& s = *state_;
  if (s.watcher.joinable()) return true;
  // Each descriptor is made only when missing, so a start() that failed halfway can be called
  // again without leaking the other one.
  if (s.stop_fd < 0) s.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0 || s.stop_fd < 0) {
    VEXA_ERROR("engine service failed to launch %s thread, errno: [%d] ",
               policy_.watcher_name.c_str(), errno);
    return false;
  }
  // Processors of this session that ended with a killed supervisor left
  // their socket files; nothing will ever bind those names again.
  static std::once_flag swept;
  std::call_once(swept, [] {
    const int removed = vexa::helper::remove_stale_engine_processor_sockets();
    if (removed > 0) VEXA_ERROR("removed [%d] stale engine processor sockets ", removed);
  });
  if (own_thread) s.watcher = std::thread(&ProcessorPool::watch_loop, this);
  return true;
}

void ProcessorPool::run_watcher() {
  if (state_->wake_fd < 0) return;
  watch_loop();
}

void ProcessorPool::stop() {
  State& s = *state_;
  // The flag is set before the wake-up, so the woken watcher sees it and leaves its loop. Only the
  // first call writes; stop_fd is never read back and so stays readable for every wait_end() that
  // is given it.
  if (!stopping_.exchange(true)) {
    const uint64_t one = 1;
    if (s.stop_fd >= 0) (void)!write(s.stop_fd, &one, sizeof(one));
    if (s.wake_fd >= 0) wake();
  }
  if (s.watcher.joinable()) s.watcher.join();
}

int ProcessorPool::launch(const std::string& ini, const std::string& key, Processor& out) {
  // The slot is taken before the check, so launches side by side cannot both pass on the last one:
  // with a limit of 64, the caller that gets 63 goes on and the one that gets 64 gives its slot
  // back.
  if (held_.fetch_add(1) >= policy_.max_processors) {
    held_.fetch_sub(1);
    VEXA_ERROR_LIMITED("too many engine processors: [%zu], refusing uid: [%s] ",
                       policy_.max_processors, key.c_str());
    return -1;
  }
  vexa::helper::SpawnOptions spawn;
  spawn.executable = policy_.executable;
  spawn.ready_ms = policy_.ready_ms;
  vexa::helper::SpawnedProcessor spawned;
  if (vexa::helper::spawn_engine_processor(ini, key, spawned, spawn) != 0) {
    held_.fetch_sub(1);
    VEXA_ERROR_LIMITED("engine processor did not start, exit status: [%d], killed: [%d] ",
                       spawned.exit_status, spawned.killed ? 1 : 0);
    return -1;
  }
  // The spawned pidfd passes to `out`, which must hold no processor: an earlier pidfd would be
  // overwritten without being closed.
  out.pidfd = spawned.pidfd;
  out.group = spawned.pid;  // the spawner makes it lead a group of its own
  out.pid = spawned.pid;
  out.sid = spawned.sid;
  out.token = spawned.token;
  watch(out, key);
  return 0;
}

bool ProcessorPool::end(Processor& p, bool hung) {
  const auto& ladder = policy_.ladder;
  if (ladder.empty() || p.pidfd < 0) return p.pidfd < 0;
  // With a ladder of three rungs, a hung processor starts at index 2 and any other at index 0.
  for (size_t i = hung ? ladder.size() - 1 : 0; i < ladder.size(); ++i) {
    const StopRung& rung = ladder[i];
    if (stopping_ && rung.signal != SIGKILL) continue;
    (void)vexa::helper::pidfd_signal(p.pidfd, rung.signal);
    // The wait after SIGKILL gets no interrupt, so stop() cannot cut it short; a gentler rung's
    // wait ends at stop() and the loop moves on to the rungs still allowed.
    if (wait_end(p.pidfd, rung.limit_ms, rung.signal == SIGKILL ? -1 : state_->stop_fd))
      return true;
    VEXA_ERROR("processor[%d] still alive after %s, %s ", static_cast<int>(p.pid), rung.name,
               rung.then);
  }
  return false;
}

void ProcessorPool::release(Processor& p) {
  if (p.pidfd >= 0) {
    // Whatever the processor forked ends with it (and gives its socket name
    // back); the watcher does the same when it reaps first.
    (void)vexa::helper::signal_processor_group(p.pidfd, p.group, SIGKILL);
    // The reap does not wait for a processor that is still dying. If it is watched, the watcher's
    // duplicate pidfd outlives the close below and reaps it later.
    siginfo_t info;
    (void)pidfd_reap(p.pidfd, info);
    close(p.pidfd);
    p.pidfd = -1;
    held_.fetch_sub(1);
    vexa::helper::retire_engine_processor_socket(p.sid, p.token);
  }
  p.pid = -1;
  p.group = -1;
  p.sid.clear();
  p.token.clear();
}

bool ProcessorPool::wait_end(int pidfd, int limit_ms, int interrupt) {
  // The deadline is fixed once, so a signal does not restart the wait: interrupted after 300 ms of
  // 1000, the next poll gets about 700.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd pfd[2] = {{pidfd, POLLIN, 0}, {interrupt, POLLIN, 0}};
    const int n = poll(pfd, interrupt >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
    // When only `interrupt` is readable the process has not ended, hence false; when both are, the
    // end of the process wins.
    if (n > 0) return (pfd[0].revents & POLLIN) != 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool ProcessorPool::signal(const Processor& p, int signal) {
  return p.pidfd >= 0 && vexa::helper::pidfd_signal(p.pidfd, signal);
}

void ProcessorPool::watch(const Processor& p, const std::string& key) {
  State& s = *state_;
  if (s.wake_fd < 0 || stopping_) return;
  // The watcher needs a descriptor of its own, because release() may close the owner's while the
  // watcher sleeps on it. The 3 keeps the duplicate off the standard stream numbers. If this
  // fails, the processor runs unwatched.
  const int own = fcntl(p.pidfd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.watches.push_back({own, p.pid, key, p.sid, p.token});
  }
  wake();
}

// An eventfd adds up its writes, so several wake-ups before the watcher reads merge into one; none
// is lost, as the watcher copies the whole list again afterwards.
void ProcessorPool::wake() {
  const uint64_t one = 1;
  (void)!write(state_->wake_fd, &one, sizeof(one));
}

// Sleeps on the processors' pidfds; reaps each that ends (its group killed
// first) and tells the owner.
void ProcessorPool::watch_loop() {
  State& s = *state_;
  VEXA_ERROR("%s thread running ", policy_.watcher_name.c_str());
  std::vector<pollfd> fds;
  std::vector<Watch> current;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // Working on a copy leaves the mutex free during the poll and the callbacks. Slot 0 of `fds`
      // is the wake-up descriptor, so fds[i] belongs to current[i - 1].
      current = s.watches;
    }
    fds.assign(1, pollfd{s.wake_fd, POLLIN, 0});
    for (const Watch& w : current) fds.push_back({w.pidfd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      VEXA_ERROR("%s poll failed, errno: [%d] ", policy_.watcher_name.c_str(), errno);
      break;
    }
    if (fds[0].revents & POLLIN) {
      // Reading sets the counter back to 0; left unread, it would make each later poll return at
      // once.
      uint64_t count;
      (void)!read(s.wake_fd, &count, sizeof(count));
    }
    if (stopping_) break;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const Watch& w = current[i - 1];
      // Before the reap, while the group number is surely the processor's.
      (void)vexa::helper::signal_processor_group(w.pidfd, w.pid, SIGKILL);
      siginfo_t info;
      // This fails when release() reaped first; only the trace line is then skipped, and the steps
      // below still run.
      if (pidfd_reap(w.pidfd, info) == 0) {
        if (info.si_code == CLD_EXITED)
          VEXA_TRACE("an engine processor[%d] is terminated normally, exit status: [%d] ",
                     static_cast<int>(w.pid), info.si_status);
        else
          VEXA_TRACE("an engine processor[%d] is terminated by signal: [%d] ",
                     static_cast<int>(w.pid), info.si_status);
      }
      vexa::helper::retire_engine_processor_socket(w.sid, w.token);
      // Runs without the mutex, so the callback may launch a successor, whose watch() takes it. It
      // is also called after the owner's own release(), when the key may already have a newer
      // processor; the pid tells which one ended.
      if (policy_.on_ended) policy_.on_ended(w.key, w.pid);
      close(w.pidfd);
      std::lock_guard<std::mutex> lock(s.mutex);
      // Once closed, the number may be given to a new watch before the lock is taken. New entries
      // go to the back, so the first match is still the old one.
      for (auto it = s.watches.begin(); it != s.watches.end(); ++it)
        if (it->pidfd == w.pidfd) {
          s.watches.erase(it);
          break;
        }
    }
  }
  VEXA_ERROR("%s thread exited ", policy_.watcher_name.c_str());
}

bool probe_processor_socket(const std::string& sid) {
  if (sid.empty()) return false;
  const vexa::helper::ProcessorSocket where = vexa::helper::engine_processor_socket(sid);
  const std::string& name = where.name;
  sockaddr_un address{};
  // An abstract name starts with a zero byte, which the zeroed address supplies; a file name ends
  // with one instead. Either way one extra byte must fit.
  const size_t offset = where.abstract ? 1 : 0;
  if (name.size() + 1 > sizeof(address.sun_path)) {
    VEXA_ERROR("socket probe failed: socket name too long, sid: [%s], socket: [%s] ", sid.c_str(),
               name.c_str());
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    VEXA_ERROR("socket probe failed: socket() error, errno: [%d], sid: [%s] ", errno, sid.c_str());
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  // The length of an abstract name counts its leading zero but no terminator, since trailing bytes
  // would be part of the name. For "abc" both forms use 4 bytes of sun_path.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                  name.size() + (where.abstract ? 0 : 1));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  if (!ok && (errno == EINPROGRESS || errno == EALREADY)) {
    pollfd pfd{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof(error);
    // Being writable only means that the attempt is over; SO_ERROR tells whether it succeeded. The
    // probe waits at most 50 ms here.
    ok = poll(&pfd, 1, 50) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
         error == 0;
  }
  if (!ok)
    VEXA_ERROR("socket probe failed: sid: [%s], socket: [%s], errno: [%d], err: [%s] ", sid.c_str(),
               name.c_str(), errno, std::strerror(errno));
  if (ok) {
    // Only our own processor counts, never whoever holds the name.
    ucred peer{};
    socklen_t size = sizeof(peer);
    ok = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
    if (!ok)
      VEXA_ERROR("socket probe failed: the socket of sid [%s] is held by another user ",
                 sid.c_str());
  }
  close(fd);
  return ok;
}

ReplayOutcome replay_settings(ReplayTarget& target, const ReplaySettings& settings,
                              bool values_after_failed_mode) {
  ReplayOutcome outcome;
  if (settings.mode) {
    outcome.mode_sent = true;
    outcome.mode_code = target.set_mode(settings.mode->first, settings.mode->second);
  }
  // mode_code stays 0 when no mode was to be sent, so the values still go out in that case.
  if (outcome.mode_code != 0 && !values_after_failed_mode) return outcome;
  if (!settings.values.empty()) {
    outcome.values_sent = true;
    outcome.values_code = target.set_values(settings.values);
  }
  return outcome;
}

void rebuild_composition(ReplayTarget& target, CompositionLog& composition,
                         const std::string& key) {
  if (composition.empty()) return;
  using Kind = CompositionLog::Kind;
  const size_t steps = composition.size();
  const bool rebuilt = composition.rebuild(
      [&](const CompositionLog::Step& step) {
        switch (step.kind) {
          case Kind::push_chars:
            return target.push_chars(step.chars);
          case Kind::page_up:
            return target.page_up();
          case Kind::page_down:
            return target.page_down();
          case Kind::select_candidate:
            // Leaves the switch for the return below, so that every path of the lambda returns a
            // code.
            break;
        }
        return target.select_candidate(step.type, step.index);
      },
      [&] { (void)target.clear(); });
  VEXA_ERROR("composition rebuilt after restart: [%d], steps: [%zu], uid: [%s] ", rebuilt ? 1 : 0,
             steps, key.c_str());
}

}  // namespace vexa::engine_service
