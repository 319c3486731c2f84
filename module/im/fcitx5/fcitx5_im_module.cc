#include "fcitx5_im_module.h"

#include <fcitx-utils/key.h>
#include <fcitx-utils/log.h>
#include <fcitx/candidatelist.h>
#include <fcitx/inputpanel.h>
#include <fcitx/statusarea.h>
#include <fcitx/text.h>
#include <fcitx/userinterfacemanager.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <vector>

#include "key_code.h"
#include "vexa/panel/ipanel.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"
#include "waylandfocuswindowhelper.h"
#ifdef VEXA_HAVE_SDBUS_PANEL
#include "vexa/panel_dbus/sdbus_panel.h"
#endif

namespace {

// What libwayland connects to: a socket handed over, or a named display.
bool WaylandSession() {
  for (const char* name : {"WAYLAND_SOCKET", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The composition as the application's preedit: underlined as Fcitx 5's own
// input methods draw theirs, and not text of the application, so that neither
// Fcitx 5 nor the client commits it into a window that loses the focus.
fcitx::Text ClientPreedit(const std::string& text) {
  fcitx::Text preedit;
  preedit.append(text, {fcitx::TextFormatFlag::Underline, fcitx::TextFormatFlag::DontCommit});
  preedit.setCursor(static_cast<int>(preedit.textLength()));
  return preedit;
}

}  // namespace

std::unique_ptr<CFcitx5InputMethodModule> CFcitx5InputMethodModule::Create(
    const std::string& im_name, tagIMClass* imclass, im_event_handler_t handler, sd_bus* bus) {
  std::string identity, user_dir;
  if (!ResolveIdentity("fcitx5", im_name, identity, user_dir)) return nullptr;
  std::unique_ptr<CFcitx5InputMethodModule> m(
      new CFcitx5InputMethodModule(im_name, imclass, handler, bus));
  m->SetIdentity("fcitx5", identity, user_dir);
  // Only a Wayland session has a compositor to ask; on X11 the attempt would
  // only cost the switch its time.
  if (WaylandSession()) m->m_wayland = std::make_unique<UKUIWaylandFocusWindowPositionHelper>();
#ifdef VEXA_HAVE_SDBUS_PANEL
  // The bus is lent as soon as a panel is acquired, so that the reload's own
  // reads already reach the service and its signals come on Fcitx 5's loop.
  if (bus != nullptr) {
    m->SetPanelAcquiredHook(
        [bus](vexa::panel::IPanel* panel) { vexa::panel::CSDBusPanel::setBus(bus, panel); });
  }
#endif
  return m;
}

CFcitx5InputMethodModule::CFcitx5InputMethodModule(const std::string& im_name, tagIMClass* imclass,
                                                   im_event_handler_t handler, sd_bus* bus)
    : CInputMethodModule(im_name, handler), m_imclass(imclass), m_bus(bus) {}

CFcitx5InputMethodModule::~CFcitx5InputMethodModule() {
  // Fcitx 5's panel must not keep candidates that call back into this module.
  ClearFrameworkPanel();
  m_wayland.reset();
}

fcitx::InputContext* CFcitx5InputMethodModule::Target() const {
  return m_imclass != nullptr ? m_imclass->key_context.get() : nullptr;
}

void CFcitx5InputMethodModule::GetInputProgramName(std::string& name) {
  name.clear();
  fcitx::Instance* instance = m_imclass ? m_imclass->instance : nullptr;
  fcitx::InputContext* ic = instance ? instance->lastFocusedInputContext() : nullptr;
  if (ic == nullptr) return;
  name = ic->program();
  VEXA_TRACE("CFcitx5InputMethodModule::GetInputProgramName, name: [%s] ", name.c_str());
}

void CFcitx5InputMethodModule::OnPreedit(const char* text) {
  VEXA_TRACE("CFcitx5InputMethodModule::OnPreedit, text: [%s] ", text ? text : "nullptr");
  fcitx::InputContext* ic = Target();
  if (text == nullptr || ic == nullptr ||
      !ic->capabilityFlags().test(fcitx::CapabilityFlag::Preedit)) {
    return;
  }
  // On the input-panel route the panel's answer is read afresh: the event may
  // come after the answer of a later key.
  if (WindowsWithheld()) {
    UpdateFrameworkPanel();
    return;
  }
  ic->inputPanel().setClientPreedit(ClientPreedit(text));
  ic->updatePreedit();
}

void CFcitx5InputMethodModule::OnActivate() {
  fcitx::Instance* instance = m_imclass ? m_imclass->instance : nullptr;
  if (!IsActive() && instance != nullptr && instance->lastFocusedInputContext() != nullptr) {
    CInputMethodModule::OnActivate();
  }
}

void CFcitx5InputMethodModule::OnDeactivate() {
  ClearFrameworkPanel();
  CInputMethodModule::OnDeactivate();
}

int CFcitx5InputMethodModule::CommitText(const std::string& text) {
  fcitx::InputContext* ic = Target();
  if (ic == nullptr) {
    // The context that typed the text is gone: committing it elsewhere would
    // put it where the user did not type.
    VEXA_ERROR("the input context of the commit is gone, %zu bytes dropped ", text.size());
    return 0;
  }
  VEXA_TRACE("func:[%s], ic display: [%s], ic program: [%s], fcitx5 will commit string: [%s] ",
             "CommitText", ic->display().c_str(), ic->program().c_str(), text.c_str());
  if (m_imclass->commit_text) {
    m_imclass->commit_text(ic, text);
  } else {
    ic->commitString(text);
  }
  return 0;
}

int CFcitx5InputMethodModule::ForwardKeySync(int vkey) {
  const int symbol = vexa::helper::ctrl_vkey_to_key_symbol(vkey);
  if (symbol == vexa::helper::kVoidKeySymbol) {
    VEXA_ERROR("acquire a Key_VoidSymbol from vkey code: [%d] ", vkey);
    return kImNoKeySymbol;
  }
  if (fcitx::InputContext* ic = Target()) {
    const fcitx::Key key(static_cast<fcitx::KeySym>(symbol));
    ic->forwardKey(key, false, 0);
    ic->forwardKey(key, true, 0);
  }
  return 0;
}

void CFcitx5InputMethodModule::ArmFlush(uint64_t usec) {
  if (m_imclass == nullptr || m_imclass->instance == nullptr) return;
  m_imclass->fake_key_timer = m_imclass->instance->eventLoop().addTimeEvent(
      CLOCK_MONOTONIC, fcitx::now(CLOCK_MONOTONIC) + usec, 0,
      [this](fcitx::EventSourceTime*, uint64_t) {
        OnCommit(nullptr);
        return true;
      });
}

int CFcitx5InputMethodModule::AfterSendFakeKey(int /*vkey*/) {
  const long timeout = FrontendLong("ResetSentFakeKeyFlagTimeout", 0);
  if (FrontendBool("DoResetSentFakeKeyFlagOnTimeout", false) && timeout >= 1) {
    ArmFlush(static_cast<uint64_t>(timeout));
  }
  return 0;
}

int CFcitx5InputMethodModule::RegisterTrayMenu(const std::string& name,
                                               void (*handler)(void* attachment),
                                               void* attachment) {
  fcitx::Instance* instance = m_imclass ? m_imclass->instance : nullptr;
  if (instance == nullptr) return 0;
  auto& ui = instance->userInterfaceManager();
  if (ui.lookupAction(name) != nullptr) {
    FCITX_DEBUG() << "There is already a relevant registration, and there is no need to "
                     "register again.";
    return 0;
  }
  auto& actions = m_imclass->actions;
  auto entry = std::find_if(actions.begin(), actions.end(),
                            [&name](const auto& a) { return a.first == name; });
  if (entry == actions.end()) {
    entry = actions.insert(actions.end(), {name, std::make_unique<fcitx::SimpleAction>()});
  }
  auto& action = entry->second;
  action->setShortText(name);
  action->connect<fcitx::SimpleAction::Activated>(
      [handler, attachment](fcitx::InputContext*) { handler(attachment); });
  const bool registered = ui.registerAction(name, action.get());
  FCITX_DEBUG() << "Register an action to UserInterfaceManager. register name : " << name
                << " return value : " << (registered ? 1 : 0);
  return 0;
}

int CFcitx5InputMethodModule::SetTrayMenuVisable(const std::string& name, bool visible) {
  FCITX_DEBUG() << "func :SetTrayMenuVisable visible name : " << name;
  fcitx::Instance* instance = m_imclass ? m_imclass->instance : nullptr;
  fcitx::InputContext* ic = instance ? instance->lastFocusedInputContext() : nullptr;
  if (!visible || ic == nullptr) return 0;
  fcitx::Action* action = instance->userInterfaceManager().lookupAction(name);
  if (action != nullptr) ic->statusArea().addAction(fcitx::StatusGroup::InputMethod, action);
  return 0;
}

void CFcitx5InputMethodModule::GetCursorRectangle(int& x, int& y, int& w, int& h) {
  fcitx::InputContext* ic = Target();
  if (ic == nullptr && m_imclass && m_imclass->instance) {
    ic = m_imclass->instance->lastFocusedInputContext();
  }
  if (ic == nullptr) {
    x = y = -1;
    return;
  }
  vexa::fcitx5::tagCursorInput in;
  if (m_wayland) {
    // A position the compositor told; without one (a route forced to the
    // panel's windows) the helper's answer as it stands.
    int wx = 0, wy = 0;
    if (!m_wayland->learnedFocusWindowPosition(wx, wy)) {
      std::tie(wx, wy) = m_wayland->focusWindowPosition();
    }
    in.window_x = wx, in.window_y = wy, in.scale = m_wayland->scaleFactor();
  }
  const fcitx::Rect& r = ic->cursorRect();
  in.left = r.left(), in.top = r.top(), in.right = r.right(), in.bottom = r.bottom();
  in.app_on_wayland = ic->display().rfind("wayland", 0) == 0;
  if (Panel() != nullptr) {
    in.qt_platform = CachedEngineValue("runtime_env::QT_QPA_PLATFORM");
    in.gtk_backend = CachedEngineValue("runtime_env::GDK_BACKEND");
  }
  const vexa::fcitx5::tagCursorRect c = vexa::fcitx5::CursorRectangle(in);
  x = c.x, y = c.y, w = c.w, h = c.h;
  VEXA_TRACE(
      "func:[%s], cursor position from inputmethod framework and wayland wlcom . x:[%d], "
      "y:[%d], w:[%d], h:[%d]. ",
      "GetCursorRectangle", x, y, w, h);
}

// ---- the framework-panel route

namespace {

constexpr int kPageUpSymbol = 0xff55, kPageDownSymbol = 0xff56;

}  // namespace

// One candidate of the panel's current page; selecting it types the key of
// its label.
class CFrameworkCandidate : public fcitx::CandidateWord {
 public:
  CFrameworkCandidate(CFcitx5InputMethodModule* module, int key, const std::string& text)
      : fcitx::CandidateWord(fcitx::Text(text)), m_module(module), m_key(key) {}
  void select(fcitx::InputContext*) const override {
    // The list (and this word) is replaced inside the call: copy first.
    CFcitx5InputMethodModule* module = m_module;
    const int symbol = m_key;
    if (module != nullptr && symbol != 0) module->ClickKey(symbol);
  }

 private:
  CFcitx5InputMethodModule* m_module;
  int m_key;
};

class CFrameworkCandidateList : public fcitx::CandidateList, public fcitx::PageableCandidateList {
 public:
  CFrameworkCandidateList(CFcitx5InputMethodModule* module,
                          const vexa::fcitx5::tagPanelContent& content)
      : m_module(module),
        m_focus(content.focus),
        m_prev(content.has_prev),
        m_next(content.has_next) {
    setPageable(this);
    for (size_t i = 0; i < content.candidates.size(); ++i) {
      m_words.push_back(std::make_unique<CFrameworkCandidate>(module, content.select_keys[i],
                                                              content.candidates[i]));
      m_labels.emplace_back(content.labels[i]);
    }
  }
  // Fcitx 5 asks only within size(); anything else gets an empty entry.
  const fcitx::Text& label(int idx) const override {
    static const fcitx::Text none;
    return InRange(idx) ? m_labels[static_cast<size_t>(idx)] : none;
  }
  const fcitx::CandidateWord& candidate(int idx) const override {
    static const CFrameworkCandidate none(nullptr, 0, "");
    return InRange(idx) ? *m_words[static_cast<size_t>(idx)] : none;
  }
  int size() const override { return static_cast<int>(m_words.size()); }
  int cursorIndex() const override { return m_focus; }
  fcitx::CandidateLayoutHint layoutHint() const override {
    return fcitx::CandidateLayoutHint::Horizontal;
  }
  bool hasPrev() const override { return m_prev; }
  bool hasNext() const override { return m_next; }
  void prev() override { Turn(kPageUpSymbol); }
  void next() override { Turn(kPageDownSymbol); }
  bool usedNextBefore() const override { return true; }

 private:
  bool InRange(int idx) const { return idx >= 0 && idx < size(); }
  void Turn(int symbol) {
    CFcitx5InputMethodModule* module = m_module;  // the list is replaced inside
    module->ClickKey(symbol);
  }

  CFcitx5InputMethodModule* m_module;
  int m_focus;
  bool m_prev, m_next;
  std::vector<std::unique_ptr<CFrameworkCandidate>> m_words;
  std::vector<fcitx::Text> m_labels;
};

vexa::fcitx5::eCandidateRoute CFcitx5InputMethodModule::Route() {
  using vexa::fcitx5::eCandidateRoute;
  fcitx::InputContext* ic = Target();
  if (ic == nullptr && m_imclass && m_imclass->instance) {
    ic = m_imclass->instance->lastFocusedInputContext();
  }
  // No context (the last one went): the route stays the one last chosen, so
  // that the windows withheld on the input-panel route do not show now.
  if (ic == nullptr) {
    return m_last_route < 0 ? eCandidateRoute::own_windows
                            : static_cast<eCandidateRoute>(m_last_route);
  }
  const std::string setting = FrontendString("WaylandCandidateWindow");
  const bool app_on_wayland = ic->display().rfind("wayland", 0) == 0;
  bool ime_x11 = false, learned = false;
  if (app_on_wayland) {
    if (Panel() != nullptr) {
      ime_x11 = vexa::fcitx5::ImeWindowsOnX11(CachedEngineValue("runtime_env::QT_QPA_PLATFORM"),
                                              CachedEngineValue("runtime_env::GDK_BACKEND"));
    }
    int x = 0, y = 0;
    learned = m_wayland && m_wayland->learnedFocusWindowPosition(x, y);
  }
  const eCandidateRoute route =
      vexa::fcitx5::ChooseCandidateRoute(setting, app_on_wayland, ime_x11, learned);
  if (static_cast<int>(route) != m_last_route) {
    m_last_route = static_cast<int>(route);
    VEXA_TRACE(
        "candidate route: [%s], setting: [%s], display: [%s], windows on x11: [%d], window "
        "position learned: [%d] ",
        route == eCandidateRoute::own_windows ? "own windows" : "fcitx5 input panel",
        setting.c_str(), ic->display().c_str(), ime_x11, learned);
  }
  return route;
}

void CFcitx5InputMethodModule::WithholdWindowsOnRoute() {
  // On the input-panel route none of the panel's windows is on the screen:
  // they are hidden, not parked where the window system may clamp them into
  // sight.
  const bool withhold = Route() == vexa::fcitx5::eCandidateRoute::framework_panel;
  if (withhold != WindowsWithheld()) SetWindowsWithheld(withhold);
}

void CFcitx5InputMethodModule::ShowUI() {
  WithholdWindowsOnRoute();
  CInputMethodModule::ShowUI();  // still reads what an activation reads
}

void CFcitx5InputMethodModule::OnShowWindow(const std::string& name) {
  // A window the panel showed by itself goes again while the windows are
  // withheld.
  if (WindowsWithheld()) {
    HideWindow(name);
    return;
  }
  CInputMethodModule::OnShowWindow(name);
}

void CFcitx5InputMethodModule::Reset() {
  CInputMethodModule::Reset();
  // The composition is dropped: so is what the input panel showed of it.
  ClearFrameworkPanel();
}

void CFcitx5InputMethodModule::ClearFrameworkPanel() {
  fcitx::InputContext* ic = m_framework_panel_context.get();
  m_framework_panel_context.unwatch();
  if (ic == nullptr) return;
  ic->inputPanel().setPreedit(fcitx::Text());
  ic->inputPanel().setCandidateList(nullptr);
  if (!ic->inputPanel().clientPreedit().empty()) {
    ic->inputPanel().setClientPreedit(fcitx::Text());
    ic->updatePreedit();
  }
  ic->updateUserInterface(fcitx::UserInterfaceComponent::InputPanel);
}

void CFcitx5InputMethodModule::ClearShownComposition(fcitx::InputContext* ic) {
  if (ic == nullptr) return;
  if (m_framework_panel_context.get() == ic) ClearFrameworkPanel();
  if (!ic->inputPanel().clientPreedit().empty()) {
    ic->inputPanel().setClientPreedit(fcitx::Text());
    ic->updatePreedit();
  }
}

void CFcitx5InputMethodModule::UpdateFrameworkPanel() {
  fcitx::InputContext* ic = Target();
  if (ic == nullptr || Panel() == nullptr ||
      Route() != vexa::fcitx5::eCandidateRoute::framework_panel) {
    ClearFrameworkPanel();
    return;
  }
  static const char* const kKeys[] = {"result_composition",
                                      "result_candidate_result",
                                      "result_candidate_focus",
                                      "result_prevPageExists",
                                      "result_nextPageExists",
                                      "config_pagesize",
                                      "state_alphabet_select_candidate",
                                      "state_click_only_select_candidate",
                                      "config_composition_pc_show_predict"};
  constexpr unsigned kCount = sizeof kKeys / sizeof kKeys[0];
  const uint64_t begin = fcitx::now(CLOCK_MONOTONIC);
  if (begin < m_framework_panel_late_until) {
    // The last read waited its whole bound for a late service: Fcitx 5 does
    // not wait again so soon (each key answered would hold it a bound in a
    // row); the panel shows what it showed until the read made then.
    if (m_imclass != nullptr && m_imclass->instance != nullptr) {
      if (!m_framework_panel_refresh) {
        m_framework_panel_refresh = m_imclass->instance->eventLoop().addTimeEvent(
            CLOCK_MONOTONIC, m_framework_panel_late_until, 0,
            [this](fcitx::EventSourceTime*, uint64_t) {
              UpdateFrameworkPanel();
              return true;
            });
      } else {
        m_framework_panel_refresh->setTime(m_framework_panel_late_until);
        m_framework_panel_refresh->setOneShot();
      }
    }
    return;
  }
  std::string values[kCount];
  int results[kCount] = {};
  vexa::panel::IPanel::tagBatchContext ctx;
  (void)Panel()->acquire_engine_stat_batch_start(ctx, kCount);
  for (unsigned i = 0; i < kCount; ++i) {
    (void)Panel()->acquire_engine_stat_batch(ctx, kKeys[i], values[i], results[i]);
  }
  const int ret = Panel()->acquire_engine_stat_batch_finish(ctx);
  int bound_ms = 0;
  if (ret != 0 && PanelOnBus(bound_ms) && bound_ms > 0) {
    const uint64_t end = fcitx::now(CLOCK_MONOTONIC);
    const uint64_t bound = static_cast<uint64_t>(bound_ms) * 1000;
    if (end - begin >= bound) m_framework_panel_late_until = end + bound;
  }
  for (unsigned i = 0; i < kCount; ++i) {
    if (ret != 0 || results[i] != 0) values[i].clear();  // a failed read shows nothing
  }
  vexa::fcitx5::tagPanelContent content =
      vexa::fcitx5::ParsePanelContent(values[0], values[1], values[2], values[3], values[4]);
  // Candidates without a composition follow a commit (predictions): the
  // input panel shows them only where the panel's composition window would.
  if (content.composition.empty() && values[8] != "true" && values[8] != "1") {
    content.candidates.clear();
    content.focus = -1;
    content.has_prev = content.has_next = false;
  }
  vexa::fcitx5::ShapePage(content, values[5], values[6], values[7]);
  if (m_framework_panel_context.get() != ic) ClearFrameworkPanel();
  m_framework_panel_context = ic->watch();
  fcitx::InputPanel& panel = ic->inputPanel();
  // The composition goes where Fcitx 5's own input methods put it: into the
  // application when it shows a preedit, else at the top of the panel.
  if (ic->capabilityFlags().test(fcitx::CapabilityFlag::Preedit)) {
    panel.setClientPreedit(ClientPreedit(content.composition));
    panel.setPreedit(fcitx::Text());
    ic->updatePreedit();
  } else {
    panel.setPreedit(fcitx::Text(content.composition));
  }
  if (content.candidates.empty()) {
    panel.setCandidateList(nullptr);
  } else {
    panel.setCandidateList(std::make_unique<CFrameworkCandidateList>(this, content));
  }
  ic->updateUserInterface(fcitx::UserInterfaceComponent::InputPanel);
}

void CFcitx5InputMethodModule::ClickKey(int symbol) {
  const int vkey = vexa::helper::key_symbol_to_vkey(symbol);
  (void)OnKeyDown(vkey);
  (void)OnKeyUp(vkey);
  UpdateFrameworkPanel();
}
