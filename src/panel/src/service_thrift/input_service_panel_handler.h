// The panel Thrift service's handler: one in-process panel per identity
// (obtained from the panel loader with type "inner"), one event queue per
// panel, and the 18 methods of InputServicePanel on top of them.
//
// Bound: at most [service] max_panels live panels (kDefaultMaxPanels when not
// set, 0: no bound); beyond it the least recently used idle panel is
// released. A panel is also released when every connection that used it has
// closed. A released panel asked for again is set up as at first use.
//
// Thread safety: every method may be called from any serving thread at once.
// The registry's lock (recursive) guards the panel map, the set-up of a new
// panel and the connections noted with each panel; it is held neither during
// panel operations nor while AcquireEvent waits, so one connection's long
// poll never blocks another's calls. Each call holds its panel, so no panel
// is released while a call uses it. Operations of several connections reach
// one panel unserialised, as the panels allow. REQUIRES for destruction: no
// serving thread is inside the handler (stop the server and join its thread
// first).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "InputServicePanel.h"
#include "vexa/panel/ipanel.h"
#include "vexa/remote/identity_registry.h"
#include "vexa/utility/rpc_event.h"

namespace apache::thrift::server {
class TServerEventHandler;
}  // namespace apache::thrift::server

namespace vexa::panel::thrift {

// Kept with each panel: its event queue and the connections that used it.
struct tagPanelContext {
  is::CRPCEventHandler queue;
  std::set<uint64_t> connections;  // guarded by the registry's lock
};

class InputServicePanelHandler : virtual public InputServicePanelIf {
 public:
  static constexpr size_t kDefaultMaxPanels = 16;

  explicit InputServicePanelHandler(const std::string& ini);
  ~InputServicePanelHandler() override;

  // The server's event handler that tells this handler which connection a
  // call comes on and when a connection has closed. Install it on the server
  // before it serves; it must not outlive this handler.
  std::shared_ptr<apache::thrift::server::TServerEventHandler> connection_tracker();

  // Shutdown: every AcquireEvent under way and later returns at once.
  void wake_all_waiters();
  // Live panels (for tests and traces).
  size_t panel_count();
  // Waits until at most `open` connections are left (a closed one counts
  // once its panels are released), or `seconds` have passed; true when so
  // (for tests).
  bool wait_open_connections(size_t open, int seconds);

  int32_t Show(const std::string& uid, const std::string& name) override;
  int32_t Hide(const std::string& uid, const std::string& name) override;
  int32_t Page(const std::string& uid, const std::string& name, const std::string& page) override;
  int32_t Move(const std::string& uid, const std::string& name, int32_t x, int32_t y) override;
  int32_t Skin(const std::string& uid, const std::string& skin) override;
  int32_t Mode(const std::string& uid, const std::string& mode,
               const std::string& language) override;
  int32_t Resize(const std::string& uid, const std::string& name, int32_t w, int32_t h) override;
  int32_t CheckWindowVirtual(const std::string& uid) override;
  int32_t KeyDown(const std::string& uid, int32_t key) override;
  int32_t KeyUp(const std::string& uid, int32_t key) override;
  int32_t TouchDown(const std::string& uid, const std::string& name, int32_t x, int32_t y) override;
  int32_t TouchUp(const std::string& uid, const std::string& name, int32_t x, int32_t y) override;
  int32_t TouchMove(const std::string& uid, const std::string& name, int32_t x, int32_t y) override;
  void AcquireEngineStat(std::string& success, const std::string& uid,
                         const std::string& key) override;
  int32_t RewriteEngineStat(const std::string& uid, const std::string& key,
                            const std::string& value, bool replace) override;
  void AcquireWindowRect(WindowRect& success, const std::string& uid,
                         const std::string& name) override;
  void AcquireRenderData(RenderData& success, const std::string& uid,
                         const std::string& name) override;
  void AcquireEvent(std::vector<Event>& success, const std::string& uid) override;

 private:
  class Tracker;
  // The panel of a call, held until the end of the call.
  class Lease {
   public:
    Lease(InputServicePanelHandler* handler, IPanel* panel) : handler_(handler), panel_(panel) {}
    ~Lease() { handler_->m_panels.drop(panel_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    IPanel* operator->() const { return panel_; }
    IPanel* get() const { return panel_; }

   private:
    InputServicePanelHandler* handler_;
    IPanel* panel_;
  };

  // The panel of an identity (the fallback panel when the loader gives none),
  // set up on first use, noted as used by the calling connection.
  Lease lease(const std::string& uid);
  void connection_opened();
  void connection_closed(uint64_t connection);

  const int m_n_wait_timeout = 5;  // seconds, the event queue's unit
  std::atomic<bool> m_b_woken{false};
  std::atomic<uint64_t> m_n_next_connection{1};
  std::mutex m_mutex_connections;
  std::condition_variable m_cond_connections;
  size_t m_n_open_connections = 0;  // guarded by m_mutex_connections
  vexa::remote::IdentityRegistry<IPanel, tagPanelContext> m_panels;
};

}  // namespace vexa::panel::thrift
