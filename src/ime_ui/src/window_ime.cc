// The soft keyboard: construction, skins and the window set.
#include "window_ime.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "handinput_process.h"
#include "vexa/ime_ui/ime_ui.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_resource.h"
#include "vexa/window_layout/window_layout.h"
#include "voice_process.h"
#include "window_pc_composition.h"
#include "window_pop.h"
#include "window_status.h"
#include "window_symbol.h"
#include "window_t9.h"

// Builds the soft keyboard and the windows around it, loads their skin and keeps the keyboard
// sized to the monitor it lies on. Init reads the configuration and has to come before
// CreateImeWindow, which parses the styles, creates the helper windows, then the keyboard, and
// last the composition bar that follows it. All of them use one style manager, and a name map of
// plain pointers finds them. Moves and drags lead back into the same fitting code. Asynchronous
// keys arrive through RunOnUIThread, with a one-shot timer that redraws the candidates if no
// result comes.
DUI_BEGIN_MESSAGE_MAP(CWindowIme, WindowHandlerBase)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnClick)
DUI_ON_MSGTYPE(DUI_MSGTYPE_TABSELECT, OnTabSelected)
DUI_ON_MSGTYPE(NOTIFY_IME_INPUT_CHAR, OnInputChar)
DUI_ON_MSGTYPE(NOTIFY_IME_INK_BEGIN, OnClearInput)
DUI_ON_MSGTYPE(NOTIFY_IME_INK_POINTS, OnInputPoint)
DUI_ON_MSGTYPE(NOTIFY_IME_COMMIT_TEXT, OnCommitPoint)
DUI_ON_MSGTYPE(NOTIFY_IME_INPUT_ASCII, OnToastInput)
DUI_ON_MSGTYPE(DUI_MSGTYPE_ITEMSELECT, OnLangeuageItemClick)
DUI_ON_MSGTYPE(DUI_MSGTYPE_ITEMRECLICK, OnLangeuageItemReClick)
DUI_ON_MSGTYPE(DUI_MSGTYPE_SELECTCHANGED, OnKeySelected)
DUI_ON_MSGTYPE(DUI_MSGTYPE_TIMER, OnTimerEvent)
DUI_ON_MSGTYPE(NOTIFY_IME_TOAST, OnToastEvent)
DUI_ON_MSGTYPE(NOTIFY_IME_UPDATE_WINDOW, OnNotifyUpdateWindow)
DUI_ON_MSGTYPE(NOTIFY_IME_BUTTON_DOWN, OnButtonKeyDown)
DUI_END_MESSAGE_MAP()

CWindowIme::CWindowIme(const std::string& ui_ini)
    : WindowHandlerBase(nullptr, nullptr), m_pStyles(std::make_unique<StyleManager>()) {
  // Init later reads the skin name, the skin folder and the fonts through this shared instance, so
  // the path has to be in place first.
  WindowConfig::Instance().SetPath(ui_ini.c_str());
  SetMovable(true);  // the user drags it by its background, its bar with it
}

CWindowIme::~CWindowIme() {
  // Undoes the watch that InitWindow switched on, before anything the window set consists of is
  // torn down.
  SetMonitorsWatched(false);
  // The pop-up and the pump go while the pad they use still exists.
  m_pHandSetPop.reset();
  StopLayoutTimers();
  m_pHandProcess.reset();
  VoiceProcess::GetInstance()->Destroy();
  // The map holds plain pointers, so it is emptied before the windows go; a lookup by name can
  // then not reach a destroyed one.
  m_mapWindows.clear();
  m_pCompWnd.reset();
  m_pPcCompWnd.reset();
  m_pStatusWnd.reset();
  m_pT9Wnd.reset();
  m_pNumberWnd.reset();
  m_pSymbolsWnd.reset();
  VEXA_TRACE("CWindowIme::~CWindowIme leaving callback ownership to panel, callback: [%p] ",
             static_cast<void*>(m_pCallback));
  m_pCallback = nullptr;
  // The root's controls go before the style manager they were built from.
  AttachRoot(nullptr);
  SetStyleCustom(nullptr);
  m_pStyles.reset();
}

bool CWindowIme::IsVirtualWindow() { return CUIWindow::IsVirtualWindow(); }

