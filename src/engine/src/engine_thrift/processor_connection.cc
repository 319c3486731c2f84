/*
 * Keeps two Thrift connections to one processor: one for commands, prepared on demand under
 * m_command_mutex, and one for events, used by a background thread. The first successful command
 * connection starts that thread, which polls for events, hands each non-empty batch to the sink
 * and backs off when the service fails or answers too early. A transport failure marks the command
 * connection broken, and the next preparation reopens it or replaces it if the processor's name
 * has changed. Close stops the thread before it releases the connections, and no command
 * connection can be made afterwards.
 */
#include "processor_connection.h"

#include <thrift/transport/TSocket.h>

#include <algorithm>

#include "vexa/trace/trace.h"
#include "vexa/utility/engine_processor.h"
#include "vexa/utility/identity.h"

namespace is::engine::thrift {

namespace {
vexa::helper::ProcessorSocket SocketOf(const std::string& uid) {
  std::string sid;
  (void)vexa::helper::uid2sid(uid, sid);
  return vexa::helper::engine_processor_socket(sid);
}
}  // namespace

std::string ProcessorSocketName(const std::string& uid) { return SocketOf(uid).name; }

// Host and port are cleared so that the Unix domain name is the only address left in the
// configuration.
void ProcessorEndpoint(const std::string& uid, vexa::helper::tagThriftConfigure& config) {
  const vexa::helper::ProcessorSocket socket = SocketOf(uid);
  config.socket_tcp_host_cc.clear();
  config.socket_tcp_port_cc = 0;
  config.socket_u_domain_cc = socket.name;
  config.abstract_namespace = socket.abstract;
}

// The wait is at least one second: a setting of 0 or below becomes 1.
ProcessorConnection::ProcessorConnection(tagConnectionSettings settings, EventSink sink)
    : m_settings(std::move(settings)),
      m_sink(std::move(sink)),
      m_event_wait_seconds(std::max(1, m_settings.event_wait_seconds)) {}

ProcessorConnection::~ProcessorConnection() { Close(); }

int ProcessorConnection::Connect() {
  std::lock_guard<std::mutex> lock(m_command_mutex);
  return PrepareLocked();
}

// Works on a copy, so each call resolves afresh from the original settings and can notice that the
// processor has moved to another name.
vexa::helper::tagThriftConfigure ProcessorConnection::Endpoint() const {
  vexa::helper::tagThriftConfigure config = m_settings.endpoint;
  if (m_settings.resolve) m_settings.resolve(config);
  return config;
}

// The caller holds m_command_mutex. Returns 0 at once for a healthy connection, reopens a broken
// one, and builds a new one when there is none.
int ProcessorConnection::PrepareLocked() {
  if (m_closed) return kNotConnected;
  if (m_command_client && m_broken && m_settings.resolve &&
      Endpoint().socket_u_domain_cc != m_command_name) {
    // Another processor, under another name: a new transport for it.
    (void)vexa::helper::ThriftCloseTransport(m_command_transport);
    m_command_client.reset();
    m_command_transport.reset();
  }
  if (!m_command_client) {
    vexa::helper::tagThriftConfigure config = Endpoint();
    m_command_name = config.socket_u_domain_cc;
    config.connect_timeout_ms = m_settings.connect_timeout_ms;
    config.recv_timeout_ms = m_settings.call_timeout_ms;
    config.send_timeout_ms = m_settings.call_timeout_ms;
    vexa::helper::ThriftProtocol protocol;
    if (vexa::helper::ThriftClientInitialization(config, m_command_transport, protocol) != 0) {
      // Dropped so that the next attempt starts from nothing rather than from a half-made
      // transport.
      m_command_transport.reset();
      VEXA_ERROR("thrift initialization error. ");
      return kNotConnected;
    }
    m_command_client = std::make_shared<Client>(protocol);
    m_broken = false;
    m_opened = true;
    // -1 means that no time-out was applied since the connection was made, so the one from the
    // settings is in force.
    m_applied_call_timeout_ms = -1;
    // Later reconnects pass here too; the flag keeps them from assigning over a running
    // std::thread, which would end the process.
    if (!m_thread_started) {
      VEXA_TRACE("will start event_handler_thread ");
      m_event_thread = std::thread(&ProcessorConnection::EventRunner, this);
      m_thread_started = true;
      VEXA_TRACE("start event_handler_thread successed ");
    }
    return 0;
  }
  if (m_broken) {
    if (vexa::helper::ThriftOpenTransport(m_command_transport) != 0) {
      VEXA_ERROR("reopen transport error ");
      return kNotConnected;
    }
    m_broken = false;
    m_opened = true;  // the socket keeps the time-out applied last
  }
  return 0;
}

// Skips the socket call when nothing changes. With a configured 5000 ms, a first call with 5000
// returns early, one with 200 sets the socket, and a following 5000 differs from 200 and is set
// again.
void ProcessorConnection::ApplyCallTimeoutLocked(int timeout_ms) {
  if (timeout_ms == m_applied_call_timeout_ms ||
      (m_applied_call_timeout_ms < 0 && timeout_ms == m_settings.call_timeout_ms))
    return;
  if (auto socket = vexa::helper::ThriftSocketOf(m_command_transport)) {
    socket->setRecvTimeout(timeout_ms);
    m_applied_call_timeout_ms = timeout_ms;
  }
}

// An error that is not a transport error leaves the connection in use and is not recorded. A
// transport error is stored for last_transport_error, and the connection is closed and marked
// broken for PrepareLocked.
int ProcessorConnection::FailedLocked(bool transport, int type, const char* text) {
  VEXA_ERROR("call client method error, catch an exception: [%s] ", text);
  if (!transport) return kCallFailed;
  {
    // A mutex of its own lets last_transport_error read the record without waiting for
    // m_command_mutex.
    std::lock_guard<std::mutex> lock(m_failure_mutex);
    m_has_failure = true;
    m_failure.type = type;
    m_failure.text = text;
  }
  // Whatever the peer still sends belongs to the failed call.
  (void)vexa::helper::ThriftCloseTransport(m_command_transport);
  m_broken = true;
  return kTransportFailed;
}

// Values of 0 or below are ignored. A poll under way keeps its time-out; the next one picks up the
// new wait.
void ProcessorConnection::set_event_wait_seconds(int seconds) {
  if (seconds > 0) m_event_wait_seconds = seconds;
}

bool ProcessorConnection::last_transport_error(tagCallFailure& failure) const {
  std::lock_guard<std::mutex> lock(m_failure_mutex);
  if (!m_has_failure) return false;
  failure = m_failure;
  return true;
}

// Joins the event thread, so it must not be called from the sink, which runs on that thread.
void ProcessorConnection::Close() {
  {
    std::lock_guard<std::mutex> lock(m_wait_mutex);
    // Changed under the mutex of the back-off wait; otherwise the event thread could test the
    // flag, miss the notification and sleep out its full delay.
    m_running = false;
  }
  m_wait.notify_all();
  {
    // Ends a poll under way at once instead of waiting for the service.
    std::lock_guard<std::mutex> lock(m_event_mutex);
    // PollOnce does not hold m_event_mutex, so this lock is not held up by a long poll, only by an
    // OpenEvents in progress.
    vexa::helper::ThriftShutdownTransport(m_event_transport);
  }
  if (m_event_thread.joinable()) {
    VEXA_TRACE("will stop and wait event handler runner thread terminate ");
    // Joined with no lock held, because OpenEvents may still need m_event_mutex to finish.
    m_event_thread.join();
    VEXA_TRACE("event handler runner thread is terminated ");
  }
  std::string error;
  {
    std::lock_guard<std::mutex> lock(m_command_mutex);
    m_closed = true;
    if (m_command_transport && !vexa::helper::ThriftCloseTransport(m_command_transport, &error))
      VEXA_ERROR("close transport error, catch an exception: [%s] ", error.c_str());
    m_command_client.reset();
    m_command_transport.reset();
  }
  std::lock_guard<std::mutex> lock(m_event_mutex);
  if (m_event_transport && !vexa::helper::ThriftCloseTransport(m_event_transport, &error))
    VEXA_ERROR("close transport0 error, catch an exception: [%s] ", error.c_str());
  m_event_client.reset();
  m_event_transport.reset();
}

bool ProcessorConnection::OpenEvents() {
  std::lock_guard<std::mutex> lock(m_event_mutex);
  // Tested under the mutex Close takes for the shutdown: either the opening comes first and its
  // socket is shut down, or the cleared flag is seen here.
  if (!m_running) return false;  // Close may have shut the socket down
  // Makes PollOnce set the time-out again after a plain reopen.
  m_applied_recv_timeout_ms = -1;
  vexa::helper::tagThriftConfigure config = Endpoint();
  if (m_event_transport && config.socket_u_domain_cc == m_event_name)
    return vexa::helper::ThriftOpenTransport(m_event_transport) == 0;
  if (m_event_transport) {
    (void)vexa::helper::ThriftCloseTransport(m_event_transport);
    m_event_client.reset();
    m_event_transport.reset();
  }
  m_event_name = config.socket_u_domain_cc;
  config.connect_timeout_ms = m_settings.connect_timeout_ms;
  config.send_timeout_ms = m_settings.call_timeout_ms;
  // The socket waits longer than the poll is meant to last, so that a late answer is not cut off:
  // a wait of 10 s with a margin of 2000 ms gives 12000 ms.
  config.recv_timeout_ms = m_event_wait_seconds * 1000 + m_settings.event_margin_ms;
  vexa::helper::ThriftProtocol protocol;
  const int code = vexa::helper::ThriftClientInitialization(config, m_event_transport, protocol);
  // Kept even if opening failed, since the next attempt under the same name only reopens the
  // transport and needs this client.
  if (protocol) m_event_client = std::make_shared<Client>(protocol);
  if (code == 0) m_applied_recv_timeout_ms = config.recv_timeout_ms;
  return code == 0;
}

ProcessorConnection::Poll ProcessorConnection::PollOnce(std::vector<Event>& events) {
  const int timeout_ms = m_event_wait_seconds * 1000 + m_settings.event_margin_ms;
  if (timeout_ms != m_applied_recv_timeout_ms) {
    if (auto socket = vexa::helper::ThriftSocketOf(m_event_transport))
      socket->setRecvTimeout(timeout_ms);
    m_applied_recv_timeout_ms = timeout_ms;
  }
  try {
    m_event_client->acquire_event(events, m_settings.identity);
    return Poll::answered;
  } catch (const apache::thrift::transport::TTransportException& e) {
    // After Close has shut the socket down this exception is expected, so it is not logged.
    if (!m_running) return Poll::failed;
    VEXA_ERROR("call client method [acquire_event] error, catch an exception: [%s] ", e.what());
    return e.getType() == apache::thrift::transport::TTransportException::TIMED_OUT
               ? Poll::timed_out
               : Poll::failed;
  } catch (const std::exception& e) {  // protocol and application errors
    if (m_running)
      VEXA_ERROR("call client method [acquire_event] error, catch an exception: [%s] ", e.what());
  } catch (...) {
    if (m_running) VEXA_ERROR("call client method [acquire_event] error, unknown exception ");
  }
  return Poll::failed;
}

void ProcessorConnection::EventRunner() {
  VEXA_TRACE("event handler runner start ");
  bool open = false;
  std::vector<Event> events;
  while (m_running) {
    if (!open && !(open = OpenEvents())) {
      BackOff();
      continue;
    }
    events.clear();
    // Copied before the poll so that a change made meanwhile does not alter the judgement of this
    // answer.
    const int wait_seconds = m_event_wait_seconds;
    const auto begin = std::chrono::steady_clock::now();
    const Poll poll = PollOnce(events);
    if (poll != Poll::answered) {
      // A reply may still come on this connection: the next poll uses a new one.
      open = false;
      // A poll that timed out has already waited long enough, so it is retried without a further
      // delay.
      if (poll == Poll::failed) BackOff();
      continue;
    }
    ++m_polls_answered;
    if (!events.empty()) {
      // An exception leaving the thread function would end the process, so one from the sink costs
      // only its batch.
      try {
        m_sink(events);
      } catch (...) {
        VEXA_ERROR("event sink error, unknown exception ");
      }
      m_backoff = kFirstBackoff;
      continue;
    }
    // An empty answer that came well before the wait: the service cannot serve us now.
    const auto fast = std::chrono::milliseconds(std::min(wait_seconds, 5) * 800);
    // The limit is 80 percent of the wait, capped at 4 s: a wait of 1 s gives 800 ms, 3 s gives
    // 2400 ms, and 30 s gives 4000 ms. Without this pause a service that answers empty at once
    // would be polled in a tight loop.
    if (std::chrono::steady_clock::now() - begin < fast)
      BackOff();
    else
      m_backoff = kFirstBackoff;
  }
}

// Waits the current back-off (cut short by Close) and doubles it up to the last step.
void ProcessorConnection::BackOff() {
  std::unique_lock<std::mutex> lock(m_wait_mutex);
  // The predicate covers spurious wake-ups and returns at once if Close has already cleared the
  // flag.
  m_wait.wait_for(lock, m_backoff, [this] { return !m_running; });
  m_backoff = std::min(m_backoff * 2, kLastBackoff);
}

}  // namespace is::engine::thrift
