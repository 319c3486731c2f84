/*
 * Serves the panel calls of Thrift clients by looking up the panel of the given identity, holding
 * it through a Lease for the length of the call and forwarding the arguments to it. Events travel
 * the other way: a panel's callback fills the queue in its context, and AcquireEvent empties that
 * queue in a long poll. The Tracker gives each connection an id in a thread-local, lease() records
 * it in the panel's context, and closing the connection releases the panels no other connection
 * has used. For shutdown, wake_all_waiters() ends the polls and wait_open_connections() waits for
 * the clients to leave.
 */
#include "input_service_panel_handler.h"

#include <SimpleIni.h>
#include <thrift/server/TServer.h>

#include <chrono>
#include <cstdlib>

#include "vexa/panel/fake_panel.h"
#include "vexa/panel/panel_client.h"
#include "vexa/trace/trace.h"

namespace vexa::panel::thrift {

namespace {

constexpr unsigned long kTraceableEventBytes = 16384;

void TraceEvent(const is::CRPCEventHandler::tagEventEntry& entry) {
  // Leaves before any formatting when tracing is off. Otherwise an entry of 16383 bytes is still
  // written with its data, and one of 16384 with its length only.
  if (!_debugging_enabled()) return;
  if (entry.size < kTraceableEventBytes)
    VEXA_TRACE("will push event, code: [%d], data from event: [%s], length from event: [%d] ",
               entry.event, entry.data ? entry.data : "", static_cast<int>(entry.size));
  else
    VEXA_TRACE("will push event, code: [%d], data: [too long], length: [%d] ", entry.event,
               static_cast<int>(entry.size));
}

IPanel* fallback_panel() { return CFakePanel::acquire_instance(); }

// [service] max_panels of the service's INI; `fallback` when not set or
// unreadable (0: no bound).
size_t MaxPanels(const std::string& ini, size_t fallback) {
  CSimpleIniA file(true, false, false);
  // SimpleIni reports load errors as negative codes, so a missing file takes the fallback here.
  if (file.LoadFile(ini.c_str()) < 0) return fallback;
  const long value = file.GetLongValue("service", "max_panels", static_cast<long>(fallback));
  // A negative setting counts as unset; converted to size_t it would become a huge bound. Zero
  // passes through and means no bound.
  return value < 0 ? fallback : static_cast<size_t>(value);
}

// The connection whose call this thread serves; 0 outside a connection. The
// threaded server runs each connection on a thread of its own.
thread_local uint64_t t_connection = 0;

}  // namespace

// Runs on each connection's thread: notes the connection a call comes on,
// and tells the handler when the connection has closed.
class InputServicePanelHandler::Tracker : public apache::thrift::server::TServerEventHandler {
 public:
  explicit Tracker(InputServicePanelHandler* handler) : handler_(handler) {}

