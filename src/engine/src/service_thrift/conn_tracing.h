// Connection tracing of the engine Thrift services: a processor factory that
// serves every accepted connection through its own tracer, which numbers the
// connection and its requests and writes one event-log line per connection
// open/close and per request enter/leave/exception (event_log.h).
//
// Thread safety: getProcessor is called by the server's accepting thread;
// each tracer serves one connection's thread; counters are atomic and each
// connection's state has its own mutex.
#pragma once

#include <thrift/TProcessor.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "InputServiceEngine.h"

namespace is::engine::thrift {

struct thrift_conn_trace_state {
  std::mutex mutex;
  uint64_t counter = 0;  // guarded by mutex, as the fields below
  uint64_t last_req_seq = 0;
  int64_t last_ts_ms = 0;
  std::string last_method = "none";
  std::string last_state = "idle";
};

class VEXAInputServiceEngineProcessorFactory : public apache::thrift::TProcessorFactory {
 public:
  // `after_message`, when set, runs on the connection's thread after each
  // message has been answered (the node's stop after destroy's reply).
  explicit VEXAInputServiceEngineProcessorFactory(std::shared_ptr<InputServiceEngineIf> handler,
                                                  std::function<void()> after_message = {});
  ~VEXAInputServiceEngineProcessorFactory() override;

  std::shared_ptr<apache::thrift::TProcessor> getProcessor(
      const apache::thrift::TConnectionInfo& info) override;

 private:
  std::shared_ptr<InputServiceEngineIf> m_handler;
  std::function<void()> m_after_message;
};

// Connections open now in this process (for tests).
int64_t ActiveTracedConnections();

// The socket of the traced connection whose call runs on this thread (-1
// outside a traced call).
int CurrentConnectionSocket();

}  // namespace is::engine::thrift