// Works once: a second call returns at the guard and leaves the first callback and notify object
// in place.
void CWindowIme::Init(CUICallback* callback, CImeNotify* notify) {
  if (m_bInit) return;
  m_pCallback = callback;
  m_pImeCallback = notify;
  PageConfig::Instance().Init();
  WindowConfig& config = WindowConfig::Instance();
  m_strSkinName = config.GetDefaultSkin();
  m_strSkinFolder = config.GetSkinFolder("");
  // The manager is passed in non-null, so the fonts are added to it and none is created that this
  // code would have to free. The unique_ptr stays the owner.
  StyleManager* styles = m_pStyles.get();
  config.GetConfigFont(&styles);
  VoiceProcess::GetInstance()->Init(1, callback);
  GetResourceMgr().SetConfigFontFaceNameMap(m_pStyles->GetConfigFontFaceName());
  m_bInit = true;
}

// Tries three sources in turn: an unpacked folder, an .ssf package, then a zip. With zip_only the
// first two are skipped, and a package that fails to parse falls through to the zip. The resource
// path belongs to the resource manager, not to this window, so each branch sets it before parsing
// global.xml.
void CWindowIme::ParseGlobal(const std::string& folder, const std::string& skin, bool zip_only) {
  // No separator is inserted, so folder has to end with its own: "/skins/" and "blue" give
  // "/skins/blue".
  const std::string dir = folder + skin;
  if (!zip_only && isFolderExists(dir)) {
    CResourceMgr::ClearResourceMemory();
    CResourceMgr::SetResourePath(dir.c_str());
    CDialogBuilder::ParseStyle((dir + "/global.xml").c_str(), m_pStyles.get());
    return;
  }
  // An absolute skin is taken as the package path itself. With folder "/skins/", "blue" becomes
  // "/skins/blue.ssf", while "/tmp/a.ssf" stays as it is.
  std::string package = isAbsolutePath(skin) ? skin : folder + skin;
  // The length test comes first because size() - 4 would wrap around for a shorter name and make
  // compare throw.
  if (package.size() < 4 || package.compare(package.size() - 4, 4, ".ssf") != 0) {
    package += ".ssf";
  }
  if (!zip_only && isRegularFileExists(package)) {
    SkinData data;
    std::string error;
    const std::string fallback = WindowConfig::Instance().GetDefaultSkinPath();
    if (CSSFParser::ParseSsfFile(package.c_str(), fallback.c_str(), data, error)) {
      CResourceMgr::SetResourceMemory(data);
      // A package given by absolute path lies outside the skin folder, so its own directory
      // becomes the resource path.
      const std::string base = isAbsolutePath(skin) ? getDirectoryPath(package) : folder;
      CResourceMgr::SetResourePath(base.c_str());
      CDialogBuilder::ParseStyle("global.xml", m_pStyles.get());
      return;
    }
    VEXA_TRACE("CWindowIme::ParseGlobal parse ssf failed, file=[%s], err=[%s] ", package.c_str(),
               error.c_str());
  }
  // Drops the resources an earlier package left in memory before the zip is made the source.
  CResourceMgr::ClearResourceMemory();
  CResourceMgr::SetResourePath(folder.c_str());
  CResourceMgr::SetResourceZip((skin + ".zip").c_str(), true, "");
  CResourceMgr::SetResourePath(folder.c_str());
  CDialogBuilder::ParseStyle("global.xml", m_pStyles.get());
}

template <class T>
T* CWindowIme::Own(std::unique_ptr<T>& slot, std::unique_ptr<T> window, const std::string& name) {
  // The old entry is erased while the old window can still tell its name; the assignment below
  // destroys that window.
  if (slot) m_mapWindows.erase(slot->GetNotifyWndName());
  slot = std::move(window);
  slot->Create();
  AddWindowMap(name, slot.get());
  return slot.get();
}

void CWindowIme::CreateSubWindows() {
  Own(m_pStatusWnd, std::make_unique<CWindowStatus>(this), "status");
  Own(m_pPcCompWnd, std::make_unique<CWindowPcComposition>(this), "composition");
  Own(m_pSymbolsWnd, std::make_unique<CWindowSymbol>(this), "status_symbol");
  Own(m_pT9Wnd, std::make_unique<CWindowT9>(this), "t9keyboard");
  Own(m_pNumberWnd, std::make_unique<CWindowNumber>(this), "windownumber");
}

