// The panel Thrift service's handler: one in-process panel per identity
// (obtained from the panel loader with type "inner"), one event queue per
// panel, and the 18 methods of InputServicePanel on top of them.
//
// Thread safety: every method may be called from any serving thread at once.
// The registry's lock (recursive) guards the panel map and the set-up of a new
// panel; it is held neither during panel operations nor while AcquireEvent
// waits, so one connection's long poll never blocks another's calls.
// Operations of several connections reach one panel unserialised, as the
// panels allow. REQUIRES for destruction: no serving thread is inside the
// handler (stop the server and join its thread first).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "InputServicePanel.h"
#include "vexa/panel/ipanel.h"
#include "vexa/remote/identity_registry.h"
#include "vexa/utility/rpc_event.h"

namespace vexa::panel::thrift {

class InputServicePanelHandler : virtual public InputServicePanelIf {
 public:
  explicit InputServicePanelHandler(const std::string& ini);
  ~InputServicePanelHandler() override;

  // The panel of an identity, set up on first use; the fallback panel when
  // the loader gives none. Never null.
  IPanel* acquire_panel(const std::string& uid);
  // The event queue of the identity's panel; null for the fallback panel.
  is::CRPCEventHandler* acquire_rpc_event_handler(const std::string& uid);

  // Shutdown: every AcquireEvent under way and later returns at once.
  void wake_all_waiters();
  // Panels set up so far (for tests and traces).
  size_t panel_count();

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
  const int m_n_wait_timeout = 5;  // seconds, the event queue's unit
  std::atomic<bool> m_b_woken{false};
  vexa::remote::IdentityRegistry<IPanel, is::CRPCEventHandler> m_panels;
};

}  // namespace vexa::panel::thrift
