// The Qt D-Bus engine service's signal wiring: SIGTERM, and a failed wait for
// the signals, each end the event loop through a queued quit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <QCoreApplication>
#include <QTimer>
#include <cerrno>

#include "quit_on_signal.h"

namespace {

using vexa::remote::ShutdownSignals;

int FailingPoll(pollfd*, nfds_t, int) {
  errno = EBADF;
  return -1;
}

struct Case {
  const char* name;
  ShutdownSignals::poll_t wait;
  int signal;  // sent to the process once the loop runs; 0: none
};

TEST(QuitOnShutdownSignalsTest, TheLoopEnds) {
  int argc = 1;
  char name[] = "quit_on_signal_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  for (const Case& c : {Case{"sigterm", &::poll, SIGTERM}, Case{"sigint", &::poll, SIGINT},
                        Case{"failed wait", &FailingPoll, 0}}) {
    SCOPED_TRACE(c.name);
    ShutdownSignals::block();
    ShutdownSignals shutdown(c.wait);
    ASSERT_TRUE(vexa::engine::qdbus_service::quit_on_shutdown_signals(shutdown, &app));
    if (c.signal != 0) QTimer::singleShot(0, [&c] { kill(getpid(), c.signal); });
    // The safety net only: the quit is what ends the loop.
    bool expired = false;
    QTimer net;
    net.setSingleShot(true);
    QObject::connect(&net, &QTimer::timeout, [&expired] {
      expired = true;
      QCoreApplication::exit(1);
    });
    net.start(60000);
    EXPECT_EQ(app.exec(), 0);
    EXPECT_FALSE(expired);
    shutdown.stop();
  }
}

}  // namespace