// Returns 1 only when both the keyboard and its composition bar were created; the helper windows
// do not count. A null skin means the name in m_strSkinName, which is the default until ReloadSkin
// changes it.
int CWindowIme::CreateImeWindow(const char* skin) {
  ParseGlobal(m_strSkinFolder, skin ? skin : m_strSkinName, false);
  // The styles are parsed and handed over before any window is created, as the layouts are built
  // from them.
  SetStyleCustom(m_pStyles.get());
  CreateSubWindows();
  StopLayoutTimers();
  // Called again, this closes the present keyboard window first so that Create starts from a
  // closed one.
  if (IsCreated()) Close();
  const bool keyboard = WindowHandlerBase::Create();
  AddWindowMap("softkeyboard", this);
  auto comp = std::make_unique<CWindowComposition>(this, false);
  comp->SetFollowWnd(this);
  // As in Own, the old bar leaves the map before the assignment below destroys it.
  if (m_pCompWnd) m_mapWindows.erase(m_pCompWnd->GetNotifyWndName());
  m_pCompWnd = std::move(comp);
  const bool bar = m_pCompWnd->Create();
  AddWindowMap(m_pCompWnd->GetNotifyWndName(), m_pCompWnd.get());
  // The windows typing shows first are drawn once while the loop waits for
  // the first key.
  m_pStatusWnd->ScheduleWarmUp();
  m_pPcCompWnd->ScheduleWarmUp();
  return keyboard && bar ? 1 : 0;
}

// Does nothing while a timer is already running, so further keys do not push the deadline back. A
// timer id above 0 is what marks the net as armed.
void CWindowIme::ArmAsyncSafetyNet() {
  if (m_nAsyncTimer > 0 || !m_pCallback || !GetRoot()) return;
  const int timeout = m_pCallback->get_state(eInputState::key_click_system_async_timeout);
  VEXA_TRACE("will set timer for key click system async, timeout: [%d] ", timeout);
  // A timeout of 0 or less is raised to 1, so a key's redraw still gets its timer.
  m_nAsyncTimer = SetTimer(GetRoot(), static_cast<unsigned int>(timeout > 0 ? timeout : 1));
}

// The id is cleared even when the root is gone, so the net can be armed again on a new root.
void CWindowIme::DisarmAsyncSafetyNet() {
  if (m_nAsyncTimer <= 0) return;
  if (GetRoot()) KillTimer(GetRoot(), m_nAsyncTimer);
  m_nAsyncTimer = 0;
}

// The pointer carries the key code as its value, not an address: a data of 65 is key 65, and there
// is nothing to free. A key press arms the timer and a result disarms it; a release redraws but
// leaves the timer running. Other codes are ignored.
void CWindowIme::RunOnUIThread(int code, void* data) {
  const int vkey = static_cast<int>(reinterpret_cast<intptr_t>(data));
  switch (code) {
    case async_key_down:
      (void)KeyDown(vkey, 0);
      ArmAsyncSafetyNet();
      return;
    case async_key_up:
      (void)KeyUp(vkey, 0);
      CheckUpdateCands();
      return;
    case async_key_result:
      DisarmAsyncSafetyNet();
      CheckUpdateCands();
      return;
    default:
      return;
  }
}

// A null name or the name already in use changes nothing. Otherwise the input is cleared first,
// then the styles are parsed anew, and only then do the windows rebuild, since they draw on those
// styles.
void CWindowIme::ReloadSkin(const char* skin, bool zip_only) {
  if (!skin || m_strSkinName == skin) return;
  if (m_pCallback) m_pCallback->clear();
  m_strSkinName = skin;
  // Before CreateImeWindow has run there is nothing to rebuild; the stored name is used when it is
  // called with a null skin.
  if (!m_pCompWnd) return;
  ParseGlobal(m_strSkinFolder, m_strSkinName, zip_only);
  for (WindowHandlerBase* w : std::initializer_list<WindowHandlerBase*>{
           m_pPcCompWnd.get(), m_pStatusWnd.get(), m_pSymbolsWnd.get(), m_pT9Wnd.get(),
           m_pNumberWnd.get()}) {
    if (w) w->ReloadSkin(skin);
  }
  // This is the one-argument overload below, which rebuilds the keyboard window itself.
  ReloadSkin(skin);
  m_pCompWnd->ReloadSkin(skin);
}

