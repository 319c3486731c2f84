/*
 * Gives a Thrift server per-connection tracing: the factory numbers a new connection, logs its
 * opening and returns a processor whose handler is a tracer around the shared real one. An RPC
 * passes through Traced, which names the connection's socket for the thread, takes a request
 * number, records the request's state and logs its start and end. The tracer and the close hook
 * share one state object, so when the last reference to the traced handler goes, CloseConnection
 * can report how the last request stood. The process-wide counters are atomics; the per-connection
 * state is guarded by its own mutex.
 */
#include "conn_tracing.h"

#include <sys/syscall.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <utility>

#include "event_log.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"

namespace is::engine::thrift {

namespace {

namespace log = vexa::engine_log;

constexpr char kRole[] = "thrift_server";

// Never decremented, so a connection id is not reused within the process. The active count below
// rises in getProcessor and falls in CloseConnection, and the two must stay paired.
std::atomic<int64_t> g_conn_counter{0};
std::atomic<int64_t> g_active_conns{0};

// Snapshot taken at open and copied into the close hook, so the close lines name the same peer
// without asking the socket again. The transport pointer is kept for printing, not for access, and
// the port stays -1 when it could not be read.
struct ConnectionRecord {
  int64_t conn_id = 0;
  void* transport = nullptr;
  std::string socket_info;
  std::string peer_host;
  std::string peer_address;
  int peer_port = -1;
};

// The caller passes the active count it got from its own add or subtract; reading the counter here
// could show another connection's change instead.
void WriteConnectionLine(const char* event, const char* reason, const ConnectionRecord& record,
                         int64_t active, const std::string& close_hint) {
  // Only bounded fields go through this buffer (under 100 characters even with 20-character
  // numbers); the texts of unknown length are appended to the string, so a long hint is not cut.
  char numbers[160];
  std::snprintf(numbers, sizeof(numbers),
                "conn_id=%" PRId64 " active_conns=%" PRId64 " transport=%p ", record.conn_id,
                active, record.transport);
  std::string rest(numbers);
  rest.append("socket=").append(log::Quote(record.socket_info));
  rest.append(" peer_host=").append(log::Quote(record.peer_host));
  rest.append(" peer_address=").append(log::Quote(record.peer_address));
  rest.append(" peer_port=").append(std::to_string(record.peer_port));
  rest.append(" close_hint=").append(log::Quote(close_hint));
  (void)log::WriteLine("thrift conn event", kRole, event, reason, rest);
}

// The start line has cost 0 and an empty detail. The end line repeats the same start time, and
// conn_id with req_seq pairs the two.
void WriteRequestLine(const char* event, const char* reason, int64_t conn_id, void* transport,
                      uint64_t req_seq, const char* method, int64_t start, int64_t cost,
                      const std::string& detail) {
  // Large enough for the numbers plus the longest method name passed in this code,
  // acquire_information; the detail may be any length and is therefore added outside the buffer.
  char numbers[256];
  std::snprintf(numbers, sizeof(numbers),
                "conn_id=%" PRId64 " transport=%p req_seq=%" PRIu64
                " method=%s start_ts_ms=%" PRId64 " cost_ms=%" PRId64 " detail=",
                conn_id, transport, req_seq, method ? method : "unknown", start, cost);
  (void)log::WriteLine("thrift rpc event", kRole, event, reason,
                       std::string(numbers) + log::Quote(detail));
}

// The kernel's thread id, the one that ps and /proc show, unlike the value of pthread_self.
int SelfTid() { return static_cast<int>(syscall(SYS_gettid)); }

// Per thread, so calls served at once on different threads each see their own connection; -1
// outside a traced call or when the transport is no TSocket.
thread_local int t_connection_socket = -1;

// Names the connection's socket as this thread's for the length of a call.
class CurrentConnection {
 public:
  explicit CurrentConnection(int socket) : m_previous(t_connection_socket) {
    t_connection_socket = socket;
  }
  // Puts back the earlier value rather than -1, so a nested call keeps the outer one intact: with
  // 5 set, a call on 7 makes it 7, then 5 again. Being a destructor, it also runs when the call
  // throws.
  ~CurrentConnection() { t_connection_socket = m_previous; }
  CurrentConnection(const CurrentConnection&) = delete;
  CurrentConnection& operator=(const CurrentConnection&) = delete;

