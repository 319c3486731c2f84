/*
 * Carries panel operations to the service over a command connection and manages the life of a
 * second connection with its event thread. An operation hands a lambda to Invoke, which takes
 * m_command_mutex, makes sure there is a client and an open connection, and turns exceptions into
 * return codes. Set-up is first tried in the constructor and, if that failed, again by later
 * calls; the event thread starts only once both connections are ready. Destruction stops and joins
 * that thread before the transports are closed.
 */
#include "thrift_panel.h"

#include <cstdio>
#include <cstring>

#include "vexa/remote/instance_map.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/identity.h"
#include "vexa/utility/rpc_event.h"
#include "vexa/utility/thrift_settings.h"

namespace vexa::panel {

// The [thrift] reader under the Thrift panel client's name.
using vexa::helper::FillConnectingThriftRecord;
using vexa::helper::GetThriftSettings;
using vexa::helper::ThriftIni;

namespace {

// Tells a caller that there was no client to call with, whereas -5 means that a client existed but
// reopening its connection or the call itself failed.
constexpr int kNoClient = -100;
constexpr int kCallFailed = -5;
// The service's long-poll wait: the event socket's receive time-out is this
// plus a margin, so that a hung service is noticed.
constexpr auto kServiceWait = std::chrono::seconds(5);
// Added to the 5 s wait this gives a receive time-out of 7000 ms, so an idle but healthy poll is
// answered before it expires.
constexpr int kEventMarginMs = 2000;

// False (with an error line) when closing threw.
bool CloseQuietly(const vexa::helper::ThriftTransport& transport) {
  std::string error;
  if (vexa::helper::ThriftCloseTransport(transport, &error)) return true;
  VEXA_ERROR("close transport error, catch an exception: [%s] ", error.c_str());
  return false;
}

}  // namespace

// Keyed by ini and uid together: the same uid with another ini file is another panel.
std::map<std::pair<std::string, std::string>, IPanel*> CThriftPanel::map_instance;

CThriftPanel::CThriftPanel(const std::string& ini, const std::string& uid)
    : CBasePanel(uid), m_str_ini(ini), m_str_identity(uid) {
  VEXA_TRACE("CThriftPanel::CThriftPanel, ini: [%s], uid: [%s], sid: [%s] ", ini.c_str(),
             uid.c_str(), m_str_sid.c_str());
  // TrySetUp needs this mutex. Its failure is not reported here: the panel stays usable as an
  // object, and later calls try again.
  std::lock_guard<std::mutex> lock(m_command_mutex);
  (void)TrySetUp();
}

bool CThriftPanel::TrySetUp() {
  const auto now = std::chrono::steady_clock::now();
  // m_next_setup starts at the clock's epoch, so the first try is not held back.
  if (now < m_next_setup) return false;
  // SetUp can fail after the command client was made, when only the event connection fails. A
  // client left in place would stop later calls from trying again, and the event thread would
  // never start.
  if (!SetUp()) {
    // Nothing half set up is kept; the next try waits out the back-off.
    m_command_client.reset();
    m_command_transport.reset();
    m_event_client.reset();
    m_event_transport.reset();
    // Successive failures wait 100, 200, 400 ms and so on up to 5000. The time is counted from
    // before the try, so a try that took longer than its back-off lets the next call try at once.
    m_next_setup = now + m_setup_backoff;
    m_setup_backoff = std::min(m_setup_backoff * 2, kLastBackoff);
    return false;
  }
  m_setup_backoff = kFirstBackoff;
  VEXA_TRACE("will start event_handler_thread ");
  // Started last, because the thread uses m_event_client without a lock. Callers come here only
  // while m_command_client is null, so a running thread is not started twice.
  m_event_thread = std::thread(&CThriftPanel::event_handler_runner, this);
  m_b_thread_started = true;
  VEXA_TRACE("start event_handler_thread successed ");
  return true;
}

bool CThriftPanel::SetUp() {
  ThriftIni ini(true, false, false);
  // The deleter is not run for a null pointer, so a file that did not open is simply reported as
  // SI_FILE below.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(m_str_ini.c_str(), "rb"), &std::fclose);
  const int code = file ? ini.LoadFile(file.get()) : SI_FILE;
  if (code != 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", code, m_str_ini.c_str());
    return false;
  }
  vexa::helper::tagThriftConfigure config;
  FillConnectingThriftRecord(ini, config);
  // The member itself is the default, so an absent key keeps the current value, 500 at first.
  m_n_call_timeout_ms =
      static_cast<int>(ini.GetLongValue("thrift", "call_timeout_ms", m_n_call_timeout_ms));
  if (m_n_call_timeout_ms <= 0) m_n_call_timeout_ms = 500;
  // Set after FillConnectingThriftRecord, so these values replace any time-outs it put in the
  // record.
  config.connect_timeout_ms = m_n_call_timeout_ms;
  config.recv_timeout_ms = m_n_call_timeout_ms;
  config.send_timeout_ms = m_n_call_timeout_ms;
  vexa::helper::ThriftProtocol protocol;
  if (vexa::helper::ThriftClientInitialization(config, m_command_transport, protocol) != 0) {
    VEXA_ERROR("thrift initialization error. ");
    m_command_transport.reset();
    return false;
  }
  m_command_client = std::make_shared<Client>(protocol);
  // The poll is answered within the service's wait; past it the service hangs.
  config.recv_timeout_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kServiceWait).count() + kEventMarginMs);
  vexa::helper::ThriftProtocol event_protocol;
  // Reuses the same record with only the receive time-out changed. A connection of its own lets
  // the long poll wait without holding up commands.
  if (vexa::helper::ThriftClientInitialization(config, m_event_transport, event_protocol) != 0) {
    VEXA_ERROR("thrift initialization error. ");
    m_event_transport.reset();
    return false;
  }
  m_event_client = std::make_shared<Client>(event_protocol);
  return true;
}

