// The application: the UI loop and its state, the wake-ups of the bridge and
// the timers, and the platform set-up, all through the back-end.
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "backend.h"
#include "native.h"
#include "timer_queue.h"
#include "tone.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_timer.h"
#include "vexa/ui/ui_window.h"

namespace {

using vexa::ui::detail::GetBackend;

struct Loop {
  std::mutex mutex;
  std::thread::id ui_thread;    // guarded by mutex; the thread that called Init
  bool running = false;         // guarded by mutex
  bool quit_requested = false;  // guarded by mutex; a quit that came before the loop
};

Loop& L() {
  static Loop l;
  return l;
}

void ArmLoopTimer(uint64_t due_ms) {
  if (due_ms == UINT64_MAX) {
    GetBackend().ArmTimer(UINT64_MAX);
    return;
  }
  const uint64_t now = vexa::ui::NowMs();
  GetBackend().ArmTimer(due_ms > now ? due_ms - now : 0);
}

// One drain waits on the loop at a time, however many calls arrive before
// it runs: the flag drops before the drain starts, so a call queued after
// that posts the next one.
std::atomic<bool> g_drain_posted{false};

void WakeLoop() {
  if (g_drain_posted.exchange(true)) return;
  GetBackend().Post([] {
    g_drain_posted = false;
    CUIApp::GetBridge().Drain();
  });
}

}  // namespace

bool CUIApp::Init(int argc, char** argv) {
  {
    // Once set up, the UI thread stays the thread that did it.
    std::lock_guard lock(L().mutex);
    if (L().ui_thread != std::thread::id()) return true;
  }
  if (!GetBackend().Init(argc, argv)) return false;
  {
    std::lock_guard lock(L().mutex);
    L().ui_thread = std::this_thread::get_id();
  }
  GetBridge().BindCurrentThread();
  GetBridge().SetWaker(&WakeLoop);
  vexa::ui::detail::SetDefaultClockWaker(&ArmLoopTimer);
  return true;
}

std::string CUIApp::ProbeDisplay(int argc, char** argv) {
  return GetBackend().ProbeDisplay(argc, argv);
}

std::string CUIApp::DisplayProblem() { return GetBackend().DisplayProblem(); }

void CUIApp::MainLoop() {
  if (!GetBackend().HasApplication()) {
    VEXA_ERROR("ui main loop without application ");
    return;
  }
  {
    std::lock_guard lock(L().mutex);
    // The toolkit's loop only runs on the thread that made the application.
    if (L().ui_thread != std::this_thread::get_id()) {
      VEXA_ERROR("ui main loop called off the ui thread ");
      return;
    }
    if (L().running) {
      VEXA_ERROR("ui main loop is already running ");
      return;
    }
    if (L().quit_requested) {
      L().quit_requested = false;
      return;
    }
    // Calls are taken before the loop is seen running: a caller that waits
    // for IsLoopRunning and calls at once must not find the bridge closed.
    GetBridge().Begin();
    L().running = true;
  }
  vexa::ui::RunDueTimers();
  GetBackend().Exec();
  std::lock_guard lock(L().mutex);
  L().running = false;
  GetBridge().End();
}

void CUIApp::LoadFontConfiguration() {
  // Thread-safe; the toolkit's font database takes this configuration.
  if (!FcInit()) VEXA_TRACE("the font configuration could not be read ");
}

void CUIApp::WarmUpText(const char* sample) {
  if (sample && *sample) vexa::ui::detail::WarmUpText(sample);
}

void CUIApp::QuitMainLoop() {
  std::lock_guard lock(L().mutex);
  GetBridge().End();  // waiting callers are released with their defaults now
  if (!L().running) {
    L().quit_requested = true;
    return;
  }
  GetBackend().Quit();
}

uint64_t CUIApp::GetWakeUpCount() { return GetBackend().WakeUps(); }

bool CUIApp::IsLoopRunning() {
  std::lock_guard lock(L().mutex);
  return L().running;
}

int CUIApp::GetRenderData(const char* name, unsigned char*& pixels, int& width, int& height,
                          int& size) {
  CUIWindow* window = CUIWindow::FindWindow(name ? name : "");
  if (!window) return -1;
  return window->GetRenderData(pixels, width, height, size);
}

void CUIApp::Tone(int volume, int type, int ms) { vexa::ui::detail::PlayTone(volume, type, ms); }

// A desktop has no vibration device.
void CUIApp::Vibrate(int strength, int ms) {
  (void)strength;
  (void)ms;
}

vexa::ui::UiBridge& CUIApp::GetBridge() {
  static vexa::ui::UiBridge bridge;
  return bridge;
}

bool CUIPlatfrom::Init(const char* path) {
  if (!path || !*path) return true;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    VEXA_ERROR("platform path %s is not a folder ", path);
    return false;
  }
  GetBackend().AddLibraryPath(path);
  return true;
}

const char* CUIPlatfrom::GetSupportedImageFormats() {
  static std::once_flag once;
  static std::string formats;
  std::call_once(once, [] { formats = GetBackend().SupportedImageFormats(); });
  return formats.c_str();
}

const char* CUIPlatfrom::GetBuiltInImageFormats() {
  static const std::string formats = GetBackend().BuiltInImageFormats();
  return formats.c_str();
}