 private:
  const int m_previous;
};

// Runs each method through the handler with the request bookkeeping.
class VEXAInputServiceEngineConnTracingHandler : virtual public InputServiceEngineIf {
 public:
  // The real handler is shared by all connections of the factory, while the state and the
  // remaining arguments belong to this connection. The socket is a plain number, neither owned nor
  // closed here.
  VEXAInputServiceEngineConnTracingHandler(std::shared_ptr<InputServiceEngineIf> handler,
                                           std::shared_ptr<thrift_conn_trace_state> state,
                                           int64_t conn_id, void* transport, int socket)
      : m_handler(std::move(handler)),
        m_state(std::move(state)),
        m_conn_id(conn_id),
        m_transport(transport),
        m_socket(socket) {}

  int32_t set_mode(const std::string& uid, const std::string& mode,
                   const std::string& language) override {
    return Traced("set_mode", [&] { return m_handler->set_mode(uid, mode, language); });
  }
  void set_values(std::vector<int32_t>& r, const std::string& uid,
                  const std::map<std::string, std::string>& kvs) override {
    Traced("set_values", [&] { m_handler->set_values(r, uid, kvs); });
  }
  void push_chars(std::vector<int32_t>& r, const std::string& uid,
                  const std::vector<int32_t>& chars) override {
    Traced("push_chars", [&] { m_handler->push_chars(r, uid, chars); });
  }
  void push_coordinates(std::vector<int32_t>& r, const std::string& uid,
                        const std::vector<Coordinate>& coordinates) override {
    Traced("push_coordinates", [&] { m_handler->push_coordinates(r, uid, coordinates); });
  }
  int32_t push_voice_data(const std::string& uid, const std::string& data, bool last) override {
    return Traced("push_voice_data", [&] { return m_handler->push_voice_data(uid, data, last); });
  }
  int32_t page_up(const std::string& uid) override {
    return Traced("page_up", [&] { return m_handler->page_up(uid); });
  }
  int32_t page_down(const std::string& uid) override {
    return Traced("page_down", [&] { return m_handler->page_down(uid); });
  }
  int32_t select_candidate(const std::string& uid, CandidateType::type type,
                           int32_t index) override {
    return Traced("select_candidate",
                  [&] { return m_handler->select_candidate(uid, type, index); });
  }
  int32_t clear(const std::string& uid) override {
    return Traced("clear", [&] { return m_handler->clear(uid); });
  }
  int32_t destroy(const std::string& uid) override {
    return Traced("destroy", [&] { return m_handler->destroy(uid); });
  }
  void acquire_result(Result& r, const std::string& uid) override {
    Traced("acquire_result", [&] { m_handler->acquire_result(r, uid); });
  }
  void acquire_information(std::map<std::string, std::string>& r, const std::string& uid,
                           const std::vector<std::string>& keys) override {
    Traced("acquire_information", [&] { m_handler->acquire_information(r, uid, keys); });
  }
  void acquire_event(std::vector<Event>& r, const std::string& uid) override {
    Traced("acquire_event", [&] { m_handler->acquire_event(r, uid); });
  }

 private:
  // Replaces all four fields under one lock, so that CloseConnection cannot read the method of one
  // request with the state of another.
  void Record(uint64_t seq, const char* method, const char* state, int64_t ts) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->last_req_seq = seq;
    m_state->last_method = method;
    m_state->last_state = state;
    m_state->last_ts_ms = ts;
  }

  // Runs the call between a start record and exactly one end record (ok, exception or
  // exception_unknown), and returns or rethrows what the call gave. The state's mutex is held just
  // for the bookkeeping, not during the call, so a slow handler does not block a reader of the
  // state.
  template <typename F>
  auto Traced(const char* method, F&& call) -> decltype(call()) {
    // Declared first so that it is destroyed last: the socket stays named through the call and its
    // end records.
    const CurrentConnection current(m_socket);
    uint64_t seq;
    {
      // Numbers are per connection and pre-incremented, so the number logged is the counter's new
      // value.
      std::lock_guard<std::mutex> lock(m_state->mutex);
      seq = ++m_state->counter;
    }
    const int64_t start = log::MonotonicMs();
    // Stored before the call, so a close that finds this state knows that a request began and has
    // recorded no end.
    Record(seq, method, "inflight", start);
    WriteRequestLine("rpc_enter", "rpc_dispatch_begin", m_conn_id, m_transport, seq, method, start,
                     0, "");
    try {
      // A void call has no result to hold; otherwise the result is kept in a variable so that the
      // end is recorded before it is returned.
      if constexpr (std::is_void_v<decltype(call())>) {
        call();
        Done(seq, method, start);
      } else {
        auto result = call();
        Done(seq, method, start);
        return result;
      }
    } catch (const std::exception& e) {
      const int64_t end = log::MonotonicMs();
      Record(seq, method, "exception", end);
      WriteRequestLine("rpc_exception", "rpc_dispatch_exception", m_conn_id, m_transport, seq,
                       method, start, end - start, e.what());
      // Rethrows the same exception object, so the Thrift processor still sees its real type and
      // can answer as it would without tracing.
      throw;
    } catch (...) {
      const int64_t end = log::MonotonicMs();
      Record(seq, method, "exception_unknown", end);
      WriteRequestLine("rpc_exception", "rpc_dispatch_exception_unknown", m_conn_id, m_transport,
                       seq, method, start, end - start, "unknown non-std exception");
      throw;
    }
  }

