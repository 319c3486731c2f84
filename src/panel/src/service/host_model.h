// The host model every panel service plug-in shares: one in-process panel per
// identity (obtained from the panel loader with type "inner"), the fallback
// panel for identities that cannot be served, the event context installed with
// each panel, and the reply conventions of the operations with outputs.
//
// Thread safety: acquire() and hold() may be called from any thread (the
// registry's recursive lock serialises lookups including the loader call, the
// install and create_windows of a new panel). The caller must make sure no
// lookup runs during or after destroy_all() (the services join their bus
// thread and their lanes first).
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vexa/panel/ipanel.h"
#include "vexa/remote/identity_registry.h"

namespace vexa::panel::service {

// The bus connections that called with one identity, most recent last, so
// that the signals of that identity go to them only, and their
// processes (the Fcitx 4 wake-up signals them). Bounded: the oldest name is
// forgotten beyond kMax. Thread safe.
class CallerNames {
 public:
  static constexpr size_t kMax = 8;
  // The process of a bus name, 0 when unknown (asked once per new name).
  using pid_of_t = std::function<pid_t(const std::string& name)>;
  void add(const char* name, const pid_of_t& pid_of = {});
  // Forgets `name`.
  void remove(const std::string& name);
  std::vector<std::string> names() const;
  // The known processes of the callers.
  std::vector<pid_t> pids() const;

 private:
  struct tagCaller {
    std::string name;
    pid_t pid = 0;
  };
  mutable std::mutex mutex_;
  std::deque<tagCaller> callers_;  // guarded by mutex_
};

// Installed with each panel; the relay reads it on the thread that raises the
// event. The two fields are written once before it is installed, read-only
// afterwards.
struct tagUIDWithNeedWakeFcitxUp {
  bool need_wake_fcitx_up = false;  // the panel's comment says im.module=fcitx4
  std::string full_uid;             // uid, "#", comment (unsigned form)
  CallerNames callers;              // who may receive its signals
};

// True when the comment's "im.module" is exactly "fcitx4". Writes the lines the
// lookup logs; `other_module_is_error` makes the line about another module an
// error line (the Qt service) instead of a trace line.
bool need_wake_fcitx_up(const std::string& full_uid, const std::string& comment,
                        bool other_module_is_error);

// The bound on live panels of a service: [service] max_panels of its INI,
// PanelRegistry::kDefaultMaxPanels when not set or unreadable; 0: no bound.
size_t max_panels(const std::string& ini);

class PanelRegistry {
 public:
  PanelRegistry(is::CEvent::callback_t relay, bool other_module_is_error);
  PanelRegistry(const PanelRegistry&) = delete;
  PanelRegistry& operator=(const PanelRegistry&) = delete;

  // The service INI handed to the loader, and its [service] max_panels (the
  // bound on live panels, kDefaultMaxPanels when not set, 0: no bound). Set
  // before the first lookup. Only a service that makes every lookup on one
  // thread may bound its panels (a released panel is destroyed at once).
  static constexpr size_t kDefaultMaxPanels = 16;
  void set_ini(const std::string& ini, bool bounded = false);
  std::string ini() { return panels_.ini(); }
  // Loads the client library of the in-process panels ahead of the first
  // lookup (which then finds it loaded). Nothing happens when the INI names
  // none or it cannot be loaded: the lookup reports that.
  void preload_client();

  // Notes the caller with a panel's context (CallerNames::add).
  using note_caller_t = std::function<void(tagUIDWithNeedWakeFcitxUp&)>;
  // The panel of `uid` (the signed identity the client sent); the fallback
  // panel when the loader gives none (nothing is remembered then, so the next
  // call asks again). Never null. `note_caller` runs with the context of a
  // kept panel; for a panel it sets up, before the panel makes its windows,
  // so that the caller receives the events they raise.
  IPanel* acquire(const char* uid, const note_caller_t& note_caller = {});
  // The same for a call that reads no window (AcquireEngineStat): a panel
  // this sets up makes its windows only at create_pending_windows, or at
  // the next lookup of its identity, whichever comes first, so that the call
  // is answered before them; `pending` tells whether it did.
  IPanel* acquire_windows_later(const char* uid, bool& pending,
                                const note_caller_t& note_caller = {});
  // Makes the windows acquire_windows_later left for later; true when
  // there were some.
  bool create_pending_windows();
  // The same for one panel only.
  bool create_pending_windows(IPanel* panel);

  // For a service that serves the calls of its identities on many threads
  // (a lane per identity): as acquire() (with `pending`: as
  // acquire_windows_later()), and the panel is not released by the bound
  // until the matching drop(). Every hold() is matched
  // by one drop() of the panel returned.
  IPanel* hold(const char* uid, const note_caller_t& note_caller, bool* pending = nullptr);
  void drop(IPanel* panel) { panels_.drop(panel); }
  // The context installed with a kept panel; null for the fallback panel.
  tagUIDWithNeedWakeFcitxUp* context(IPanel* panel) { return panels_.context(panel); }

  // The bus connection `name` is gone: its signals go nowhere any more. The
  // panels it used stay (a panel lives until the process ends, or until the
  // bound releases it as the least recently used one).
  void callers_gone(const std::string& name);

  // Hands every panel back to the loader, then frees every context.
  void destroy_all();
  // Frees every context, leaving the panels alone.
  void free_contexts();
  size_t panel_count() { return panels_.size(); }

 private:
  std::unique_ptr<tagUIDWithNeedWakeFcitxUp> set_up(IPanel* panel, bool windows,
                                                    const note_caller_t& note_caller);
  // Runs `note_caller` with the context of `panel` when it has one.
  IPanel* noted(IPanel* panel, const note_caller_t& note_caller);

  is::CEvent::callback_t relay_;
  bool other_module_is_error_;
  vexa::remote::IdentityRegistry<IPanel, tagUIDWithNeedWakeFcitxUp> panels_;
  void forget_pending(IPanel* panel);

  std::mutex pending_mutex_;
  std::set<IPanel*> pending_windows_;  // set up, windows not made; guarded by pending_mutex_
};

// AcquireWindowRect: x, y, width, height start at -1; a failed operation
// answers all four -1, a success with no area all four 0.
struct tagRectReply {
  int x = -1, y = -1, width = -1, height = -1, ret = 0;
};
tagRectReply acquire_window_rect(IPanel* panel, const std::string& name);

// AcquireRenderData: the bytes are copied out of the panel's buffer, which
// stays the panel's. A failure answers one zero byte, -1, -1, size 1; a
// success without data one zero byte, 0, 0, size 1.
struct tagRenderReply {
  std::vector<unsigned char> data;
  int width = -1, height = -1, size = -1, ret = 0;
};
tagRenderReply acquire_render_data(IPanel* panel, const std::string& name);

// The signal name of a panel event, or null for codes outside 1025..1035.
const char* signal_name(int event);

}  // namespace vexa::panel::service