CThriftPanel::~CThriftPanel() {
  if (m_b_thread_started) {
    VEXA_TRACE("will stop and wait event handler runner thread terminate ");
    {
      // Changing the flags under the mutex keeps the event thread from missing the notification
      // between testing its condition and going to sleep.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_b_running = false;
      m_b_acquire_enabled = true;
    }
    m_condition.notify_all();
    {
      // Ends a poll under way at once instead of waiting for the service.
      std::lock_guard<std::mutex> lock(m_event_transport_mutex);
      // ReopenEventTransport tests m_b_running under this same mutex. It has therefore either
      // opened the socket already, and it is shut down here, or it sees the flag cleared and does
      // not open it again.
      vexa::helper::ThriftShutdownTransport(m_event_transport);
    }
    // The thread uses the members until it returns, so it must end before they are closed or
    // destroyed. For the same reason a panel must not be destroyed from its own event handler,
    // where the thread would join itself.
    m_event_thread.join();
    VEXA_TRACE("event handler runner thread is terminated ");
  } else {
    m_b_running = false;
  }
  // The transports are null when no set-up has succeeded.
  if (m_command_transport) {
    VEXA_TRACE("will close transport ");
    if (CloseQuietly(m_command_transport)) VEXA_TRACE("close transport successed ");
  }
  if (m_event_transport) {
    VEXA_TRACE("will close transport0 ");
    if (CloseQuietly(m_event_transport)) VEXA_TRACE("close transport0 successed ");
  }
}

IPanel* CThriftPanel::acquire_instance(const std::string& ini, const std::string& uid) {
  auto key = std::make_pair(ini, uid);
  // A panel whose set-up failed is handed out again as well; it makes its next try from its own
  // calls.
  if (IPanel* found = vexa::remote::find_instance(map_instance, key)) {
    VEXA_TRACE("will return an exist thrift panel, ini: [%s], uid: [%s], panel: [%p] ", ini.c_str(),
               uid.c_str(), static_cast<void*>(found));
    return found;
  }
  VEXA_TRACE("will create an new thrift panel, ini: [%s], uid: [%s] ", ini.c_str(), uid.c_str());
  return vexa::remote::acquire_instance(map_instance, key,
                                        [&]() -> IPanel* { return new CThriftPanel(ini, uid); });
}

