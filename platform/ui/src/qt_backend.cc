// Qt 5 implementation of the back-end: QGuiApplication's loop, queued
// invocations for posting, one precise single-shot QTimer for the timers.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "backend.h"
#include "vexa/ui/ui_timer.h"

namespace vexa::ui::detail {
namespace {

class QtBackend : public Backend {
 public:
  bool Init(int argc, char** argv) override {
    if (QCoreApplication::instance()) return true;
    // Qt keeps references to argc and argv for the life of the application.
    for (int i = 0; argv && i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
    if (args_.empty()) args_.emplace_back("vexa");
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(args_.size());
    // The application object lives until the process ends.
    new QGuiApplication(argc_, argv_.data());
    return true;
  }

  bool HasApplication() const override { return QCoreApplication::instance() != nullptr; }

  void Exec() override { QCoreApplication::exec(); }

  void Quit() override {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
    }
  }

  void Post(std::function<void()> fn) override {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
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

  std::string SupportedImageFormats() override {
    std::string formats;
    for (const QByteArray& f : QImageReader::supportedImageFormats()) {
      if (!formats.empty()) formats += ',';
      formats += f.toLower().toStdString();
    }
    return formats;
  }

 private:
  int argc_ = 0;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  QTimer* timer_ = nullptr;
};

}  // namespace

Backend& GetBackend() {
  static QtBackend backend;
  return backend;
}

}  // namespace vexa::ui::detail
