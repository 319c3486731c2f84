#include "input_service_panel_handler.h"

#include <cstdlib>

#include "trace.h"
#include "vexa/panel/fake_panel.h"
#include "vexa/panel/panel_client.h"

namespace vexa::panel::thrift {

namespace {

constexpr unsigned long kTraceableEventBytes = 16384;

void TraceEvent(const is::CRPCEventHandler::tagEventEntry& entry) {
  if (!_debugging_enabled()) return;
  if (entry.size < kTraceableEventBytes)
    VEXA_TRACE("will push event, code: [%d], data from event: [%s], length from event: [%d] ",
               entry.event, entry.data ? entry.data : "", static_cast<int>(entry.size));
  else
    VEXA_TRACE("will push event, code: [%d], data: [too long], length: [%d] ", entry.event,
               static_cast<int>(entry.size));
}

IPanel* fallback_panel() { return CFakePanel::acquire_instance(); }

}  // namespace

InputServicePanelHandler::InputServicePanelHandler(const std::string& ini)
    : m_panels({&::acquire_panel, &::destroy_panel, &fallback_panel}) {
  VEXA_TRACE("InputServicePanelHandler::InputServicePanelHandler ");
  m_panels.set_ini(ini);
}

InputServicePanelHandler::~InputServicePanelHandler() {
  VEXA_TRACE("InputServicePanelHandler::~InputServicePanelHandler ");
  // Each panel goes before its queue: the panel's callback points at it.
  m_panels.destroy_all([](IPanel*, is::CRPCEventHandler*) {}, /*trace_lock=*/true);
}

IPanel* InputServicePanelHandler::acquire_panel(const std::string& uid) {
  return m_panels.acquire(uid.c_str(), [this](IPanel* panel) {
    auto queue = std::make_unique<is::CRPCEventHandler>();
    if (m_b_woken.load()) queue->wake_up();
    panel->install(0, &is::CRPCEventHandler::event_handler_server, queue.get());
    (void)panel->create_windows();  // a panel without windows still answers
    return queue;
  });
}

is::CRPCEventHandler* InputServicePanelHandler::acquire_rpc_event_handler(const std::string& uid) {
  is::CRPCEventHandler* queue = m_panels.context(acquire_panel(uid));
  if (queue == nullptr) VEXA_ERROR("can find panel instance ");
  return queue;
}

void InputServicePanelHandler::wake_all_waiters() {
  // Set first: a panel set up from now on starts woken; one set up before is
  // in the registry by the time the walk below takes its lock.
  m_b_woken.store(true);
  m_panels.for_each([](IPanel*, is::CRPCEventHandler* queue) {
    if (queue != nullptr) queue->wake_up();
  });
}

size_t InputServicePanelHandler::panel_count() { return m_panels.size(); }

int32_t InputServicePanelHandler::Show(const std::string& uid, const std::string& name) {
  VEXA_TRACE("InputServicePanelHandler::Show, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->show(name);
}

int32_t InputServicePanelHandler::Hide(const std::string& uid, const std::string& name) {
  VEXA_TRACE("InputServicePanelHandler::Hide, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->hide(name);
}

int32_t InputServicePanelHandler::Page(const std::string& uid, const std::string& name,
                                       const std::string& page) {
  VEXA_TRACE("InputServicePanelHandler::Page, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->page(name, page);
}

int32_t InputServicePanelHandler::Move(const std::string& uid, const std::string& name, int32_t x,
                                       int32_t y) {
  VEXA_TRACE("InputServicePanelHandler::Move, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->move(name, x, y);
}

int32_t InputServicePanelHandler::Skin(const std::string& uid, const std::string& skin) {
  VEXA_TRACE("InputServicePanelHandler::Skin, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->skin(skin);
}

int32_t InputServicePanelHandler::Mode(const std::string& uid, const std::string& mode,
                                       const std::string& language) {
  VEXA_TRACE("InputServicePanelHandler::Mode, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->mode(mode, language);
}

int32_t InputServicePanelHandler::Resize(const std::string& uid, const std::string& name, int32_t w,
                                         int32_t h) {
  VEXA_TRACE("InputServicePanelHandler::Resize, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->resize(name, w, h);
}

int32_t InputServicePanelHandler::CheckWindowVirtual(const std::string& uid) {
  VEXA_TRACE("InputServicePanelHandler::CheckWindowVirtual, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->check_window_virtual();
}

int32_t InputServicePanelHandler::KeyDown(const std::string& uid, int32_t key) {
  VEXA_TRACE("InputServicePanelHandler::KeyDown, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->key_down(key);
}

int32_t InputServicePanelHandler::KeyUp(const std::string& uid, int32_t key) {
  VEXA_TRACE("InputServicePanelHandler::KeyUp, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->key_up(key);
}

int32_t InputServicePanelHandler::TouchDown(const std::string& uid, const std::string& name,
                                            int32_t x, int32_t y) {
  VEXA_TRACE("InputServicePanelHandler::TouchDown, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->touch_down(name, x, y);
}

int32_t InputServicePanelHandler::TouchUp(const std::string& uid, const std::string& name,
                                          int32_t x, int32_t y) {
  VEXA_TRACE("InputServicePanelHandler::TouchUp, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->touch_up(name, x, y);
}

int32_t InputServicePanelHandler::TouchMove(const std::string& uid, const std::string& name,
                                            int32_t x, int32_t y) {
  VEXA_TRACE("InputServicePanelHandler::TouchMove, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->touch_move(name, x, y);
}

void InputServicePanelHandler::AcquireEngineStat(std::string& success, const std::string& uid,
                                                 const std::string& key) {
  VEXA_TRACE("InputServicePanelHandler::AcquireEngineStat, uid: [%s] ", uid.c_str());
  (void)acquire_panel(uid)->acquire_engine_stat(key, success);  // the value is the answer
}

int32_t InputServicePanelHandler::RewriteEngineStat(const std::string& uid, const std::string& key,
                                                    const std::string& value, bool replace) {
  VEXA_TRACE("InputServicePanelHandler::RewriteEngineStat, uid: [%s] ", uid.c_str());
  return acquire_panel(uid)->rewrite_engine_stat(key, value, replace);
}

void InputServicePanelHandler::AcquireWindowRect(WindowRect& success, const std::string& uid,
                                                 const std::string& name) {
  VEXA_TRACE("InputServicePanelHandler::AcquireWindowRect, uid: [%s] ", uid.c_str());
  int x = -1, y = -1, width = -1, height = -1;
  const int ret = acquire_panel(uid)->acquire_window_rect(name, x, y, width, height);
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
  const int ret = acquire_panel(uid)->acquire_render_data(name, data, width, height, size);
  success.data.clear();
  if (ret != 0) {
    width = height = -1;
  } else if (data != nullptr && width > 0 && height > 0 && size > 0) {
    success.data.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  } else {
    width = height = 0;
  }
  success.__set_width(width);
  success.__set_height(height);
}

void InputServicePanelHandler::AcquireEvent(std::vector<Event>& success, const std::string& uid) {
  VEXA_TRACE("InputServicePanelHandler::AcquireEvent, uid: [%s] ", uid.c_str());
  is::CRPCEventHandler* queue = acquire_rpc_event_handler(uid);
  if (queue == nullptr) {
    VEXA_ERROR("can not find handler! ");
    return;
  }
  std::vector<is::CRPCEventHandler::tagEventEntry> entries;
  (void)queue->aquire_events(entries, m_n_wait_timeout);  // -1: woken for shutdown
  success.reserve(entries.size());
  for (auto& entry : entries) {
    TraceEvent(entry);
    Event event;
    event.__set_event(entry.event);
    event.__set_data(std::string(entry.data ? entry.data : "", entry.size));
    success.push_back(std::move(event));
    free(entry.data);  // every entry's copy is ours, whatever its code
  }
}

}  // namespace vexa::panel::thrift
