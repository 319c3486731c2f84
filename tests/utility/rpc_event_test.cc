/*
 * Tests CRPCEventHandler as a queue between a producer and a waiting receiver:
 * event_handler_server stores a copy of a payload, aquire_events waits for entries and hands them
 * out, and event_handler_client replays entries on a CEvent. The receiver owns the buffers it
 * gets, so tests pass them through Texts, which frees them. The threaded tests use elapsed time to
 * tell a wait ended by an event or a wake-up from one that ran into its time-out.
 */
#include "vexa/utility/rpc_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace is {
namespace {

using Entries = std::vector<CRPCEventHandler::tagEventEntry>;

// Frees the buffers, so the entries must come from aquire_events and their data is gone
// afterwards. Going by size keeps embedded NUL bytes.
std::vector<std::string> Texts(Entries& entries) {
  std::vector<std::string> texts;
  for (auto& entry : entries) {
    texts.push_back(std::to_string(entry.event) + ":" + std::string(entry.data, entry.size));
    std::free(entry.data);
  }
  entries.clear();
  return texts;
}

void Queue(CRPCEventHandler& queue, int event, const std::string& text) {
  CRPCEventHandler::event_handler_server(event, &queue, text.data(), text.size());
}

TEST(RPCEventHandler, HandsOutCopiesInQueueOrder) {
  CRPCEventHandler queue;
  std::string payload = "first";
  Queue(queue, 1025, payload);
  payload[0] = 'X';  // the queue holds its own copy
  Queue(queue, 1026, std::string("a\0b", 3));
  // A null payload counts as empty whatever the size says: the 10 is disregarded and the entry
  // shows as "1027:".
  CRPCEventHandler::event_handler_server(1027, &queue, nullptr, 10);
  CRPCEventHandler::event_handler_server(1028, nullptr, "lost", 4);  // no queue: ignored

  Entries entries;
  ASSERT_EQ(queue.aquire_events(entries, 5), 3);
  ASSERT_EQ(entries.size(), 3u);
  // Has to come before Texts, which frees this buffer.
  EXPECT_EQ(entries[2].data[0], '\0');  // an empty payload is still a buffer
  EXPECT_EQ(Texts(entries),
            (std::vector<std::string>{"1025:first", std::string("1026:a\0b", 8), "1027:"}));
  EXPECT_EQ(queue.aquire_events(entries, 0), 0);  // emptied
}

TEST(RPCEventHandler, WaitEndsWithAnEventOrTheTimeOut) {
  CRPCEventHandler queue;
  Entries entries;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.aquire_events(entries, 1), 0);
  // The time-out is in seconds; 950 ms instead of 1000 leaves slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  EXPECT_TRUE(entries.empty());

  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Queue(queue, 7, "late");
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.aquire_events(entries, 60), 1);
  // Half the 60 second time-out, so passing means the event ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  producer.join();
  EXPECT_EQ(Texts(entries), (std::vector<std::string>{"7:late"}));
}

TEST(RPCEventHandler, FullQueueDropsOldestAndCountsDrops) {
  CRPCEventHandler queue(3);
  // Five events into room for three: 0 and 1 are pushed out, 2 to 4 stay.
  for (int i = 0; i < 5; ++i) Queue(queue, i, "e" + std::to_string(i));
  EXPECT_EQ(queue.dropped(), 2u);
  Entries entries;
  ASSERT_EQ(queue.aquire_events(entries, 0), 3);
  EXPECT_EQ(Texts(entries), (std::vector<std::string>{"2:e2", "3:e3", "4:e4"}));
  // Events left in the queue are freed with it (checked by the sanitizer run).
  CRPCEventHandler left(2);
  Queue(left, 1, "never taken");
}

TEST(RPCEventHandler, WakeUpReleasesWaitersForShutdown) {
  CRPCEventHandler queue;
  int result = 0;
  std::thread waiter([&] {
    Entries entries;
    result = queue.aquire_events(entries, 600);
  });
  // Gives the waiter time to block, so that wake_up meets a thread already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  queue.wake_up();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // A plain int written by the waiter thread, so it may be read only after the join.
  EXPECT_EQ(result, -1);
  Entries entries;
  EXPECT_EQ(queue.aquire_events(entries, 600), -1);  // later waits do not block
  Queue(queue, 3, "drain");
  EXPECT_EQ(queue.aquire_events(entries, 600), 1);  // what is queued still comes out
  Texts(entries);
}

// A waiter whose receiver has gone leaves the events to a live waiter, one
// waiting already or one that comes later.
TEST(RPCEventHandler, WaiterWithoutReceiverLeavesTheEvents) {
  CRPCEventHandler queue;
  std::atomic<bool> stale_alive{true};
  int stale_result = 0;
  Entries stale_entries;
  std::thread stale([&] {
    stale_result = queue.aquire_events(stale_entries, 600, [&] { return stale_alive.load(); });
  });
  // The flag must fall before the event is queued; otherwise the waiter could wake, find its
  // receiver alive and take "first".
  stale_alive = false;
  Queue(queue, 1, "first");
  stale.join();  // woken by the event, it hands out nothing
  EXPECT_EQ(stale_result, -1);
  EXPECT_TRUE(stale_entries.empty());
  Entries entries;
  ASSERT_EQ(queue.aquire_events(entries, 600, [] { return true; }), 1);
  EXPECT_EQ(Texts(entries), std::vector<std::string>{"1:first"});
}

TEST(RPCEventHandler, ClientReplaysEntriesOnAnEventSource) {
  CEvent target;
  std::vector<std::string> seen;
  target.install(
      0,
      [](int event, void* context, const char* data, unsigned long size) {
        static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(event) + ":" +
                                                                   std::string(data, size));
      },
      &seen);
  char first[] = "one";
  char second[] = "two";
  // The data lies in local arrays, so these entries must not go through Texts. The second size of
  // 2 cuts "two" to "tw".
  Entries entries{{1, first, 3}, {2, second, 2}};
  EXPECT_EQ(CRPCEventHandler::event_handler_client(&target, entries), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:one", "2:tw"}));
  EXPECT_EQ(entries.size(), 2u);  // owns no data, leaves the entries alone
  EXPECT_EQ(CRPCEventHandler::event_handler_client(nullptr, entries), -1);
}

}  // namespace
}  // namespace is
