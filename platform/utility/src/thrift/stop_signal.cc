// The stop signal of the Thrift services. A signal handler may not take a
// lock, so it only sets the flag and writes one byte to a pipe; a helper
// thread reads the pipe and notifies the monitor.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "vexa/utility/thrift_setup.h"

namespace vexa::helper {

std::atomic<bool> g_b_stop{false};
apache::thrift::concurrency::Monitor g_monitor;

namespace {

constexpr char kWake = 'w';
constexpr char kQuit = 'q';

std::mutex g_install_mutex;
std::thread g_helper;               // guarded by g_install_mutex
std::atomic<int> g_pipe_write{-1};  // read by the signal handler
int g_pipe_read = -1;               // guarded by g_install_mutex

void NotifyAll() {
  apache::thrift::concurrency::Synchronized guard(g_monitor);
  g_monitor.notifyAll();
}

void OnStopSignal(int) {
  const int saved = errno;
  g_b_stop.store(true);
  const int fd = g_pipe_write.load();
  if (fd >= 0) (void)!write(fd, &kWake, 1);
  errno = saved;
}

void HelperLoop(int fd) {
  char byte = 0;
  for (;;) {
    const ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kQuit) return;
    NotifyAll();
  }
}

}  // namespace

int InstallSafeSIGINTHandler() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_helper.joinable()) return 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  try {
    g_helper = std::thread(HelperLoop, fds[0]);
  } catch (const std::exception&) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  g_pipe_read = fds[0];
  g_pipe_write.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return 0;
}

void ResetSafeSIGINTHandler() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  if (!g_helper.joinable()) return;
  const int fd = g_pipe_write.exchange(-1);
  (void)!write(fd, &kQuit, 1);
  g_helper.join();
  close(fd);
  close(g_pipe_read);
  g_pipe_read = -1;
}

void WaitForStopSignal() {
  apache::thrift::concurrency::Synchronized guard(g_monitor);
  while (!g_b_stop.load()) g_monitor.wait();
}

void RaiseStopSignal() {
  g_b_stop.store(true);
  NotifyAll();
}

}  // namespace vexa::helper
