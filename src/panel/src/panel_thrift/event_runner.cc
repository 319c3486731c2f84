// The event thread of CThriftPanel: long-polls the service for this
// identity's events and raises them on the panel, reconnecting with back-off
// while the panel lives.
#include "thrift_panel.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/rpc_event.h"

namespace vexa::panel {

namespace {
constexpr auto kAtOnce = std::chrono::seconds(4);  // the service waits 5 s when idle
}

void CThriftPanel::event_handler_runner() {
  VEXA_TRACE("event handler runner start ");
  bool reopen = false;
  std::vector<thrift::Event> events;
  while (m_b_running && WaitUntilEnabled()) {
    if (reopen && !ReopenEventTransport()) {
      BackOff();
      continue;
    }
    reopen = false;
    events.clear();
    const auto begin = std::chrono::steady_clock::now();
    if (!PollOnce(events)) {
      reopen = true;
      BackOff();
      continue;
    }
    Deliver(events);
    // An empty answer that came at once: the service cannot serve us now.
    if (events.empty() && std::chrono::steady_clock::now() - begin < kAtOnce)
      BackOff();
    else
      m_backoff = kFirstBackoff;
  }
}

// False when the panel is going away.
bool CThriftPanel::WaitUntilEnabled() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_condition.wait(lock, [this] { return m_b_acquire_enabled || !m_b_running; });
  return m_b_running;
}

bool CThriftPanel::PollOnce(std::vector<thrift::Event>& events) {
  try {
    m_event_client->AcquireEvent(events, m_str_identity);
    return true;
  } catch (const std::exception& e) {  // Thrift's exceptions and any other
    if (m_b_running) VEXA_ERROR("call client method error, catch an exception: [%s] ", e.what());
  }
  return false;
}

bool CThriftPanel::ReopenEventTransport() {
  std::lock_guard<std::mutex> lock(m_event_transport_mutex);
  if (!m_b_running) return false;  // the destructor may have shut the socket down
  return vexa::helper::ThriftOpenTransport(m_event_transport) == 0;
}

// Waits the current back-off (cut short when the panel goes away) and
// doubles it up to the last step.
void CThriftPanel::BackOff() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_condition.wait_for(lock, m_backoff, [this] { return !m_b_running; });
  m_backoff = std::min(m_backoff * 2, kLastBackoff);
}

void CThriftPanel::Deliver(std::vector<thrift::Event>& events) {
  if (events.empty()) return;
  std::vector<is::CRPCEventHandler::tagEventEntry> entries;
  entries.reserve(events.size());
  for (auto& e : events)
    entries.push_back({e.event, e.data.data(), static_cast<unsigned long>(e.data.size())});
  is::CRPCEventHandler::event_handler_client(this, entries);
}

}  // namespace vexa::panel