  void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol>,
                      std::shared_ptr<apache::thrift::protocol::TProtocol>) override {
    handler_->connection_opened();
    t_connection = handler_->m_n_next_connection.fetch_add(1);
    // The context pointer carries the id itself, not an address, so nothing is allocated and
    // deleteContext has nothing to free.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(t_connection));
  }
  void processContext(void* context,
                      std::shared_ptr<apache::thrift::transport::TTransport>) override {
    // Thrift calls this before each request is processed, so lease() finds the right id in the
    // thread-local during the call.
    t_connection = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
  }
  void deleteContext(void* context, std::shared_ptr<apache::thrift::protocol::TProtocol>,
                     std::shared_ptr<apache::thrift::protocol::TProtocol>) override {
    t_connection = 0;
    // The id comes from the context because the thread-local has just been cleared.
    handler_->connection_closed(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
  }

 private:
  InputServicePanelHandler* handler_;
};

InputServicePanelHandler::InputServicePanelHandler(const std::string& ini)
    : m_panels({&::acquire_panel, &::destroy_panel, &fallback_panel}) {
  VEXA_TRACE("InputServicePanelHandler::InputServicePanelHandler ");
  // The INI and the bound are both in place before the first lookup can set up a panel.
  m_panels.set_ini(ini);
  m_panels.set_bound(MaxPanels(ini, kDefaultMaxPanels), [](IPanel* panel, tagPanelContext*) {
    VEXA_TRACE("releasing panel: [%p] ", static_cast<void*>(panel));
    panel->remove(0);
  });
}

InputServicePanelHandler::~InputServicePanelHandler() {
  VEXA_TRACE("InputServicePanelHandler::~InputServicePanelHandler ");
  // Each panel goes before its queue: the panel's callback points at it.
  m_panels.destroy_all([](IPanel*, tagPanelContext*) {}, /*trace_lock=*/true);
}

std::shared_ptr<apache::thrift::server::TServerEventHandler>
InputServicePanelHandler::connection_tracker() {
  // The tracker keeps a plain pointer to this handler, so the handler must outlive the server that
  // holds the tracker.
  return std::make_shared<Tracker>(this);
}

InputServicePanelHandler::Lease InputServicePanelHandler::lease(const std::string& uid) {
  // Zero means the call came from outside a connection; the panel is then not tied to one, and no
  // closing connection will release it on that account.
  const uint64_t connection = t_connection;
  IPanel* panel = m_panels.hold(
      uid.c_str(),
      [this](IPanel* panel) {
        auto context = std::make_unique<tagPanelContext>();
        // wake_all_waiters() may have run already, and its walk could not reach a context that did
        // not exist yet. Waking the new queue here keeps a late AcquireEvent from holding up the
        // shutdown.
        if (m_b_woken.load()) context->queue.wake_up();
        // The panel keeps the address of this queue, so the context must stay where it is for as
        // long as the panel can raise events; returning the unique_ptr does not move it.
        // Installing before create_windows() lets events raised while the windows are made reach
        // the queue.
        panel->install(0, &is::CRPCEventHandler::event_handler_server, &context->queue);
        (void)panel->create_windows();  // a panel without windows still answers
        return context;
      },
      [connection](IPanel*, tagPanelContext* context) {
        if (context != nullptr && connection != 0) context->connections.insert(connection);
      });
  return Lease(this, panel);
}

void InputServicePanelHandler::connection_opened() {
  std::lock_guard<std::mutex> lock(m_mutex_connections);
  ++m_n_open_connections;
}

void InputServicePanelHandler::connection_closed(uint64_t connection) {
  // Every panel that only this connection used goes (a panel a call still
  // holds goes when that call ends).
  m_panels.release_if([connection](IPanel*, tagPanelContext* context) {
    // The test also does the bookkeeping: it removes the id from each context and is true only
    // where that left none. With connections {3, 5}, closing 3 leaves {5} and the panel stays;
    // closing 5 then releases it. The erase must come first, and its count keeps a panel this
    // connection never used from matching merely because its set is empty.
    return context != nullptr && context->connections.erase(connection) > 0 &&
           context->connections.empty();
  });
  std::lock_guard<std::mutex> lock(m_mutex_connections);
  // Lowered only after the release above, so a caller of wait_open_connections() that sees the
  // count fall knows this connection's panels have been dealt with.
  --m_n_open_connections;
  m_cond_connections.notify_all();
}

bool InputServicePanelHandler::wait_open_connections(size_t open, int seconds) {
  std::unique_lock<std::mutex> lock(m_mutex_connections);
  // True as soon as at most `open` connections remain, false when the time runs out first. The
  // predicate is checked before waiting, so a count that is already low enough returns at once.
  return m_cond_connections.wait_for(lock, std::chrono::seconds(seconds),
                                     [&] { return m_n_open_connections <= open; });
}

void InputServicePanelHandler::wake_all_waiters() {
  // Set first: a panel set up from now on starts woken; one set up before is
  // in the registry by the time the walk below takes its lock.
  m_b_woken.store(true);
  m_panels.for_each([](IPanel*, tagPanelContext* context) {
    if (context != nullptr) context->queue.wake_up();
  });
}

size_t InputServicePanelHandler::panel_count() { return m_panels.size(); }

int32_t InputServicePanelHandler::Show(const std::string& uid, const std::string& name) {
  VEXA_TRACE("InputServicePanelHandler::Show, uid: [%s] ", uid.c_str());
  // The temporary Lease lives until the end of the full expression, so the panel stays held until
  // show() has returned. The forwarding calls below rely on the same rule, and any of them may be
  // the one that sets up the panel of a new identity.
  return lease(uid)->show(name);
}

int32_t InputServicePanelHandler::Hide(const std::string& uid, const std::string& name) {
  VEXA_TRACE("InputServicePanelHandler::Hide, uid: [%s] ", uid.c_str());
  return lease(uid)->hide(name);
}

int32_t InputServicePanelHandler::Page(const std::string& uid, const std::string& name,
                                       const std::string& page) {
  VEXA_TRACE("InputServicePanelHandler::Page, uid: [%s] ", uid.c_str());
  return lease(uid)->page(name, page);
}

int32_t InputServicePanelHandler::Move(const std::string& uid, const std::string& name, int32_t x,
                                       int32_t y) {
  VEXA_TRACE("InputServicePanelHandler::Move, uid: [%s] ", uid.c_str());
  return lease(uid)->move(name, x, y);
}

int32_t InputServicePanelHandler::Skin(const std::string& uid, const std::string& skin) {
  VEXA_TRACE("InputServicePanelHandler::Skin, uid: [%s] ", uid.c_str());
  return lease(uid)->skin(skin);
}

int32_t InputServicePanelHandler::Mode(const std::string& uid, const std::string& mode,
                                       const std::string& language) {
  VEXA_TRACE("InputServicePanelHandler::Mode, uid: [%s] ", uid.c_str());
  return lease(uid)->mode(mode, language);
}

int32_t InputServicePanelHandler::Resize(const std::string& uid, const std::string& name, int32_t w,
                                         int32_t h) {
  VEXA_TRACE("InputServicePanelHandler::Resize, uid: [%s] ", uid.c_str());
  return lease(uid)->resize(name, w, h);
}

int32_t InputServicePanelHandler::CheckWindowVirtual(const std::string& uid) {
  VEXA_TRACE("InputServicePanelHandler::CheckWindowVirtual, uid: [%s] ", uid.c_str());
  return lease(uid)->check_window_virtual();
}

int32_t InputServicePanelHandler::KeyDown(const std::string& uid, int32_t key) {
  VEXA_TRACE("InputServicePanelHandler::KeyDown, uid: [%s] ", uid.c_str());
  return lease(uid)->key_down(key);
}

int32_t InputServicePanelHandler::KeyUp(const std::string& uid, int32_t key) {
  VEXA_TRACE("InputServicePanelHandler::KeyUp, uid: [%s] ", uid.c_str());
  return lease(uid)->key_up(key);
}

int32_t InputServicePanelHandler::TouchDown(const std::string& uid, const std::string& name,
                                            int32_t x, int32_t y) {
  VEXA_TRACE("InputServicePanelHandler::TouchDown, uid: [%s] ", uid.c_str());
  return lease(uid)->touch_down(name, x, y);
}

int32_t InputServicePanelHandler::TouchUp(const std::string& uid, const std::string& name,
                                          int32_t x, int32_t y) {
  VEXA_TRACE("InputServicePanelHandler::TouchUp, uid: [%s] ", uid.c_str());
  return lease(uid)->touch_up(name, x, y);
}

int32_t InputServicePanelHandler::TouchMove(const std::string& uid, const std::string& name,
                                            int32_t x, int32_t y) {
  VEXA_TRACE("InputServicePanelHandler::TouchMove, uid: [%s] ", uid.c_str());
  return lease(uid)->touch_move(name, x, y);
}

void InputServicePanelHandler::AcquireEngineStat(std::string& success, const std::string& uid,
                                                 const std::string& key) {
  VEXA_TRACE("InputServicePanelHandler::AcquireEngineStat, uid: [%s] ", uid.c_str());
  (void)lease(uid)->acquire_engine_stat(key, success);  // the value is the answer
}

int32_t InputServicePanelHandler::RewriteEngineStat(const std::string& uid, const std::string& key,
                                                    const std::string& value, bool replace) {
  VEXA_TRACE("InputServicePanelHandler::RewriteEngineStat, uid: [%s] ", uid.c_str());
  return lease(uid)->rewrite_engine_stat(key, value, replace);
}

void InputServicePanelHandler::AcquireWindowRect(WindowRect& success, const std::string& uid,
                                                 const std::string& name) {
  VEXA_TRACE("InputServicePanelHandler::AcquireWindowRect, uid: [%s] ", uid.c_str());
  int x = -1, y = -1, width = -1, height = -1;
  const int ret = lease(uid)->acquire_window_rect(name, x, y, width, height);
  // Overrides whatever the panel wrote before it failed, so a client never sees a half-filled
  // rectangle. A success without area loses its position too: 10, 20, 0, 30 is answered as 0, 0,
  // 0, 0.
  if (ret != 0) {
    x = y = width = height = -1;
  } else if (width <= 0 || height <= 0) {
    x = y = width = height = 0;
  }
  success.__set_x(x);
  success.__set_y(y);
  success.__set_width(width);
  success.__set_height(height);
}

void InputServicePanelHandler::AcquireRenderData(RenderData& success, const std::string& uid,
                                                 const std::string& name) {
  VEXA_TRACE("InputServicePanelHandler::AcquireRenderData, uid: [%s], window name: [%s] ",
             uid.c_str(), name.c_str());
  unsigned char* data = nullptr;
  int width = -1, height = -1, size = -1;
  Lease panel = lease(uid);  // its buffer is copied below
  // `data` points into the panel's own buffer, so the lease has a name here: a temporary would end
  // with this statement, before the bytes are copied.
  const int ret = panel->acquire_render_data(name, data, width, height, size);
  // Failure and success without data both answer empty bytes; the client tells them apart by the
  // dimensions, -1 against 0.
  success.data.clear();
  if (ret != 0) {
    width = height = -1;
  } else if (data != nullptr && width > 0 && height > 0 && size > 0) {
    // The panel's own `size` sets the length, not a product of width and height. It is not
    // answered separately, as the string carries it.
    success.data.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  } else {
    width = height = 0;
  }
  success.__set_width(width);
  success.__set_height(height);
}

void InputServicePanelHandler::AcquireEvent(std::vector<Event>& success, const std::string& uid) {
  VEXA_TRACE("InputServicePanelHandler::AcquireEvent, uid: [%s] ", uid.c_str());
  Lease panel = lease(uid);  // held while the poll waits
  tagPanelContext* context = m_panels.context(panel.get());
  // The fallback panel has no context and therefore no queue to wait on; the call returns at once
  // without adding events.
  if (context == nullptr) {
    VEXA_ERROR("can not find handler! ");
    return;
  }
  std::vector<is::CRPCEventHandler::tagEventEntry> entries;
  (void)context->queue.aquire_events(entries, m_n_wait_timeout);  // -1: woken for shutdown
  success.reserve(entries.size());
  for (auto& entry : entries) {
    // Must come before the free below, as it reads the entry's data.
    TraceEvent(entry);
    Event event;
    event.__set_event(entry.event);
    // The explicit length keeps zero bytes inside the data, where a plain C string conversion
    // would stop at the first one.
    event.__set_data(std::string(entry.data ? entry.data : "", entry.size));
    success.push_back(std::move(event));
    free(entry.data);  // every entry's copy is ours, whatever its code
  }
}

}  // namespace vexa::panel::thrift
