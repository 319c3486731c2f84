// The application on Qt: the UI loop, its wake-ups for the bridge and the
// timers, and the platform set-up.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QTimer>
#include <mutex>
#include <string>
#include <vector>

#include "timer_queue.h"
#include "trace.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_timer.h"

namespace {

struct Loop {
  std::mutex mutex;
  bool running = false;         // guarded by mutex
  bool quit_requested = false;  // guarded by mutex; a quit that came before the loop
};

Loop& L() {
  static Loop l;
  return l;
}

// The timer wake-up: one single-shot Qt timer armed for the earliest due time.
void ArmLoopTimer(uint64_t due_ms) {
  static QTimer* timer = nullptr;  // lives on the UI thread for the process
  if (!QCoreApplication::instance()) return;
  if (!timer) {
    timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, [] { vexa::ui::RunDueTimers(); });
  }
  if (due_ms == UINT64_MAX) {
    timer->stop();
    return;
  }
  const uint64_t now = vexa::ui::NowMs();
  timer->start(static_cast<int>(due_ms > now ? std::min<uint64_t>(due_ms - now, INT32_MAX) : 0));
}

void WakeLoop() {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(
        app, [] { CUIApp::GetBridge().Drain(); }, Qt::QueuedConnection);
  }
}

}  // namespace

bool CUIApp::Init(int argc, char** argv) {
  if (!QCoreApplication::instance()) {
    // Qt keeps references to argc and argv for the life of the application.
    static int s_argc = 0;
    static std::vector<std::string> s_args;
    static std::vector<char*> s_argv;
    for (int i = 0; argv && i < argc; ++i) s_args.emplace_back(argv[i] ? argv[i] : "");
    if (s_args.empty()) s_args.emplace_back("vexa");
    for (std::string& a : s_args) s_argv.push_back(a.data());
    s_argv.push_back(nullptr);
    s_argc = static_cast<int>(s_args.size());
    // The application object lives until the process ends.
    new QGuiApplication(s_argc, s_argv.data());
  }
  GetBridge().BindCurrentThread();
  GetBridge().SetWaker(&WakeLoop);
  vexa::ui::detail::SetDefaultClockWaker(&ArmLoopTimer);
  return true;
}

void CUIApp::MainLoop() {
  if (!QCoreApplication::instance()) {
    VEXA_ERROR("ui main loop without application ");
    return;
  }
  {
    std::lock_guard lock(L().mutex);
    if (L().quit_requested) {
      L().quit_requested = false;
      return;
    }
    L().running = true;
  }
  GetBridge().BindCurrentThread();
  GetBridge().Begin();
  vexa::ui::RunDueTimers();
  QCoreApplication::exec();
  std::lock_guard lock(L().mutex);
  L().running = false;
  GetBridge().End();
}

void CUIApp::QuitMainLoop() {
  std::lock_guard lock(L().mutex);
  GetBridge().End();  // waiting callers are released with their defaults now
  if (!L().running) {
    L().quit_requested = true;
    return;
  }
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
  }
}

bool CUIApp::IsLoopRunning() {
  std::lock_guard lock(L().mutex);
  return L().running;
}

int CUIApp::GetRenderData(const char* name, unsigned char*& pixels, int& width, int& height,
                          int& size) {
  (void)name;
  (void)pixels;
  (void)width;
  (void)height;
  (void)size;
  return -1;  // no window renders yet
}

void CUIApp::Tone(int volume, int type, int ms) {
  (void)volume;
  (void)type;
  (void)ms;
}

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
  QCoreApplication::addLibraryPath(QString::fromUtf8(path));
  return true;
}

const char* CUIPlatfrom::GetSupportedImageFormats() {
  static std::once_flag once;
  static std::string formats;
  std::call_once(once, [] {
    for (const QByteArray& f : QImageReader::supportedImageFormats()) {
      if (!formats.empty()) formats += ',';
      formats += f.toLower().toStdString();
    }
  });
  return formats.c_str();
}