bool CWindowIme::ReloadSkin(const char* skin) {
  StopLayoutTimers();
  // The safety net lives on the old root: a redraw it still owed happens now.
  const bool owed = m_nAsyncTimer > 0;
  // Disarming sets the id to 0, which is why the owed redraw was noted beforehand.
  DisarmAsyncSafetyNet();
  const bool ok = WindowHandlerBase::ReloadSkin(skin);
  // Runs after the rebuild, so the candidates are drawn into the new layout's controls.
  if (owed) CheckUpdateCands();
  return ok;
}

// The pointers lead into the present layout and do not own their controls, so they have to be
// looked up again after each rebuild. A control the skin lacks gives null, and users have to test
// for it.
void CWindowIme::FindControls() {
  m_pTabKeyboards = FindCtl<CUIKbdTabLayout>("tab_keyboard", "KbdTabLayout");
  m_pToastWord = FindCtl<CUIHorizontalLayout>("toast_word", "HorizontalLayout");
  m_pToastWordText = FindCtl<CUILabel>("toast_word_text", "Label");
  m_pHandinput = FindCtl<CUIControl>("handinput_panel", nullptr);
  m_pTabPinyinList = FindCtl<CUITabLayout>("tab_pinyinlist", "TabLayout");
  m_pPinyinList = FindCtl<CUIVerticalLayout>("pinyinlist", "VerticalLayout");
  m_pMoreCand = FindCtl<CUITileLayout>("morecand", "TileLayout");
  m_pCompositionBox = FindCtl<CUIHorizontalLayout>("composition_box", "HorizontalLayout");
  m_pComposition = FindCtl<CUILabel>("composition", "Label");
  // Forgotten here because it may still point into the previous layout.
  m_pCandBar = nullptr;
  if (m_pToastWord) m_pToastWord->OnEvent += MakeDelegate(this, &CWindowIme::OnWordToastEvent);
  if (m_pMoreCand) m_pMoreCand->OnScroll += MakeDelegate(this, &CWindowIme::OnScrollMoreCandPage);
}

// Sets up a freshly built layout. FindControls has to come before the page history, the
// handwriting panel and the later steps that use the controls it finds.
void CWindowIme::InitWindow() {
  m_listPageHistory.clear();
  m_nLastPageIndex = -1;
  InitSymbolsPage();
  if (m_pCallback) {
    // Emptied first so that no language, page or mode of an earlier layout survives the refill.
    // Without a callback the old tables stay.
    m_mapLanguages.clear();
    m_mapPages.clear();
    m_vecModes.clear();
    m_pCallback->get_supported_modals(m_mapLanguages, m_mapPages, &m_vecModes);
  }
  FindControls();
  SetMonitorsWatched(true);
  // The history's last entry is the current page, from the start on.
  if (m_pTabKeyboards && m_pTabKeyboards->GetCurSel() >= 0) {
    m_listPageHistory.push_back(m_pTabKeyboards->GetCurSel());
  }
  if (m_pHandinput) {
    // The threshold is set on the panel before InitHandinput starts working with it.
    m_pHandinput->SetAttribute("threshold",
                               WindowConfig::Instance().GetHandinputPaintThreshold().c_str());
    InitHandinput();
  }
  InitSwitchBtn();
  InitSoftKeyboardSize();
}

// The caller takes over the new control. Any other tag, and a null one, gives null.
CUIControl* CWindowIme::CreateControl(const char* tag) {
  if (tag && std::string(tag) == "KbdTabLayout") return new CUIKbdTabLayout();
  return nullptr;
}

// Leaves the size alone unless the callback reports DPI awareness. Fractions are cut off, not
// rounded: 101 x 40 at a DPI factor of 1.5 gives 151 x 60.
tagSIZE CWindowIme::GetDpiAwarenessSize(const tagSIZE& size) {
  if (!m_pCallback || !m_pCallback->get_config_bool(eInputConfigType::dpi_awareness)) return size;
  const double dpi = GetDPIObj()->GetDPI();
  return tagSIZE{static_cast<long>(size.cx * dpi), static_cast<long>(size.cy * dpi)};
}

