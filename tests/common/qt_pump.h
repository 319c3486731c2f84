// Runs Qt's events until a condition holds, for tests that wait on a window.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <functional>
#include <thread>

namespace vexa::test {

// Waits for pred; the limit is only a safety net for a hung test, generous
// enough for a busy machine.
inline bool PumpUntil(const std::function<bool()>& pred,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace vexa::test
