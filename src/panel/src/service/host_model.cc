/*
 * Holds what the panel service needs around its panels: who called with an identity, which signal
 * an event maps to, and a registry that sets panels up and hands them out. A new panel gets a
 * context, which is installed as the argument of the event relay, so the relay can find the
 * callers to signal. Its windows are created during set-up or noted as pending, to be created by a
 * later call. Two helpers at the end turn a panel's raw answers into replies with fixed values for
 * failed and empty results.
 */
#include "host_model.h"

#include <SimpleIni.h>
#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <memory>

#include "vexa/panel/base_panel.h"
#include "vexa/panel/fake_panel.h"
#include "vexa/panel/panel_client.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/shared_library.h"
#include "vexa/utility/strings.h"

namespace vexa::panel::service {
namespace {

// Indexed by event minus IPanel::Commit, so the order must follow the event values from Commit to
// Preedit.
constexpr const char* kSignalNames[] = {"Commit",        "Close",           "CreateRealWindow",
                                        "UpdateUi",      "ShowWindow",      "HideWindow",
                                        "SizeChanged",   "BeginDragWindow", "EndDragWindow",
                                        "DragingWindow", "Preedit"};

IPanel* fallback_panel() { return CFakePanel::acquire_instance(); }

}  // namespace

// Keeps the list in order of last call, most recent at the back, with each name once. A name that
// calls again moves to the back with the pid it already has, so pid_of is asked just for names not
// on the list. Beyond kMax the front entry, the one silent for longest, is dropped.
void CallerNames::add(const char* name, const pid_of_t& pid_of) {
  if (name == nullptr || *name == '\0') return;
  // Walks callers_, so it must run with mutex_ held.
  auto find = [this, name] {
    return std::find_if(callers_.begin(), callers_.end(),
                        [name](const tagCaller& c) { return c.name == name; });
  };
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = find();
  pid_t pid = 0;
  if (it != callers_.end()) {
    if (it + 1 == callers_.end()) return;  // already the most recent
    pid = it->pid;
    callers_.erase(it);
  } else if (pid_of) {
    lock.unlock();  // a bus call
    pid = pid_of(name);
    lock.lock();
    // The search is repeated because iterators from before the unlock may no longer be valid;
    // erasing a match keeps the name from appearing twice.
    it = find();  // another thread may have added it meanwhile
    if (it != callers_.end()) callers_.erase(it);
  }
  callers_.push_back({name, pid});
  if (callers_.size() > kMax) callers_.pop_front();
}

void CallerNames::remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = callers_.begin(); it != callers_.end(); ++it) {
    if (it->name == name) {
      callers_.erase(it);
      return;
    }
  }
}

std::vector<std::string> CallerNames::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const tagCaller& c : callers_) names.push_back(c.name);
  return names;
}

std::vector<pid_t> CallerNames::pids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<pid_t> pids;
  for (const tagCaller& c : callers_) {
    // A caller added without a pid_of, or whose lookup gave nothing usable, has no positive pid
    // and is left out.
    if (c.pid > 0) pids.push_back(c.pid);
  }
  return pids;
}

// Null for an event outside the table; the relay then sends no signal.
const char* signal_name(int event) {
  if (event < IPanel::Commit || event > IPanel::Preedit) return nullptr;
  return kSignalNames[event - IPanel::Commit];
}

// True just for an im.module of fcitx4. The flag other_module_is_error changes how another module
// is logged, not the result.
bool need_wake_fcitx_up(const std::string& full_uid, const std::string& comment,
                        bool other_module_is_error) {
  std::map<std::string, std::string> pairs;
  vexa::helper::comment2map(comment.c_str(), pairs);
  auto found = pairs.find("im.module");
  if (found != pairs.end() && found->second == "fcitx4") {
    VEXA_TRACE("will set need wake fcitx up true ");
    return true;
  }
  VEXA_TRACE("will not set need wake fcitx up true, keep it false ");
  if (found == pairs.end()) {
    VEXA_ERROR("can not find \"im.module\" in comment map, full uid: [%s], comment: [%s] ",
               full_uid.c_str(), comment.c_str());
  } else if (other_module_is_error) {
    VEXA_ERROR("find \"im.module\" in comment map, full uid: [%s], comment: [%s], value: [%s] ",
               full_uid.c_str(), comment.c_str(), found->second.c_str());
  } else {
    VEXA_TRACE("find \"im.module\" in comment map, full uid: [%s], comment: [%s], value: [%s] ",
               full_uid.c_str(), comment.c_str(), found->second.c_str());
  }
  return false;
}

