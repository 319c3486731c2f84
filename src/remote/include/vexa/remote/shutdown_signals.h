// SIGINT and SIGTERM for a service: block() masks them in the calling thread
// (every thread started afterwards inherits the mask, so none is interrupted)
// and start() takes them on one thread of its own, which calls the handler
// once per signal. stop() ends that thread and joins it.
//
// Thread safety: block, start and stop from the service's main thread; the
// handler runs on the signal thread.
#pragma once

#include <functional>
#include <thread>

namespace vexa::panel::service {

class ShutdownSignals {
 public:
  using handler_t = std::function<void(int signal)>;
  ShutdownSignals() = default;
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  static void block();
  // False (with an error line) when the signal thread cannot be set up.
  bool start(handler_t handler);
  void stop();

 private:
  void run();

  handler_t handler_;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace vexa::panel::service