void CWindowIme::AdapteToScrean(const tagSIZE& initial) { FitKeyboard(initial, false); }

// Besides returning a size, this records the size asked for and the area it was fitted to. Once
// the front-end has asked for a size, later calls use that one, even those that pass another box.
tagSIZE CWindowIme::KeyboardDeviceSize(const tagSIZE& box, bool from_front_end) {
  if (from_front_end && box.cx > 0 && box.cy > 0) m_sizeAsked = box;
  const bool aware = m_pCallback && m_pCallback->get_config_bool(eInputConfigType::dpi_awareness);
  // The desktop's scale, as every other window of the set gets it: the
  // toolkit's own pixel ratio times the density this window applies itself
  // (DPI-aware only).
  const double toolkit = GetScaleX() > 0 ? GetDeviceScaleX() / GetScaleX() : 1.0;
  // For example, a device scale of 3 over a window scale of 1.5 gives 2; with a DPI factor of 1.25
  // the result is 2.5. A 1000 x 300 layout then wants 2500 x 750, and on a 1920-wide area it
  // becomes 1920 x 750.
  const double scale = toolkit * (aware ? GetDPIObj()->GetDPI() : 1.0);
  const tagSIZE layout = GetInitSize();
  // Off a real screen the area stays empty, and the two limits at the end do not apply.
  const CUIRect area = IsOnRealScreen() ? FitArea() : CUIRect();
  m_rcFitArea = area;
  long w = 0, h = 0;
  if (m_sizeAsked.cx > 0 && m_sizeAsked.cy > 0) {
    // A size asked for: in pixels, or in the desktop's units when DPI-aware
    // (as the front-end works it out).
    const double units = aware ? scale : 1.0;
    // With a scale of 2, a request for 800 x 240 gives 1600 x 480 when DPI-aware and stays 800 x
    // 240 when not.
    w = std::lround(m_sizeAsked.cx * units), h = std::lround(m_sizeAsked.cy * units);
  } else if (layout.cx <= 0 || layout.cy <= 0) {
    // Without a layout size the given box is scaled instead and returned at once, without the
    // limits to the screen.
    return tagSIZE{std::lround(box.cx * scale), std::lround(box.cy * scale)};
  } else {
    // The layout's size at that scale: its keys and labels as large as the
    // other windows' on every screen.
    w = std::lround(layout.cx * scale), h = std::lround(layout.cy * scale);
  }
  // A screen too small for it narrows (or flattens) the keyboard to fit.
  if (area.GetWidth() > 0) w = std::min(w, static_cast<long>(area.GetWidth()));
  if (area.GetHeight() > 0) h = std::min(h, static_cast<long>(area.GetHeight()));
  return tagSIZE{w, h};
}

void CWindowIme::FitKeyboard(const tagSIZE& box, bool from_front_end) {
  // Set before the early return below, so RefitToScreen also works when the first fitting changed
  // nothing.
  m_bAdapted = true;
  const tagSIZE desired = KeyboardDeviceSize(box, from_front_end);
  tagSIZE current;
  GetWindowSize(current);
  if (desired == current) return;
  // The layout keeps the skin's size and is scaled, once, to the size asked
  // for: its keys spread over the whole window.
  if (box.cx > 0 && box.cy > 0) CUIWindow::ReSize(GetInitSize());
  ScaleTo(desired);
  if (m_pCompWnd) {
    m_pCompWnd->OnScaleChange(GetScaleX(), GetScaleY(), true);
    // The bar takes the keyboard's new width but keeps its own layout height.
    m_pCompWnd->ReSize(tagSIZE{CUIWindow::GetSize().cx, m_pCompWnd->GetInitSize().cy});
  }
  ReSize(CUIWindow::GetSize());
}

// The order matters: FitArea goes by the window's position, so the refit comes after the move, and
// the followers are placed last, around the final size.
void CWindowIme::MoveWindow(int x, int y) {
  MoveBelowBar(*this, m_pCompWnd.get(), x, y);
  RefitToScreen();
  ReplaceFollowers();
}

void CWindowIme::EndDragWindow() {
  RefitToScreen();
  WindowHandlerBase::EndDragWindow();
  ReplaceFollowers();
}

