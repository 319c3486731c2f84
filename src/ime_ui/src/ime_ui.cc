/*
 * Sets up the UI once per process and hands out facade objects that forward their calls, tagged
 * with a handler id, to the platform's signal object. InitApp reads the UI INI, starts the
 * platform, fixes the image format order, loads the plug-ins, starts the application and registers
 * the handler functions; only then does it mark the process initialised. CreateImeUI waits for an
 * announced set-up to end and returns null when it did not succeed. A facade object gets its id in
 * its constructor and gives it back in its destructor. The flags are shared under one mutex, while
 * the id-to-window map stays on the UI thread and needs none.
 */
#include <dlfcn.h>
#include <libgen.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ime_ui_impl.h"
#include "ui_ini.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_resource.h"
#include "window_ime.h"

namespace {

// Two flags, because "ended" and "succeeded" differ: a failed set-up clears announced and leaves
// initialised false, so waiters wake and can tell that it failed.
struct AppState {
  std::mutex mutex;
  std::condition_variable settled;
  bool announced = false;    // InitApp is on its way on another thread; guarded by mutex
  bool initialised = false;  // guarded by mutex
  std::string ui_ini;        // set before initialised, fixed after
};

// A function-local static is built once, on first use, even when several threads arrive together.
AppState& App() {
  static AppState app;
  return app;
}

bool Initialised() {
  std::lock_guard lock(App().mutex);
  return App().initialised;
}

// Ends an announced set-up however InitApp returns.
struct Settle {
  // The inner scope gives up the mutex before the notify, so a woken waiter does not run straight
  // into a lock still held here.
  ~Settle() {
    {
      std::lock_guard lock(App().mutex);
      App().announced = false;
    }
    App().settled.notify_all();
  }
};

// UI thread only.
std::map<int, CWindowHander*> m_pImeWind;
// Incremented before use, so the first id is 1 and a released id is not handed out again.
int g_nLastId = 0;

CUISignal* Signal() { return CUIPlatfrom::GetSignal(); }

// "*.PNG" -> "png", ".jpg" -> "jpg"; empty when anything but letters and
// digits remains.
std::string NormaliseFormat(std::string f) {
  // One leading star goes, then all leading dots. A dot further in fails the letter-or-digit test,
  // so "tar.gz" gives "".
  if (!f.empty() && f.front() == '*') f.erase(0, 1);
  size_t dots = 0;
  while (dots < f.size() && f[dots] == '.') ++dots;
  f.erase(0, dots);
  for (char& c : f) {
    // The cast matters: isalnum and tolower are undefined for negative char values, which bytes
    // above 127 can be.
    if (!std::isalnum(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return f;
}

// Keeps the first position of a repeated format. The empty string, with which NormaliseFormat
// rejects a piece, is dropped here, so callers need no check of their own.
void AddUnique(std::vector<std::string>& list, const std::string& f) {
  if (f.empty()) return;
  for (const std::string& seen : list) {
    if (seen == f) return;
  }
  list.push_back(f);
}

// Appends the formats of a comma-separated text. "png, *.JPG,,png" adds "png" and "jpg": the empty
// piece and the repeat fall away in AddUnique. White space is removed inside a piece as well as
// around it.
void SplitInto(const std::string& text, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece;
    for (size_t i = start; i < comma; ++i) {
      if (!std::isspace(static_cast<unsigned char>(text[i]))) piece += text[i];
    }
    AddUnique(out, NormaliseFormat(piece));
    // After the last piece comma equals text.size(), so start becomes size + 1 and the loop ends.
    start = comma + 1;
  }
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty, as an empty string matches at every position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The folder of the file that holds this library, or "" with a trace.
std::string CallerPath() {
  Dl_info info{};
  // dladdr names the loaded object that contains the given address, so a function defined in this
  // library leads to the library's own file.
  if (::dladdr(reinterpret_cast<void*>(&CreateImeUI), &info) == 0 || !info.dli_fname) {
    VEXA_TRACE("dladdr error, can not set dlopen caller path ");
    return "";
  }
  // dirname may write into its argument, so it gets a local copy. The result becomes a std::string
  // before the buffer goes.
  char buffer[16384];
  std::snprintf(buffer, sizeof buffer, "%s", info.dli_fname);
  return ::dirname(buffer);
}

// True when the folder or at least one file loaded; a single failure is traced and the rest are
// still tried. An INI that names neither gives false, which InitApp treats as a failed set-up.
bool LoadPlugins(const vexa::ime_ui::UiIni& ini) {
  const std::string caller = CallerPath();
  auto expand = [&](const char* v) {
    // With an unknown library folder the value is used as written, marker included.
    return caller.empty() ? std::string(v) : ReplaceAll(v, "#DLOPEN_CALLER_PATH#", caller);
  };
  bool any = false;
  if (const char* folder = ini.GetValue("plugin", "folder", nullptr)) {
    any = GlobalManager::SetPluginsDir(expand(folder).c_str());
    if (!any) VEXA_TRACE("ui config load PluginsDir is error ");
  }
  vexa::ime_ui::UiIni::TNamesDepend files;
  ini.GetAllValues("plugin", "file", files);
  files.sort(vexa::ime_ui::UiIni::Entry::LoadOrder());
  for (const auto& file : files) {
    if (GlobalManager::LoadPlugin(expand(file.pItem).c_str())) {
      any = true;
    } else {
      VEXA_TRACE("load plugin file error ");
    }
  }
  return any;
}

// Returns copies, so the result stays usable after the INI object is gone; InitApp relies on this
// for the formats its callback keeps.
std::vector<std::string> AllValues(const vexa::ime_ui::UiIni& ini, const char* section,
                                   const char* key) {
  vexa::ime_ui::UiIni::TNamesDepend values;
  ini.GetAllValues(section, key, values);
  values.sort(vexa::ime_ui::UiIni::Entry::LoadOrder());
  std::vector<std::string> out;
  for (const auto& v : values) out.emplace_back(v.pItem);
  return out;
}

}  // namespace

namespace vexa::ime_ui {

bool IsAppInitialised() { return Initialised(); }

namespace {

// The "format" values come before the "order" lists, and a format named in both keeps its earlier
// place. A "format" value holds one format: "png,jpg" there fails normalisation because of its
// comma, while the same text as an "order" value gives two.
std::vector<std::string> ConfiguredFormats(const std::vector<std::string>& formats,
                                           const std::vector<std::string>& orders) {
  std::vector<std::string> configured;
  for (const std::string& f : formats) AddUnique(configured, NormaliseFormat(f));
  for (const std::string& o : orders) SplitInto(o, configured);
  return configured;
}

}  // namespace

// Configured formats that are supported come first, in configured order, then the remaining
// supported ones. With "png,jpg,webp" supported and webp, bmp, png configured, the result is webp,
// png, jpg.
std::vector<std::string> BuildImageSearchPriority(const char* supported_text,
                                                  const std::vector<std::string>& formats,
                                                  const std::vector<std::string>& orders) {
  std::vector<std::string> supported;
  SplitInto(supported_text ? supported_text : "", supported);
  const std::vector<std::string> configured = ConfiguredFormats(formats, orders);
  // With no supported formats known, filtering would leave nothing, so the configured list is
  // returned whole.
  if (supported.empty()) return configured;
  std::vector<std::string> result;
  for (const std::string& f : configured) {
    for (const std::string& s : supported) {
      if (s == f) AddUnique(result, f);
    }
  }
  for (const std::string& s : supported) AddUnique(result, s);
  return result;
}

std::vector<std::string> LeadingImageSearchPriority(const char* built_in,
                                                    const std::vector<std::string>& formats,
                                                    const std::vector<std::string>& orders) {
  std::vector<std::string> known;
  SplitInto(built_in ? built_in : "", known);
  std::vector<std::string> lead;
  for (const std::string& f : ConfiguredFormats(formats, orders)) {
    // Stops instead of skipping, because the result has to be the beginning of the full order.
    // With "png,jpg" built in and png, webp, jpg configured only png is returned: webp may turn
    // out to be supported and would then come before jpg.
    if (std::find(known.begin(), known.end(), f) == known.end()) break;
    lead.push_back(f);
  }
  return lead;
}

// The map holds the only owning pointer to the window until ReleaseWindowHander deletes it. A null
// path becomes an empty one.
int CreatWindowHander(const char* ui_ini) {
  auto* window = new CWindowIme(ui_ini ? ui_ini : "");
  const int id = ++g_nLastId;
  m_pImeWind[id] = window;
  return id;
}

void ReleaseWindowHander(int id) {
  auto it = m_pImeWind.find(id);
  if (it == m_pImeWind.end()) return;
  delete it->second;
  m_pImeWind.erase(it);
}

// An id not in the map yields null, and the lookup leaves a null entry behind. Releasing such an
// id later deletes null, which does nothing, and removes the entry.
CWindowHander* GetHander(int id) { return m_pImeWind[id]; }

}  // namespace vexa::ime_ui

// Has to come before the waiting starts: without an announcement WaitForApp returns at once and
// CreateImeUI finds the process uninitialised. An announcement must be followed by an InitApp
// call, since only that wakes the waiters.
void CImeUI::AnnounceApp() {
  std::lock_guard lock(App().mutex);
  if (!App().initialised) App().announced = true;
}

void CImeUI::WaitForApp() {
  std::unique_lock lock(App().mutex);
  // The predicate covers both a set-up that ended before the wait began and a spurious wake-up.
  // Returning means that the set-up ended, not that it succeeded.
  App().settled.wait(lock, [] { return !App().announced; });
}

void CImeUI::InitApp(int argc, char** argv, const char* ui_ini) {
  // Declared first and so destroyed last: by then the lock taken at the end is released, which the
  // destructor needs because it locks the same non-recursive mutex, and the font thread has been
  // joined. Waiters therefore wake after the font configuration is read.
  const Settle settle;
  if (Initialised()) return;
  // The font configuration is read meanwhile: the first text the loop
  // measures (MainLoop) waits for it otherwise.
  const std::jthread fonts([] { CUIApp::LoadFontConfiguration(); });
  vexa::ime_ui::UiIni ini(/*utf8=*/false, /*multi_key=*/true);
  if (!ui_ini || vexa::ime_ui::LoadUiIni(ini, ui_ini) < 0) {
    VEXA_ERROR("ui config not found. %s ", ui_ini ? ui_ini : "(null)");
    return;
  }
  if (!CUIPlatfrom::Init(ini.GetValue("platform", "path", nullptr))) {
    VEXA_ERROR("ui config platform path is error ");
    return;
  }
  // Every image plug-in loads to tell the supported formats: that waits
  // until an image is not found in the configured formats that need none.
  std::vector<std::string> formats = AllValues(ini, "image_search_priority", "format");
  std::vector<std::string> orders = AllValues(ini, "image_search_priority", "order");
  // Computed before the two lists are moved into the callback below, which would leave them
  // without their contents.
  const std::vector<std::string> lead = vexa::ime_ui::LeadingImageSearchPriority(
      CUIPlatfrom::GetBuiltInImageFormats(), formats, orders);
  // The short leading list is available at once; the callback works out the full order when it is
  // called. It owns its lists because it can run long after InitApp has returned.
  CResourceMgr::SetImageSearchPriority(
      lead, [formats = std::move(formats), orders = std::move(orders)] {
        return vexa::ime_ui::BuildImageSearchPriority(CUIPlatfrom::GetSupportedImageFormats(),
                                                      formats, orders);
      });
  if (!LoadPlugins(ini)) {
    VEXA_TRACE("ui Plugins load error ");
    return;
  }
  // A failed set-up leaves the process uninitialised; without a display the
  // caller asks CUIApp::DisplayProblem and decides.
  if (!CUIApp::Init(argc, argv)) {
    if (CUIApp::DisplayProblem().empty()) VEXA_ERROR("ui app init error ");
    return;
  }
  // Registered before the flag is set: from that moment another thread's CreateImeUI may ask for a
  // handler.
  CUIPlatfrom::InitSignal(&vexa::ime_ui::CreatWindowHander, &vexa::ime_ui::ReleaseWindowHander,
                          &vexa::ime_ui::GetHander);
  // Path and flag change under one lock, so a thread that has seen initialised as true also sees
  // the finished path and may read it without locking, as the CImeUIImpl constructor does.
  std::lock_guard lock(App().mutex);
  App().ui_ini = ui_ini;
  App().initialised = true;
}

void CImeUI::MainLoop() {
  // The first window a panel shows measures and draws Chinese text, which
  // first loads the font database, the font and its glyphs, which on a cold
  // start delays the first candidates while the front-end waits for them.
  // The loop is idle while the panel's other threads start: load them then.
  (void)CUIApp::GetBridge().Post([] { CUIApp::WarmUpText("\u4e2d\u6587 zhongwen"); });
  CUIApp::MainLoop();
}

void CImeUI::QuitMainLoop() { CUIApp::QuitMainLoop(); }
void CImeUI::ClearGlobalResource() { GlobalManager::ClearResource(); }
// Needs no facade object or handler id, unlike the member GetRenderData.
int CImeUI::GetRenderDataByName(const char* name, unsigned char*& pixels, int& width, int& height,
                                int& size) {
  return CUIApp::GetRenderData(name, pixels, width, height, size);
}

// The caller owns the result and gives it to DestroyImeUI. After AnnounceApp, the thread that is
// still to run InitApp must not call this first, or it waits for itself.
CImeUI* CreateImeUI() {
  CImeUI::WaitForApp();
  bool initialised;
  {
    // The flag is copied out so that the mutex is free again before the constructor requests a
    // handler.
    std::lock_guard lock(App().mutex);
    initialised = App().initialised;
  }
  if (!initialised) {
    VEXA_TRACE("imeui not init ");
    return nullptr;
  }
  VEXA_TRACE("start new imeui ");
  return new CImeUIImpl();
}

void DestroyImeUI(CImeUI* ui) { delete ui; }

CImeUIImpl::CImeUIImpl() : m_nId(Signal()->CreateHander(App().ui_ini.c_str())) {}

// Releases the handler before clearing the resources, so the request to delete the window comes
// first. ClearResource takes no id: it is not limited to this object.
CImeUIImpl::~CImeUIImpl() {
  VEXA_TRACE("CImeUIImpl::~CImeUIImpl begin, id: [%d] ", m_nId);
  Signal()->ReleaseHander(m_nId);
  GlobalManager::ClearResource();
  VEXA_TRACE("CImeUIImpl::~CImeUIImpl finished, id: [%d] ", m_nId);
}

// A repeated call is ignored, so the callback and notifier of the first one stay in force.
void CImeUIImpl::Init(CUICallback* callback, CImeNotify* notify) {
  if (m_bInit) return;
  Signal()->Init(m_nId, callback, notify);
  m_bInit = true;
}

int CImeUIImpl::CreateImeWindow(const char* skin) { return Signal()->CreateImeWindow(m_nId, skin); }
void CImeUIImpl::ReloadSkin(const char* skin, bool zip_only) {
  Signal()->ReloadSkin(m_nId, skin, zip_only);
}
int CImeUIImpl::KeyDown(int vkey, int flags) { return Signal()->KeyDown(m_nId, vkey, flags); }
int CImeUIImpl::KeyUp(int vkey, int flags) { return Signal()->KeyUp(m_nId, vkey, flags); }
bool CImeUIImpl::IsVirtualWindow() { return Signal()->IsVirtualWindow(m_nId); }
void CImeUIImpl::Show(const char* name, bool show) { Signal()->Show(m_nId, name, show); }
void CImeUIImpl::Move(const char* name, int x, int y) { Signal()->Move(m_nId, name, x, y); }
bool CImeUIImpl::TouchDown(const char* name, int x, int y) {
  return Signal()->TouchDown(m_nId, name, x, y);
}
bool CImeUIImpl::TouchUp(const char* name, int x, int y) {
  return Signal()->TouchUp(m_nId, name, x, y);
}
bool CImeUIImpl::TouchMove(const char* name, int x, int y) {
  return Signal()->TouchMove(m_nId, name, x, y);
}
int CImeUIImpl::GetRenderData(const char* name, unsigned char*& pixels, int& width, int& height,
                              int& size) {
  return Signal()->GetRenderData(m_nId, name, pixels, width, height, size);
}
void CImeUIImpl::ResizeWindow(const char* name, int width, int height) {
  Signal()->ResizeWindow(m_nId, name, width, height);
}
int CImeUIImpl::SetPage(const char* name, const char* page) {
  return Signal()->SetPage(m_nId, name, page);
}
void CImeUIImpl::GetSize(const char* name, int& width, int& height) {
  Signal()->GetSize(m_nId, name, width, height);
}
void CImeUIImpl::GetPosition(const char* name, int& x, int& y) {
  Signal()->GetPosition(m_nId, name, x, y);
}
void CImeUIImpl::UpdateWindow() { Signal()->UpdateWindow(m_nId); }
// Returns nothing, so a refused request shows in the trace alone and the caller cannot tell that
// data was not accepted.
void CImeUIImpl::RunOnUIThread(int code, void* data) {
  if (!Signal()->RunOnUIThread(m_nId, code, data))
    VEXA_TRACE("run on ui thread refused, code: [%d] ", code);
}
void CImeUIImpl::SelectFocus() { Signal()->SelectFocus(m_nId); }
const char* CImeUIImpl::GetRenderName(const char* name) {
  return Signal()->GetRenderName(m_nId, name);
}
bool CImeUIImpl::IsWindowShow(const char* name) { return Signal()->IsWindowShow(m_nId, name); }
const char* CImeUIImpl::GetCurrentPage(const char* name) {
  return Signal()->GetCurrentPage(m_nId, name);
}
void CImeUIImpl::SetCustomKeySelect(const char* name, const char* control, bool select) {
  Signal()->SetCustomKeySelect(m_nId, name, control, select);
}
void CImeUIImpl::SetCaret(int x, int y, int width, int height) {
  Signal()->SetCaret(m_nId, x, y, width, height);
}
