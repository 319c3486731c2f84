/*
 * Exercises is::CEvent, which keeps handlers under integer ids and passes each call's event number
 * and bytes to them along with their context pointer. The recording handlers append one string per
 * call to a Recorder, so a single vector comparison checks which handlers ran, in what order and
 * with what data. The other tests change the handlers while a call is running, once from a second
 * thread and once from inside the handler itself.
 */
#include "vexa/utility/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Recorder {
  std::vector<std::string> seen;
};

void RecordA(int event, void* context, const char* data, unsigned long size) {
  // Event 7 with the two bytes "xy" is recorded as "a7xy". The string is built from data and size,
  // so no terminator is needed.
  static_cast<Recorder*>(context)->seen.push_back("a" + std::to_string(event) +
                                                  std::string(data, size));
}
void RecordB(int event, void* context, const char* data, unsigned long size) {
  static_cast<Recorder*>(context)->seen.push_back("b" + std::to_string(event) +
                                                  std::string(data, size));
}

TEST(CEvent, CallsHandlersInAscendingIdOrder) {
  is::CEvent event;
  Recorder recorder;
  // Id 5 is installed before id 0, so calling in order of installation would record b first and
  // fail.
  ASSERT_EQ(event.install(5, RecordB, &recorder), 0);
  ASSERT_EQ(event.install(0, RecordA, &recorder), 0);
  event.call(7, "xy", 2);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"a7xy", "b7xy"}));
}

TEST(CEvent, InstallReplacesAndRemoveDrops) {
  is::CEvent event;
  Recorder recorder;
  event.install(0, RecordA, &recorder);
  event.install(0, RecordB, &recorder);
  event.call(1, "", 0);
  EXPECT_EQ(event.remove(0), 0);
  EXPECT_EQ(event.remove(0), -1);
  event.call(2, "", 0);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"b1"}));
  EXPECT_EQ(event.install(1, nullptr, nullptr), -1);
}

struct Counter {
  std::atomic<int> calls{0};
};

void Count(int, void* context, const char*, unsigned long) {
  static_cast<Counter*>(context)->calls.fetch_add(1);
  // The sleep follows the count and keeps a call in progress for most of the loop, which makes it
  // likely that remove() arrives during one.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A handler removed while another thread keeps calling: the remove does not
// block on the calls, at most the call already running finishes, and no later
// call reaches the handler.
TEST(CEvent, RemoveWhileAnotherThreadCalls) {
  is::CEvent event;
  Counter counter;
  ASSERT_EQ(event.install(0, Count, &counter), 0);
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop.load()) event.call(1, "x", 1);
  });
  while (counter.calls.load() < 20) std::this_thread::yield();
  EXPECT_EQ(event.remove(0), 0);
  // A call that started before the removal may not have counted yet, so the total may still grow
  // by one after this read.
  const int at_remove = counter.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(counter.calls.load() - at_remove, 1);
  // The loop ends only through this flag, and the thread uses locals by reference, so it must be
  // joined before they are destroyed.
  stop.store(true);
  caller.join();
}

struct SelfRemoving {
  is::CEvent* event;
  Recorder recorder;
};

void RemoveSelfAndInstallOther(int event, void* context, const char* data, unsigned long size) {
  auto* self = static_cast<SelfRemoving*>(context);
  self->recorder.seen.push_back("self" + std::to_string(event));
  // This runs inside call(), so call() must not hold a non-recursive lock that remove() and
  // install() also take, or the test would hang here.
  self->event->remove(0);
  self->event->install(1, RecordA, &self->recorder);
  (void)data;
  (void)size;
}

TEST(CEvent, HandlerMayChangeHandlersDuringACall) {
  is::CEvent event;
  SelfRemoving self{&event, {}};
  event.install(0, RemoveSelfAndInstallOther, &self);
  event.call(1, "", 0);  // the new handler is not called in this call
  event.call(2, "", 0);
  EXPECT_EQ(self.recorder.seen, (std::vector<std::string>{"self1", "a2"}));
}

}  // namespace
