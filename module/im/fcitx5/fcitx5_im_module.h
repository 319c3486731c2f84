// CFcitx5InputMethodModule: the input-method module base on Fcitx 5. It
// builds the per-input-method paths and the signed identity, and implements
// the framework operations the base leaves open (commit, forwarded keys,
// simulated-key follow-up, tray actions, cursor rectangle, preedit).
//
// Thread safety: Fcitx 5's event-loop thread only (panel events arrive there
// too, on the bus the add-on lends the sd-bus client).
#pragma once

#include <fcitx-utils/event.h>
#include <fcitx-utils/trackableobject.h>
#include <fcitx/action.h>
#include <fcitx/inputcontext.h>
#include <fcitx/instance.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "key_code.h"
#include "vexa/im/im_module.h"

typedef struct sd_bus sd_bus;
class UKUIWaylandFocusWindowPositionHelper;
class CFcitx5InputMethodModule;

// A window event of the panel (shown, size changed, dragged), as the add-on
// keeps it while the window reads it needs are on their way.
struct tagWindowEvent {
  int event = 0;
  std::string name;
  int width = 0, height = 0;
};

// Shared by the engine and its module.
struct tagIMClass {
  std::unique_ptr<CFcitx5InputMethodModule> im_module;
  fcitx::Instance* instance = nullptr;
  // Flushes of the commit buffer after a simulated key (its own slot, so that
  // a flush never cancels a pending show or hide).
  std::unique_ptr<fcitx::EventSourceTime> fake_key_timer;
  // The tray entries by name, in the order they were registered.
  std::vector<std::pair<std::string, std::unique_ptr<fcitx::SimpleAction>>> actions;
  // The input context of the last key (or activation): commits, forwarded
  // keys and preedit go there, never to whatever has the focus later.
  fcitx::TrackableObjectReference<fcitx::InputContext> key_context;
  // Where the module's window events go while the engine takes them (it
  // orders them behind the window reads they wait for); unset, they run at
  // once.
  std::function<void(tagWindowEvent)> window_events;
  // Asked before a commit of the panel service is applied: false drops it
  // (it belongs to a composition the front-end gave up); unset, it applies.
  std::function<bool()> service_commit;
  // Delivers a text commit to its input context (the engine picks the
  // channel that keeps it behind the keys before it); unset, it is
  // committed as it is.
  std::function<void(fcitx::InputContext*, const std::string&)> commit_text;
  // The panel service left the bus or another connection took its name
  // (IPanel::ServiceGone): the engine gives up what it had on its way there.
  std::function<void()> service_gone;
};

class CFcitx5InputMethodModule : public CInputMethodModule {
 public:
  // Null, with an error line, when the identity cannot be built (HOME unset
  // or relative, no password entry, an unusable name, an oversized identity).
  static std::unique_ptr<CFcitx5InputMethodModule> Create(const std::string& im_name,
                                                          tagIMClass* imclass,
                                                          im_event_handler_t handler, sd_bus* bus);
  ~CFcitx5InputMethodModule() override;

  void GetInputProgramName(std::string& name) override;
  void OnPreedit(const char* text) override;
  void OnActivate() override;
  void OnDeactivate() override;
  int CommitText(const std::string& text) override;
  int ForwardKeySync(int vkey) override;
  int AfterSendFakeKey(int vkey) override;
  int RegisterTrayMenu(const std::string& name, void (*handler)(void* attachment),
                       void* attachment) override;
  int SetTrayMenuVisable(const std::string& name, bool visible) override;
  void GetCursorRectangle(int& x, int& y, int& w, int& h) override;
  // On the framework-panel route none of the panel's windows is shown.
  void ShowUI() override;
  void OnShowWindow(const std::string& name) override;
  // Withholds the panel's windows on the input-panel route (and lets them
  // show again off it); a reload that restores window places asks first.
  void WithholdWindowsOnRoute();
  // Drops the composition, and what Fcitx 5's input panel shows of it.
  void Reset() override;
  // Empties what Fcitx 5's input panel shows of the composition (the part
  // of Reset that is Fcitx 5's).
  void ClearFrameworkPanel();
  // Empties what Fcitx 5 shows of the composition in `ic` (its preedit and
  // input panel) at once: a key that only clears (Escape) does not wait
  // for a late service's answer to clear the screen.
  void ClearShownComposition(fcitx::InputContext* ic);

  // Where the composition and candidates of the served input context go
  // (frontend.ini [module] WaylandCandidateWindow, the context's display,
  // the panel's window platform and what the Wayland helper learned).
  vexa::fcitx5::eCandidateRoute Route();
  // On the framework-panel route: shows the panel's current composition and
  // candidates in Fcitx 5's input panel of the served context (one batch
  // read); on the other route, empties what an earlier call put there.
  void UpdateFrameworkPanel();

  // A window event of the panel: to the engine's queue when it takes them,
  // else handled now (RunWindowEvent).
  void PassWindowEvent(tagWindowEvent event);
  // False when a commit the panel service sent is to be dropped
  // (tagIMClass::service_commit).
  bool ServiceCommitWanted() const;
  // The panel service left (tagIMClass::service_gone).
  void ServiceLeft();
  void RunWindowEvent(const tagWindowEvent& event);

  // Arms the fake-key flush `usec` microseconds from now.
  void ArmFlush(uint64_t usec);

 private:
  CFcitx5InputMethodModule(const std::string& im_name, tagIMClass* imclass,
                           im_event_handler_t handler, sd_bus* bus);
  fcitx::InputContext* Target() const;
  // Keys sent for a selection or a page turn made in Fcitx 5's panel.
  void ClickKey(int symbol);
  friend class CFrameworkCandidate;
  friend class CFrameworkCandidateList;

  tagIMClass* m_imclass;
  std::unique_ptr<UKUIWaylandFocusWindowPositionHelper> m_wayland;
  sd_bus* m_bus;
  // The context whose Fcitx 5 input panel holds what UpdateFrameworkPanel put.
  fcitx::TrackableObjectReference<fcitx::InputContext> m_framework_panel_context;
  // A read of what the input panel shows that ran out its bound (a late
  // service): until this time (CLOCK_MONOTONIC, us) Fcitx 5 does not wait
  // for another; the panel is read again then (m_framework_panel_refresh).
  uint64_t m_framework_panel_late_until = 0;
  std::unique_ptr<fcitx::EventSourceTime> m_framework_panel_refresh;
  int m_last_route = -1;  // for the one trace line when the route changes
};