CUIRect CWindowIme::FitArea() const {
  // The monitor it lies on (most of it), where the display tells its
  // monitors: a screen of several monitors is no room for one keyboard.
  const CUIRect screen = GetScreenRect();
  const std::vector<CUIRect> rects = GetMonitorRects();
  if (rects.empty()) return screen;
  std::vector<vexa::window_layout::Box> monitors;
  for (const CUIRect& r : rects) monitors.push_back({r.left, r.top, r.GetWidth(), r.GetHeight()});
  const tagPOINT at = GetWindowPos();
  const tagSIZE size = GetDeviceSize();
  // The boxes were added in the order of rects, so the index fits both lists. A negative one means
  // no monitor was found, and the whole screen is used.
  const int m = vexa::window_layout::MonitorOf(monitors, {at.x, at.y, size.cx, size.cy});
  if (m < 0) return screen;
  // Within the screen's own room (its work area) on that monitor.
  CUIRect r = rects[m];
  // Intersects the two: a monitor spanning 1920 to 3840 across and 0 to 1080 down, with a screen
  // area of 3840 x 1040 from the origin, leaves 1920 to 3840 and 0 to 1040.
  r.left = std::max(r.left, screen.left), r.top = std::max(r.top, screen.top);
  r.right = std::min(r.right, screen.right), r.bottom = std::min(r.bottom, screen.bottom);
  // If the two do not overlap, the whole monitor is used rather than an empty area, which would
  // lift the size limits.
  return r.IsEmpty() ? rects[m] : r;
}

void CWindowIme::RefitToScreen() {
  // Moved to a screen of another size: sized for that one.
  if (!m_bAdapted || !IsOnRealScreen() || FitArea() == m_rcFitArea) return;
  // Passed as not coming from the front-end, so the layout size is not recorded as a request; a
  // size asked for earlier still wins. The fitting stores the new area, so the next call on the
  // same monitor returns early.
  FitKeyboard(GetInitSize(), false);
}

// During a drag only the bar follows; the refit and the other followers wait for EndDragWindow.
void CWindowIme::OnWindowMove() {
  WindowHandlerBase::OnWindowMove();
  // Dragged by the user: the composition bar stays just above (below at
  // the screen's top).
  PlaceBarOf(*this, m_pCompWnd.get());
}

void CWindowIme::OnDestroy() {
  // The notify object hears of the closing before the base class takes the window down.
  if (m_pImeCallback) m_pImeCallback->Close();
  WindowHandlerBase::OnDestroy();
}

// Stores a plain pointer and replaces an entry of the same name. Whoever destroys the window has
// to remove its entry first.
void CWindowIme::AddWindowMap(const std::string& name, WindowHandlerBase* window) {
  if (name.empty() || !window) return;
  m_mapWindows[name] = window;
}

WindowHandlerBase* CWindowIme::FindWindowByName(const char* name) const {
  if (!name) return nullptr;
  // Uses find, as operator[] would add a null entry for each unknown name.
  auto it = m_mapWindows.find(name);
  return it == m_mapWindows.end() ? nullptr : it->second;
}

void CWindowIme::OnNotifyUpdateWindow(tagTNotifyUI& msg) {
  (void)msg;
  NotifyUpdateUI();
}

// Timers of several controls end here and are told apart by their sender. The root's tick must
// also carry the safety net's id; once disarmed that id is 0, so a late tick no longer matches.
void CWindowIme::OnTimerEvent(tagTNotifyUI& msg) {
  if (!msg.pSender) return;
  if (msg.pSender == GetRoot() && static_cast<int>(msg.wParam) == m_nAsyncTimer) {
    DisarmAsyncSafetyNet();  // one shot: no tick while no key is pending
    CheckUpdateCands();
  } else if (msg.pSender->GetName() == "error_tip") {
    msg.pSender->SetVisible(false);
    // The timer would go on ticking, so it is stopped once the tip is hidden.
    KillTimer(msg.pSender, static_cast<int>(msg.wParam));
  } else if (msg.pSender->GetName() == "voice_switch") {
    OnVoiceTimer();
  } else if (msg.pSender == m_pHandinput && m_pHandProcess) {
    m_pHandProcess->CheckUpdate();
  }
}
