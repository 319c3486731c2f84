// Qt 5 implementation of the back-end: QGuiApplication's loop, one precise
// single-shot QTimer for the timers, and an eventfd watched by a socket
// notifier for work posted from other threads. Posting never touches Qt from
// the posting thread: the closures wait in our own locked list and the loop
// thread runs them when the eventfd becomes readable.
#include <sys/eventfd.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "display_probe.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_platform.h"
#include "vexa/ui/ui_timer.h"
#include "vexa/utility/files.h"

namespace vexa::ui {
namespace {

bool Set(const char* value) { return value != nullptr && *value != '\0'; }
bool StartsWith(const char* value, const char* prefix) {
  return Set(value) && std::string(value).rfind(prefix, 0) == 0;
}

}  // namespace

std::string ChooseWindowPlatform(const tagPlatformEnv& env) {
  const bool wayland_asked = StartsWith(env.qt_qpa_platform, "wayland");
  if (Set(env.qt_qpa_platform) && !wayland_asked) return env.qt_qpa_platform;
  const bool session_wayland = Set(env.xdg_session_type)
                                   ? std::string(env.xdg_session_type) == "wayland"
                                   : Set(env.wayland_display) && !Set(env.display);
  if (!wayland_asked && !session_wayland) return "";
  return Set(env.display) ? "xcb" : "offscreen";
}

}  // namespace vexa::ui

namespace vexa::ui::detail {
namespace {

// Sets QT_QPA_PLATFORM before Qt reads it, so that Qt and whoever asks the
// process's environment (the panel answers it to the front-ends) see the
// platform the windows really use.
void ChoosePlatform() {
  tagPlatformEnv env;
  env.qt_qpa_platform = std::getenv("QT_QPA_PLATFORM");
  env.xdg_session_type = std::getenv("XDG_SESSION_TYPE");
  env.wayland_display = std::getenv("WAYLAND_DISPLAY");
  env.display = std::getenv("DISPLAY");
  const std::string chosen = ChooseWindowPlatform(env);
  const std::string before = env.qt_qpa_platform ? env.qt_qpa_platform : "";
  if (chosen.empty() || chosen == before) return;
  VEXA_TRACE("window platform: [%s] in place of [%s] ", chosen.c_str(), before.c_str());
  ::setenv("QT_QPA_PLATFORM", chosen.c_str(), 1);
}

// A desktop that scales by Xft.dpi (or GDK_SCALE) alone gets our windows at
// its scale, as Qt's own scale variables would give them: the windows and
// their placement (the front-ends read the same factor from this process's
// environment) follow one scale. Set before Qt reads it; never over a scale
// variable of Qt's, never below 1, and only for X11 windows (a Wayland
// compositor scales by itself).
void FollowDesktopScale() {
  for (const char* name :
       {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
        "QT_ENABLE_HIGHDPI_SCALING", "QT_DEVICE_PIXEL_RATIO"}) {
    if (Set(std::getenv(name))) return;
  }
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (Set(platform) && !StartsWith(platform, "xcb")) return;
  const double factor = vexa::helper::acquire_system_scale_factor();
  if (!(factor > 1.0)) return;
  char text[32];
  std::snprintf(text, sizeof text, "%g", factor);
  VEXA_TRACE("desktop scale %s from the desktop's settings ", text);
  ::setenv("QT_SCALE_FACTOR", text, 1);
}

class QtBackend : public Backend {
 public:
  bool Init(int argc, char** argv) override {
    if (QCoreApplication::instance()) return HasWakeups() || WatchWakeups();
    // Qt aborts the process when it cannot open its display: ask first.
    if (!probed_) (void)ProbeDisplay(argc, argv);
    probed_ = false;  // a later Init asks again
    if (!display_problem_.empty()) return false;
    // Qt keeps references to argc and argv for the life of the application.
    for (int i = 0; argv && i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
    if (args_.empty()) args_.emplace_back("vexa");
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(args_.size());
    // A window asked to repaint is painted on the next turn of the loop, not
    // after Qt's default 5 ms pause: an input method's windows follow keys.
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME"))
      qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    FollowDesktopScale();
    // The application object lives until the process ends.
    new QGuiApplication(argc_, argv_.data());
    return WatchWakeups();
  }

  std::string ProbeDisplay(int argc, char** argv) override {
    ChoosePlatform();
    display_problem_ = vexa::ui::detail::DisplayProblem(argc, argv);
    probed_ = true;
    return display_problem_;
  }

  bool HasApplication() const override { return QCoreApplication::instance() != nullptr; }

  std::string DisplayProblem() const override { return display_problem_; }

  void Exec() override { QCoreApplication::exec(); }

  void Quit() override {
    Post([] { QCoreApplication::quit(); });
  }

  void Post(std::function<void()> fn) override {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (wake_fd_ < 0) return;  // no application: nothing would run it
      posted_.push_back(std::move(fn));
      fd = wake_fd_;
    }
    const uint64_t one = 1;
    // A full counter (never in practice) still leaves the fd readable.
    (void)!::write(fd, &one, sizeof(one));
  }

  void ArmTimer(uint64_t delay_ms) override {
    if (!QCoreApplication::instance()) return;
    if (!timer_) {
      timer_ = new QTimer(QCoreApplication::instance());  // owned by the application
      timer_->setSingleShot(true);
      timer_->setTimerType(Qt::PreciseTimer);
      QObject::connect(timer_, &QTimer::timeout, [] { vexa::ui::RunDueTimers(); });
    }
    if (delay_ms == UINT64_MAX) {
      timer_->stop();
      return;
    }
    timer_->start(static_cast<int>(std::min<uint64_t>(delay_ms, INT_MAX)));
  }

  void AddLibraryPath(const std::string& path) override {
    QCoreApplication::addLibraryPath(QString::fromStdString(path));
  }

  uint64_t WakeUps() const override { return wake_ups_.load(std::memory_order_relaxed); }

  std::string SupportedImageFormats() override {
    std::string formats;
    for (const QByteArray& f : QImageReader::supportedImageFormats()) {
      if (!formats.empty()) formats += ',';
      formats += f.toLower().toStdString();
    }
    return formats;
  }

  // QtGui's own image handlers.
  std::string BuiltInImageFormats() override { return "png,bmp,pbm,pgm,ppm,xbm,xpm"; }

 private:
  // Loop thread: the eventfd and its notifier, created with the application.
  bool WatchWakeups() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return false;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read,
                                         QCoreApplication::instance());  // owned by the application
    QObject::connect(notifier, &QSocketNotifier::activated, [this] { RunPosted(); });
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
      QObject::connect(dispatcher, &QAbstractEventDispatcher::awake,
                       [this] { wake_ups_.fetch_add(1, std::memory_order_relaxed); });
    }
    std::lock_guard lock(mutex_);
    wake_fd_ = fd;
    return true;
  }

  bool HasWakeups() {
    std::lock_guard lock(mutex_);
    return wake_fd_ >= 0;
  }

  void RunPosted() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof(count));
      batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
  }

  std::mutex mutex_;
  int wake_fd_ = -1;                           // guarded by mutex_ when set; lives with the process
  std::vector<std::function<void()>> posted_;  // guarded by mutex_
  int argc_ = 0;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  QTimer* timer_ = nullptr;
  std::atomic<uint64_t> wake_ups_{0};
  std::string display_problem_;  // UI thread: the answer of the last check
  bool probed_ = false;          // UI thread: a check that the next Init takes
};

}  // namespace

Backend& GetBackend() {
  static QtBackend backend;
  return backend;
}

}  // namespace vexa::ui::detail
