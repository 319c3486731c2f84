#include "vexa/remote/shutdown_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vexa/trace/trace.h"

namespace vexa::remote {
namespace {

sigset_t shutdown_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The mask that block() replaced, and the thread it belongs to.
struct SavedMask {
  bool saved = false;
  pthread_t thread{};
  sigset_t mask;
};
SavedMask g_saved;  // written by block() and stop(), both on the main thread

void restore_mask() {
  if (!g_saved.saved || !pthread_equal(g_saved.thread, pthread_self())) return;
  // A signal that came after the signal thread's last read (a second
  // SIGTERM while the service stops) is taken here: once the mask is given
  // back, its default action would end the process in the middle of the
  // orderly shutdown.
  sigset_t set = shutdown_set();
  const timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &g_saved.mask, nullptr);
  g_saved.saved = false;
}

}  // namespace

ShutdownSignals::~ShutdownSignals() { stop(); }

void ShutdownSignals::block() {
  sigset_t set = shutdown_set();
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0 || g_saved.saved) return;
  g_saved.thread = pthread_self();
  g_saved.mask = previous;
  g_saved.saved = true;
}

bool ShutdownSignals::start(handler_t handler) {
  handler_ = std::move(handler);
  sigset_t set = shutdown_set();
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || stop_fd_ < 0) {
    VEXA_ERROR("service cannot wait for shutdown signals: [%d] ", errno);
    close_fd(signal_fd_);
    close_fd(stop_fd_);
    return false;
  }
  thread_ = std::thread(&ShutdownSignals::run, this);
  return true;
}

void ShutdownSignals::stop(bool give_mask_back) {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  close_fd(signal_fd_);
  close_fd(stop_fd_);
  if (give_mask_back) restore_mask();
}

void ShutdownSignals::run() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (wait_(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      VEXA_ERROR("service signal wait failed: [%d], shutting down in order ", errno);
      handler_(0);  // nobody takes SIGINT or SIGTERM any more: stop in order now
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      handler_(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace vexa::remote