  // The success end of a call; the cost is the difference of two monotonic readings, so a change
  // of the wall clock does not distort it.
  void Done(uint64_t seq, const char* method, int64_t start) {
    const int64_t end = log::MonotonicMs();
    Record(seq, method, "ok", end);
    WriteRequestLine("rpc_leave", "rpc_dispatch_success", m_conn_id, m_transport, seq, method,
                     start, end - start, "");
  }

  std::shared_ptr<InputServiceEngineIf> m_handler;
  // Also owned by the close hook, which reads it while the connection is being torn down.
  std::shared_ptr<thrift_conn_trace_state> m_state;
  const int64_t m_conn_id;
  void* const m_transport;
  const int m_socket;
};

// The close sequence of a connection, run when its processor lets go of the
// tracer.
void CloseConnection(VEXAInputServiceEngineConnTracingHandler* tracer,
                     const ConnectionRecord& record,
                     const std::shared_ptr<thrift_conn_trace_state>& state) {
  const int64_t now = log::MonotonicMs();
  // fetch_sub returns the count before the change: with 3 open it gives 3, and 2 is logged as what
  // remains.
  const int64_t active = g_active_conns.fetch_sub(1) - 1;
  uint64_t last_seq;
  std::string last_method, last_state;
  int64_t last_ts;
  {
    // Copies the fields out so that the lock is not held while the hint is built and the lines are
    // written.
    std::lock_guard<std::mutex> lock(state->mutex);
    last_seq = state->last_req_seq;
    last_method = state->last_method;
    last_state = state->last_state;
    last_ts = state->last_ts_ms;
  }
  const bool inflight = last_state == "inflight";
  std::string hint = "processor destroyed by thrift connection teardown/server stop";
  hint += ", last_req_seq=" + std::to_string(last_seq);
  hint += ", last_method=" + last_method;
  hint += ", last_state=" + last_state;
  hint += ", last_ts_ms=" + std::to_string(last_ts);
  // Time since the last recorded start or end: a record at 5000 and a close at 8500 give 3500. For
  // a request still in flight it is the time since it started; -1 means no positive timestamp was
  // recorded.
  hint += ", idle_ms=" + std::to_string(last_ts > 0 ? now - last_ts : -1);
  hint += std::string(", suspect_inflight_no_leave=") + (inflight ? "true" : "false");
  // An extra line ahead of the normal close line, which is written in either case.
  if (inflight)
    WriteConnectionLine("conn_anomaly", "close_with_inflight_request", record, active, hint);
  VEXA_ERROR_LIMITED(
      "thrift connection close, conn_id: [%lld], ts_ms: [%lld], self_pid: [%d], "
      "self_tid: [%d], active_conns: [%lld], socket info: [%s], peer host: [%s], "
      "peer address: [%s], peer port: [%d], transport: [%p], handler: [%p], "
      "close_hint: [%s] ",
      static_cast<long long>(record.conn_id), static_cast<long long>(now),
      static_cast<int>(getpid()), SelfTid(), static_cast<long long>(active),
      record.socket_info.c_str(), record.peer_host.c_str(), record.peer_address.c_str(),
      record.peer_port, record.transport, static_cast<void*>(tracer), hint.c_str());
  WriteConnectionLine("conn_close", "processor_shared_ptr_release", record, active, hint);
  // Last, because the tracer's address is logged above; this also drops its share of the handler
  // and the state.
  delete tracer;
}

// Reads the peer of a Thrift socket; a Unix-domain socket has no host or port
// and may make some of these throw.
void ReadPeer(apache::thrift::transport::TSocket& socket, ConnectionRecord& record) {
  // The order decides what survives a throw: if getPeerAddress fails, the socket info and host are
  // kept, the address stays empty and the port stays -1.
  try {
    record.socket_info = socket.getSocketInfo();
    record.peer_host = socket.getPeerHost();
    record.peer_address = socket.getPeerAddress();
    record.peer_port = socket.getPeerPort();
  } catch (...) {
    // keep what was read
  }
}

// Runs a hook after every answered message of the connection.
class HookedProcessor : public apache::thrift::TProcessor {
 public:
  HookedProcessor(std::shared_ptr<apache::thrift::TProcessor> inner, std::function<void()> hook)
      : m_inner(std::move(inner)), m_hook(std::move(hook)) {}
  bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<apache::thrift::protocol::TProtocol> out, void* context) override {
    // If this throws, the hook is skipped; a false result does not skip it. By the time the hook
    // runs, Traced has restored the thread's socket, so CurrentConnectionSocket no longer names
    // this connection.
    const bool served = m_inner->process(in, out, context);
    m_hook();
    return served;
  }