PanelRegistry::PanelRegistry(is::CEvent::callback_t relay, bool other_module_is_error)
    : relay_(relay),
      other_module_is_error_(other_module_is_error),
      panels_({&acquire_panel, &destroy_panel, &fallback_panel}, /*trace_lock=*/true) {}

// A file that does not load, a missing key and a negative value such as -5 all give the default. A
// 0 is passed through, the same value set_ini uses for an unbounded registry.
size_t max_panels(const std::string& ini) {
  CSimpleIniA file(true, false, false);
  const auto fallback = static_cast<long>(PanelRegistry::kDefaultMaxPanels);
  if (file.LoadFile(ini.c_str()) < 0) return PanelRegistry::kDefaultMaxPanels;
  const long value = file.GetLongValue("service", "max_panels", fallback);
  return value < 0 ? PanelRegistry::kDefaultMaxPanels : static_cast<size_t>(value);
}

void PanelRegistry::set_ini(const std::string& ini, bool bounded) {
  panels_.set_ini(ini);
  panels_.set_bound(bounded ? max_panels(ini) : 0,
                    [this](IPanel* panel, tagUIDWithNeedWakeFcitxUp*) {
                      VEXA_TRACE("releasing panel: [%p] ", static_cast<void*>(panel));
                      // Dropped from the pending set first, so that a later create_pending_windows
                      // does not pick up a released panel.
                      forget_pending(panel);
                      panel->remove(0);
                    });
}

// Call after set_ini, which supplies the path read here. A missing file, key or library is no
// error to the caller.
void PanelRegistry::preload_client() {
  CSimpleIniA file(true, false, false);
  if (file.LoadFile(panels_.ini().c_str()) < 0) return;
  const char* library = file.GetValue("client", "inner", nullptr);
  if (library == nullptr) return;
  // The flags and the caller of dlopen are the loader's, so the loader finds
  // this very library loaded; RTLD_NODELETE keeps it when this handle closes.
  vexa::helper::SharedLibrary loaded(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (!loaded.loaded()) {
    VEXA_TRACE("preloading the panel client library failed: [%s] ", loaded.error().c_str());
  }
}

void PanelRegistry::forget_pending(IPanel* panel) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  pending_windows_.erase(panel);
}

void PanelRegistry::callers_gone(const std::string& name) {
  panels_.for_each([&](IPanel*, tagUIDWithNeedWakeFcitxUp* context) {
    if (context != nullptr) context->callers.remove(name);
  });
}

IPanel* PanelRegistry::noted(IPanel* panel, const note_caller_t& note_caller) {
  // The context is looked up just when there is a caller to note; a panel without one is returned
  // as it is.
  if (tagUIDWithNeedWakeFcitxUp* found = note_caller ? context(panel) : nullptr)
    note_caller(*found);
  return panel;
}

// A new panel gets its windows inside set_up. The pending check afterwards serves a panel that an
// earlier call left without windows.
IPanel* PanelRegistry::acquire(const char* uid, const note_caller_t& note_caller) {
  IPanel* panel =
      noted(panels_.acquire(uid, [&](IPanel* panel) { return set_up(panel, true, note_caller); }),
            note_caller);
  (void)create_pending_windows(panel);
  return panel;
}

// With a null pending, a new panel's windows are created before this returns. Otherwise they are
// put off, and *pending tells the caller that it has to call create_pending_windows.
IPanel* PanelRegistry::hold(const char* uid, const note_caller_t& note_caller, bool* pending) {
  IPanel* set_up_now = nullptr;
  IPanel* panel = panels_.hold(
      uid,
      [&](IPanel* new_panel) {
        set_up_now = new_panel;
        return set_up(new_panel, pending == nullptr, note_caller);
      },
      [](IPanel*, tagUIDWithNeedWakeFcitxUp*) {});
  // Outside the registry's lock (the caller's process may be asked for); a
  // held panel keeps its context.
  if (set_up_now == nullptr) (void)noted(panel, note_caller);
  // Set-up having run is not enough: the panel returned must be the one that was set up, or
  // another panel would be marked as lacking windows.
  const bool later = pending != nullptr && set_up_now != nullptr && set_up_now == panel;
  if (pending != nullptr) *pending = later;
  if (later) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_windows_.insert(panel);
  } else {
    (void)create_pending_windows(panel);
  }
  return panel;
}

