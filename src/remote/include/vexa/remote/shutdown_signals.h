// SIGINT and SIGTERM for a service: block() masks them in the calling thread
// (every thread started afterwards inherits the mask, so none is interrupted)
// and start() takes them on one thread of its own, which calls the handler
// once per signal. stop() ends that thread, joins it and gives the thread that
// called block() its previous mask back; a signal still pending then (one sent
// while the service stops) is taken without calling the handler. A service
// whose process ends after the stop keeps the mask (stop(false)): a signal
// sent after the stop, while it ends, could otherwise end it by default
// action with its orderly stop half done.
//
// When waiting for the signals fails, the signal thread calls the handler
// once with 0 before it ends, so that the service shuts down in order instead
// of running on deaf to SIGINT and SIGTERM.
//
// Thread safety: block, start and stop from the service's main thread; the
// handler runs on the signal thread.
#pragma once

#include <poll.h>
#include <signal.h>

#include <functional>
#include <thread>

namespace vexa::remote {

class ShutdownSignals {
 public:
  using handler_t = std::function<void(int signal)>;
  // How the signal thread waits; poll(2) unless a test hands in another.
  using poll_t = int (*)(pollfd* fds, nfds_t count, int timeout);

  explicit ShutdownSignals(poll_t wait = &::poll) : wait_(wait) {}
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Blocks SIGINT and SIGTERM in the calling thread and remembers the mask
  // it had, which stop() restores when called on that thread.
  static void block();
  // False (with an error line) when the signal thread cannot be set up.
  bool start(handler_t handler);
  // `give_mask_back` false leaves SIGINT and SIGTERM blocked for good.
  void stop(bool give_mask_back = true);

 private:
  void run();

  poll_t wait_;
  handler_t handler_;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace vexa::remote