 private:
  std::shared_ptr<apache::thrift::TProcessor> m_inner;
  std::function<void()> m_hook;
};

}  // namespace

VEXAInputServiceEngineProcessorFactory::VEXAInputServiceEngineProcessorFactory(
    std::shared_ptr<InputServiceEngineIf> handler, std::function<void()> after_message)
    : m_handler(std::move(handler)), m_after_message(std::move(after_message)) {}

VEXAInputServiceEngineProcessorFactory::~VEXAInputServiceEngineProcessorFactory() = default;

// Opens the books for one connection and builds its processor chain: optional hook, generated
// processor, tracer, real handler. Releasing the returned processor is what later closes the
// books.
std::shared_ptr<apache::thrift::TProcessor> VEXAInputServiceEngineProcessorFactory::getProcessor(
    const apache::thrift::TConnectionInfo& info) {
  ConnectionRecord record;
  record.conn_id = g_conn_counter.fetch_add(1) + 1;
  const int64_t active = g_active_conns.fetch_add(1) + 1;
  const int64_t now = log::MonotonicMs();
  record.transport = info.transport.get();
  // Null for a transport that is not a TSocket; the peer fields then keep their defaults and the
  // tracer gets socket -1.
  auto socket = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(info.transport);
  if (socket) {
    ReadPeer(*socket, record);
    VEXA_ERROR_LIMITED(
        "thrift connection open, conn_id: [%lld], ts_ms: [%lld], self_pid: [%d], "
        "self_tid: [%d], active_conns: [%lld], socket info: [%s], peer host: [%s], "
        "peer address: [%s], peer port: [%d], transport: [%p] ",
        static_cast<long long>(record.conn_id), static_cast<long long>(now),
        static_cast<int>(getpid()), SelfTid(), static_cast<long long>(active),
        record.socket_info.c_str(), record.peer_host.c_str(), record.peer_address.c_str(),
        record.peer_port, record.transport);
  } else {
    VEXA_ERROR_LIMITED(
        "thrift connection open, conn_id: [%lld], ts_ms: [%lld], self_pid: [%d], "
        "self_tid: [%d], active_conns: [%lld], socket cast failed, transport: [%p] ",
        static_cast<long long>(record.conn_id), static_cast<long long>(now),
        static_cast<int>(getpid()), SelfTid(), static_cast<long long>(active), record.transport);
  }
  WriteConnectionLine("conn_open", "processor_factory_get_processor", record, active, "");
  auto state = std::make_shared<thrift_conn_trace_state>();
  auto* tracer = new VEXAInputServiceEngineConnTracingHandler(
      m_handler, state, record.conn_id, record.transport,
      socket ? static_cast<int>(socket->getSocketFD()) : -1);
  // The deleter captures the tracer by its own type and ignores its argument, since a pointer to
  // the virtual base cannot be static_cast back. It runs once the last owner lets go, even if
  // building the processor below throws, so the active count is still lowered.
  std::shared_ptr<InputServiceEngineIf> traced(
      tracer,
      [tracer, record, state](InputServiceEngineIf*) { CloseConnection(tracer, record, state); });
  auto processor = std::make_shared<InputServiceEngineProcessor>(traced);
  // An empty std::function must not be called (it would throw bad_function_call), so without a
  // hook the processor is returned unwrapped.
  if (!m_after_message) return processor;
  return std::make_shared<HookedProcessor>(processor, m_after_message);
}

// A momentary value: connections may open or close on other threads before the caller uses it.
int64_t ActiveTracedConnections() { return g_active_conns.load(); }

// Meaningful only on the thread that runs the handler's method; work handed to another thread must
// take the value along.
int CurrentConnectionSocket() { return t_connection_socket; }

}  // namespace is::engine::thrift