// Like hold with a pending flag, but through the registry's acquire. A panel that was already set
// up has any windows still owed created here, and pending comes back false.
IPanel* PanelRegistry::acquire_windows_later(const char* uid, bool& pending,
                                             const note_caller_t& note_caller) {
  IPanel* set_up_now = nullptr;
  IPanel* panel = noted(panels_.acquire(uid,
                                        [&](IPanel* new_panel) {
                                          set_up_now = new_panel;
                                          return set_up(new_panel, false, note_caller);
                                        }),
                        note_caller);
  pending = set_up_now != nullptr && set_up_now == panel;
  if (pending) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_windows_.insert(panel);
  } else {
    (void)create_pending_windows(panel);
  }
  return panel;
}

bool PanelRegistry::create_pending_windows() {
  std::set<IPanel*> panels;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Swapping empties the set under the lock, so the slow window creation runs without it and two
    // concurrent calls do not share a panel.
    panels.swap(pending_windows_);
  }
  // Their errors leave the panels in service all the same.
  for (IPanel* panel : panels) (void)panel->create_windows();
  return !panels.empty();
}

bool PanelRegistry::create_pending_windows(IPanel* panel) {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // The erase decides who creates the windows: of several threads asking for one panel, a single
    // one finds it in the set.
    if (pending_windows_.erase(panel) == 0) return false;
  }
  (void)panel->create_windows();  // its errors leave the panel in service all the same
  return true;
}

// Fills the context before install, because from then on the relay may be called with it. The
// caller is noted first as well, so that events raised while the windows are created already have
// a connection to go to. The returned pointer owns the context, whose address the panel keeps, so
// it must live as long as the relay is installed.
std::unique_ptr<tagUIDWithNeedWakeFcitxUp> PanelRegistry::set_up(IPanel* panel, bool windows,
                                                                 const note_caller_t& note_caller) {
  auto context = std::make_unique<tagUIDWithNeedWakeFcitxUp>();
  auto* base = dynamic_cast<CBasePanel*>(panel);
  std::string comment;
  if (base != nullptr) {
    // A panel that is not a CBasePanel keeps an empty full_uid and comment.
    context->full_uid = base->full_uid();
    comment = base->comment();
  }
  context->need_wake_fcitx_up =
      need_wake_fcitx_up(context->full_uid, comment, other_module_is_error_);
  if (note_caller) note_caller(*context);
  panel->install(0, relay_, context.get());
  if (windows) (void)panel->create_windows();  // its errors leave the panel in service all the same
  return context;
}

void PanelRegistry::destroy_all() {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Cleared before the panels go, so that no pending entry points to a destroyed one.
    pending_windows_.clear();
  }
  panels_.destroy_all([](IPanel* panel, tagUIDWithNeedWakeFcitxUp*) {
    VEXA_TRACE("Destroying panel instance during shutdown: [%p] ", static_cast<void*>(panel));
    panel->remove(0);
  });
}

// Frees the contexts but not the panels; the loop before it just traces them.
void PanelRegistry::free_contexts() {
  panels_.for_each([](IPanel* panel, tagUIDWithNeedWakeFcitxUp*) {
    VEXA_TRACE("Cleaned up panel context for panel: [%p] during shutdown ",
               static_cast<void*>(panel));
  });
  panels_.free_contexts();
}

// A failure gives -1 in all four fields, an empty window 0 in all four. For example x 100, y 50,
// width 0, height 20 with ret 0 becomes 0, 0, 0, 0, so a stale position is not reported.
tagRectReply acquire_window_rect(IPanel* panel, const std::string& name) {
  tagRectReply reply;
  reply.ret = panel->acquire_window_rect(name, reply.x, reply.y, reply.width, reply.height);
  if (reply.ret != 0) {
    reply.x = reply.y = reply.width = reply.height = -1;
  } else if (reply.width <= 0 || reply.height <= 0) {
    reply.x = reply.y = reply.width = reply.height = 0;
  }
  return reply;
}

// Copies the pixels into the reply when the panel gives data and positive sizes. Otherwise width
// and height are -1 after a failure or 0 when there is nothing to draw, and ret still tells the
// two apart.
tagRenderReply acquire_render_data(IPanel* panel, const std::string& name) {
  tagRenderReply reply;
  unsigned char* data = nullptr;
  reply.ret = panel->acquire_render_data(name, data, reply.width, reply.height, reply.size);
  if (reply.ret != 0) {
    reply.width = reply.height = -1;
  } else if (data == nullptr || reply.width <= 0 || reply.height <= 0 || reply.size <= 0) {
    reply.width = reply.height = 0;
  } else {
    reply.data.assign(data, data + reply.size);
    return reply;
  }
  // Both cases without pixels answer one zero byte with size 1, so data is not empty and size
  // agrees with it.
  reply.data.assign(1, 0);
  reply.size = 1;
  return reply;
}

}  // namespace vexa::panel::service