void CThriftPanel::destroy_instance(IPanel*& panel) {
  // A pointer that erase_instance does not accept is neither deleted nor nulled. The delete below
  // waits for the event thread to end.
  if (panel == nullptr || !vexa::remote::erase_instance(map_instance, panel)) return;
  delete panel;
  panel = nullptr;
}

// Runs one call on the command connection. Every Thrift failure becomes one
// error line and -5; the connection is reopened before the next call. Before
// the client is set up, a call tries the set-up again once the back-off since
// the last failed try has passed, and answers -100 while it fails.
template <class Call>
int CThriftPanel::Invoke(Call&& call) {
  // Signing changes the string, so each call works on its own copy, made before the lock is taken.
  std::string uid = m_str_full_uid;
  (void)vexa::helper::signature_uid_with_comment(uid);  // unsigned: the service refuses it
  // Held for the whole call, so a caller may wait for the calls ahead of it in addition to its
  // own.
  std::lock_guard<std::mutex> lock(m_command_mutex);
  if (!m_command_client && !TrySetUp()) {
    VEXA_ERROR("client is null pointer, maybe init error ");
    return kNoClient;
  }
  if (m_b_command_broken) {
    if (vexa::helper::ThriftOpenTransport(m_command_transport) != 0) {
      VEXA_ERROR("reopen transport error ");
      return kCallFailed;
    }
    m_b_command_broken = false;
  }
  try {
    // The service's own return code is passed on unchanged.
    return call(*m_command_client, uid);
  } catch (const std::exception& e) {  // Thrift's exceptions and any other
    VEXA_ERROR("call client method error, catch an exception: [%s] ", e.what());
  }
  (void)CloseQuietly(m_command_transport);
  // After a time-out the late reply could still arrive and be read as the answer to the next call,
  // so the connection is not reused. The failed call is not repeated, as the service may already
  // have carried it out.
  m_b_command_broken = true;
  return kCallFailed;
}

int CThriftPanel::create_windows() { return -1; }

int CThriftPanel::show(const std::string& name) {
  // Capturing by reference is enough, since Invoke runs the lambda before it returns. The uid
  // parameter is Invoke's signed copy.
  return Invoke([&](Client& c, const std::string& uid) { return c.Show(uid, name); });
}

int CThriftPanel::hide(const std::string& name) {
  return Invoke([&](Client& c, const std::string& uid) { return c.Hide(uid, name); });
}

int CThriftPanel::page(const std::string& name, const std::string& page) {
  return Invoke([&](Client& c, const std::string& uid) { return c.Page(uid, name, page); });
}

int CThriftPanel::move(const std::string& name, int x, int y) {
  return Invoke([&](Client& c, const std::string& uid) { return c.Move(uid, name, x, y); });
}

int CThriftPanel::skin(const std::string& skin) {
  return Invoke([&](Client& c, const std::string& uid) { return c.Skin(uid, skin); });
}

int CThriftPanel::mode(const std::string& mode, const std::string& language) {
  return Invoke([&](Client& c, const std::string& uid) { return c.Mode(uid, mode, language); });
}

int CThriftPanel::resize(const std::string& name, int width, int height) {
  return Invoke(
      [&](Client& c, const std::string& uid) { return c.Resize(uid, name, width, height); });
}

int CThriftPanel::check_window_virtual() {
  return Invoke([&](Client& c, const std::string& uid) { return c.CheckWindowVirtual(uid); });
}

int CThriftPanel::acquire_engine_stat(const std::string& key, std::string& value) {
  std::string reply;
  // The generated client returns a string through its first parameter, so the lambda supplies the
  // 0 that stands for success.
  const int ret = Invoke([&](Client& c, const std::string& uid) {
    c.AcquireEngineStat(reply, uid, key);
    return 0;
  });
  // On failure the caller's value keeps its old content.
  if (ret == 0) value = std::move(reply);
  return ret;
}

int CThriftPanel::rewrite_engine_stat(const std::string& key, const std::string& value,
                                      bool replace) {
  return Invoke([&](Client& c, const std::string& uid) {
    return c.RewriteEngineStat(uid, key, value, replace);
  });
}

