// The two Thrift connections of one engine endpoint (an engine processor or
// the engine service) as the engine's callers hold them: the command
// connection carries one call at a time; the event connection carries the
// acquire_event long poll of a thread of its own, whose answers go to a sink.
//
// No Thrift exception leaves this class: a call answers 0, or
// kNotConnected (-100) when the command connection is not up and opening it
// failed now, kTransportFailed (-101) when the call failed on the transport
// (the next call reopens the connection once), kCallFailed (-102) for a
// protocol or application error. Every call and every connect is bounded by
// the time-outs of the settings. The event thread reopens its connection
// with back-off (100 ms doubling to 5 s) after a failure and after an empty
// answer faster than the serving side's wait; it polls again at once after
// a time-out. Close() shuts the event socket down before joining the thread.
//
// Thread safety: Invoke may be called from any thread (calls are
// serialised); the sink runs on the event thread and may call Invoke. Close
// and the destructor must not run from the sink.
#pragma once

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InputServiceEngine.h"
#include "vexa/utility/thrift_setup.h"

namespace is::engine::thrift {

// The socket an engine processor of an identity listens on (a path in the
// user's private runtime folder, or an abstract name; see
// vexa::helper::engine_processor_socket), and the endpoint that names it
// (any TCP host and port cleared).
std::string ProcessorSocketName(const std::string& uid);
void ProcessorEndpoint(const std::string& uid, vexa::helper::tagThriftConfigure& config);

struct tagConnectionSettings {
  vexa::helper::tagThriftConfigure endpoint;  // its three time-outs are set from the fields below
  int connect_timeout_ms = 200;
  int call_timeout_ms = 2500;
  int event_wait_seconds = 5;  // the serving side's acquire_event wait
  int event_margin_ms = 2000;  // past wait + margin a poll has timed out
  std::string identity;        // the uid of acquire_event
  // When set, names the endpoint anew each time a connection is opened (a
  // processor's name changes when it is started again); the connection
  // follows it.
  std::function<void(vexa::helper::tagThriftConfigure& endpoint)> resolve;
  // Runs on the command connection each time it has been opened (the first
  // time and after every reopen), before the call that opened it; what it
  // throws counts as that call's failure.
  std::function<void(InputServiceEngineClient& client)> on_open;
};

struct tagCallFailure {
  int type = 0;  // TTransportException's type
  std::string text;
};

class ProcessorConnection {
 public:
  using Client = InputServiceEngineClient;
  using EventSink = std::function<void(std::vector<Event>& events)>;

  static constexpr int kNotConnected = -100;
  static constexpr int kTransportFailed = -101;
  static constexpr int kCallFailed = -102;
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kLastBackoff{5000};

  ProcessorConnection(tagConnectionSettings settings, EventSink sink);
  ~ProcessorConnection();
  ProcessorConnection(const ProcessorConnection&) = delete;
  ProcessorConnection& operator=(const ProcessorConnection&) = delete;

  // Opens the command connection unless it is up and starts the event
  // thread the first time: 0, or kNotConnected.
  int Connect();

  // Runs `call` (void(Client&)) on the command connection: 0 or a code above.
  // `timeout_ms` > 0 bounds the wait for this call's answer instead of the
  // settings' call time-out.
  template <class Call>
  int Invoke(Call&& call, int timeout_ms = 0);

  // The serving side's wait of acquire_event, in seconds (values <= 0 are ignored).
  void set_event_wait_seconds(int seconds);
  // The last transport failure of a call; false when there was none.
  bool last_transport_error(tagCallFailure& failure) const;
  // Number of acquire_event answers received (for tests and diagnostics).
  uint64_t polls_answered() const { return m_polls_answered.load(); }

  // Stops the event thread (shutting its socket down first) and closes both
  // connections; later calls answer kNotConnected. Idempotent.
  void Close();

 private:
  enum class Poll { answered, timed_out, failed };

  vexa::helper::tagThriftConfigure Endpoint() const;
  int PrepareLocked();
  void ApplyCallTimeoutLocked(int timeout_ms);
  int FailedLocked(bool transport, int type, const char* text);
  bool OpenEvents();
  Poll PollOnce(std::vector<Event>& events);
  void EventRunner();
  void BackOff();

  const tagConnectionSettings m_settings;
  const EventSink m_sink;

  std::mutex m_command_mutex;  // one call at a time; guards the command members
  vexa::helper::ThriftTransport m_command_transport;
  std::shared_ptr<Client> m_command_client;
  bool m_broken = false;               // reopen before the next call
  bool m_opened = false;               // (re)opened since the last call: on_open runs first
  int m_applied_call_timeout_ms = -1;  // on the command socket now (-1: as opened)
  bool m_closed = false;
  bool m_thread_started = false;
  std::string m_command_name;  // the endpoint's socket name when opened

  mutable std::mutex m_failure_mutex;
  bool m_has_failure = false;
  tagCallFailure m_failure;

  std::atomic<bool> m_running{true};
  std::atomic<int> m_event_wait_seconds;
  std::atomic<uint64_t> m_polls_answered{0};
  std::thread m_event_thread;
  std::mutex m_event_mutex;  // opening/closing the event transport vs. shutdown from Close
  vexa::helper::ThriftTransport m_event_transport;
  std::shared_ptr<Client> m_event_client;
  std::string m_event_name;            // guarded by m_event_mutex
  int m_applied_recv_timeout_ms = -1;  // event thread only
  std::mutex m_wait_mutex;
  std::condition_variable m_wait;
  std::chrono::milliseconds m_backoff{kFirstBackoff};  // event thread only
};

template <class Call>
int ProcessorConnection::Invoke(Call&& call, int timeout_ms) {
  std::lock_guard<std::mutex> lock(m_command_mutex);
  const int ready = PrepareLocked();
  if (ready != 0) return ready;
  try {
    if (m_opened && m_settings.on_open) m_settings.on_open(*m_command_client);
    m_opened = false;
    ApplyCallTimeoutLocked(timeout_ms > 0 ? timeout_ms : m_settings.call_timeout_ms);
    call(*m_command_client);
    return 0;
  } catch (const apache::thrift::transport::TTransportException& e) {
    return FailedLocked(true, e.getType(), e.what());
  } catch (const apache::thrift::TApplicationException& e) {
    return FailedLocked(false, 0, e.what());
  } catch (const std::exception& e) {  // protocol errors and anything else
    m_broken = true;                   // what is left on the stream is unknown
    return FailedLocked(false, 0, e.what());
  } catch (...) {
    m_broken = true;
    return FailedLocked(false, 0, "unknown exception");
  }
}

}  // namespace is::engine::thrift
