// The engine fault harness: a supervising engine service (any transport:
// the host's --type names it) run with the fake engine module, whose knobs
// (VEXA_FAKE_ENGINE_*: method:N crashes and hangs, FAULT_ONCE, EVENTS_PER_PUSH,
// GROW_KB, FORK_AT; VEXA_ENGINE_NODE_LISTEN_DELAY_MS) go into the service's
// environment and so into every processor it starts, and what the tests
// check after each fault: the service's processors, zombies among its
// children, its descriptor and thread counts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "service_harness.h"

namespace vexa::test_engine_faults {

using namespace std::chrono_literals;

// How long a forwarded call may take with one repair and one retry, and how
// soon an ended processor is reaped. bench/engine_thrift measures both; a test
// only waits for the event, with a safety net wide enough for a busy machine:
// scaled() gives the bound times VEXA_TEST_TIME_SCALE (sanitizer runs), but
// never less than kSafetyNet.
constexpr auto kCallBound = 2500ms;
constexpr auto kReapBound = 200ms;
constexpr auto kSafetyNet = std::chrono::milliseconds(30000);
std::chrono::milliseconds scaled(std::chrono::milliseconds bound);

// The supervising service: `host --type=<type> --ini=<ini>` with `env`.
class FaultService {
 public:
  FaultService(const std::string& host, const std::string& type, const std::string& ini,
               const std::map<std::string, std::string>& env = {});
  pid_t pid() const { return service_.pid(); }
  vexa::test_service::ServiceProcess& process() { return service_; }

  // The service's living child processes (its engine processors), and those
  // that ended but are not reaped yet.
  std::vector<pid_t> processors() const;
  std::vector<pid_t> zombies() const;
  // True once no child is a zombie (checked until `bound` has passed).
  bool reaped_within(std::chrono::milliseconds bound) const;
  // The command line of a process, NULs as they are.
  static std::string cmdline(pid_t pid);
  int fd_count() const;
  int thread_count() const;

 private:
  vexa::test_service::ServiceProcess service_;
};

// The children the fake engine forked (VEXA_FAKE_ENGINE_FORK_AT), in order,
// from its log `fake_log`.
std::vector<pid_t> forked_children(const std::string& fake_log);
// True once the process `pid` (any, not only a child) has ended (safety net
// kSafetyNet).
bool process_ends(pid_t pid);

}  // namespace vexa::test_engine_faults