int CThriftPanel::acquire_window_rect(const std::string& name, int& x, int& y, int& width,
                                      int& height) {
  thrift::WindowRect rect;
  const int ret = Invoke([&](Client& c, const std::string& uid) {
    c.AcquireWindowRect(rect, uid, name);
    return 0;
  });
  if (ret != 0) return ret;
  // With both sizes negative the height carries the error code: -1 by -3 returns -3 and leaves the
  // caller's arguments as they were.
  if (rect.width < 0 && rect.height < 0) return rect.height;  // the service's failure mark
  // The position is zeroed too, whatever the reply held. A rectangle with only one side zero is
  // passed on as it came.
  if (rect.width == 0 && rect.height == 0) {
    x = y = width = height = 0;
    return 0;
  }
  x = rect.x, y = rect.y, width = rect.width, height = rect.height;
  return 0;
}

int CThriftPanel::acquire_render_data(const std::string& name, unsigned char*& buffer, int& width,
                                      int& height, int& size) {
  thrift::RenderData data;
  const int ret = Invoke([&](Client& c, const std::string& uid) {
    c.AcquireRenderData(data, uid, name);
    return 0;
  });
  if (ret != 0) return ret;
  if (data.width < 0 && data.height < 0) return data.height;
  if (data.width == 0 && data.height == 0) {
    // The caller's own pointer is overwritten here, so a caller that allocated the buffer needs
    // another copy of it to free it.
    buffer = nullptr;
    width = height = size = 0;
    return 0;
  }
  width = data.width, height = data.height;
  // size goes in as the buffer's capacity and comes out as the number of bytes needed, so the
  // capacity is saved before it is overwritten.
  const int capacity = size;
  size = static_cast<int>(data.data.size());
  if (size == 0) return 0;
  if (buffer == nullptr) {
    VEXA_ERROR("CThriftPanel::acquire_render_data buffer is nullptr while required size is [%d] ",
               size);
    return -11;
  }
  // Width, height and size are already set: with 10000 bytes given and 40000 needed, the caller
  // gets -12 and a size of 40000, and can repeat the call with a larger buffer.
  if (capacity < size) {
    VEXA_ERROR(
        "CThriftPanel::acquire_render_data buffer too small, required: [%d], provided: [%d] ", size,
        capacity);
    return -12;
  }
  memcpy(buffer, data.data.data(), data.data.size());
  return 0;
}

int CThriftPanel::acquire_workarea(int&, int&, int&, int&) { return 0; }

int CThriftPanel::key_down(int key) {
  return Invoke([&](Client& c, const std::string& uid) { return c.KeyDown(uid, key); });
}

int CThriftPanel::key_up(int key) {
  return Invoke([&](Client& c, const std::string& uid) { return c.KeyUp(uid, key); });
}

int CThriftPanel::touch_down(const std::string& name, int x, int y) {
  return Invoke([&](Client& c, const std::string& uid) { return c.TouchDown(uid, name, x, y); });
}

int CThriftPanel::touch_up(const std::string& name, int x, int y) {
  return Invoke([&](Client& c, const std::string& uid) { return c.TouchUp(uid, name, x, y); });
}

int CThriftPanel::touch_move(const std::string& name, int x, int y) {
  return Invoke([&](Client& c, const std::string& uid) { return c.TouchMove(uid, name, x, y); });
}

int CThriftPanel::stop_acquire_event() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The event thread looks at this only between polls, so a poll under way still finishes and its
  // events are delivered.
  m_b_acquire_enabled = false;
  return 0;
}

int CThriftPanel::start_acquire_event() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_b_acquire_enabled = true;
  }
  // Only the event thread waits on this condition, so waking one is enough. A back-off under way
  // is not cut short, since it tests m_b_running alone.
  m_condition.notify_one();
  return 0;
}

int CThriftPanel::reconnect() {
  std::lock_guard<std::mutex> lock(m_command_mutex);
  if (!m_command_client && !TrySetUp()) return kNoClient;
  const int ret = vexa::helper::ThriftOpenTransport(m_command_transport);
  // A failed open leaves the flag set, so the next call tries to reopen; a success clears an
  // earlier break. The event connection is not touched.
  m_b_command_broken = ret != 0;
  return ret;
}

}  // namespace vexa::panel
