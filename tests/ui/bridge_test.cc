// The UI-thread bridge on a plain thread loop (no toolkit), so that the
// ordering and quit rules are checked alone, and under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "vexa/ui/ui_bridge.h"

namespace {

using namespace std::chrono_literals;
using vexa::ui::UiBridge;

// A UI thread that drains the bridge whenever it is woken.
class FakeLoop {
 public:
  explicit FakeLoop(UiBridge& bridge) : bridge_(bridge) {
    bridge_.SetWaker([this] {
      std::lock_guard lock(mutex_);
      woken_ = true;
      cv_.notify_one();
    });
  }
  ~FakeLoop() { Stop(); }
  void Start() {
    thread_ = std::thread([this] {
      bridge_.BindCurrentThread();
      bridge_.Begin();
      bridge_.Drain();
      std::unique_lock lock(mutex_);
      while (!stop_) {
        cv_.wait(lock, [this] { return woken_ || stop_; });
        woken_ = false;
        lock.unlock();
        bridge_.Drain();
        lock.lock();
      }
    });
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  UiBridge& bridge_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
  std::thread thread_;
};

void WaitForQueued(UiBridge& bridge, size_t n) {
  // Safety net: a busy machine may start the callers late.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (bridge.QueuedCount() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(bridge.QueuedCount(), n);
}

TEST(UiBridge, CallOnTheUiThreadRunsInline) {
  UiBridge bridge;
  bridge.BindCurrentThread();  // not begun: an inline call needs no loop
  const auto self = std::this_thread::get_id();
  EXPECT_EQ(bridge.Call<int>([&] { return std::this_thread::get_id() == self ? 7 : -7; }, 0), 7);
  bridge.End();
  EXPECT_EQ(bridge.Call<int>([] { return 8; }, 0), 8) << "inline even after quit";
}

TEST(UiBridge, CallsBeforeTheLoopRunQueueAndRunInArrivalOrder) {
  UiBridge bridge;
  std::vector<int> order;  // touched on the UI thread only
  std::vector<std::thread> callers;
  std::vector<int> results(4, 0);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      results[i] = bridge.Call<int>(
          [&order, i] {
            order.push_back(i);
            return i + 100;
          },
          -1);
    });
    WaitForQueued(bridge, i + 1);
  }
  FakeLoop loop(bridge);
  loop.Start();
  for (auto& t : callers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(results, (std::vector<int>{100, 101, 102, 103}));
}

TEST(UiBridge, ConcurrentCallersAreSerialisedOnTheUiThreadInTheirOwnOrder) {
  UiBridge bridge;
  FakeLoop loop(bridge);
  loop.Start();
  constexpr int kThreads = 8, kCalls = 200;
  int counter = 0;  // plain int: only the UI thread touches it
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        bool ran = bridge.Run([&, t, i] {
          ++counter;
          seen[t].push_back(i);
        });
        ASSERT_TRUE(ran);
      }
    });
  }
  for (auto& t : callers) t.join();
  loop.Stop();
  EXPECT_EQ(counter, kThreads * kCalls);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kCalls));
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
  }
}

TEST(UiBridge, QuitReleasesWaitingCallersWithDefaultsAndLaterCallsReturnAtOnce) {
  UiBridge bridge(30s);
  std::atomic<int> ran{0};
  std::vector<int> results(3, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { results[i] = bridge.Call<int>([&] { return ++ran; }, -1); });
  }
  WaitForQueued(bridge, 3);
  const auto start = std::chrono::steady_clock::now();
  bridge.End();
  for (auto& t : callers) t.join();
  // Well below the 30 s the callers would wait if End did not release them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "callers were not released";
  EXPECT_EQ(results, (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(bridge.Call<int>([&] { return ++ran; }, -2), -2);
  FakeLoop loop(bridge);  // a later loop does not resurrect dropped calls
  loop.Start();
  loop.Stop();
  EXPECT_EQ(ran.load(), 0);
}

TEST(UiBridge, WaitIsBoundedAndATimedOutCallNeverRunsLater) {
  UiBridge bridge(50ms);
  std::atomic<bool> ran{false};
  int result = 0;
  std::thread caller([&] {
    result = bridge.Call<int>(
        [&] {
          ran = true;
          return 1;
        },
        -1);
  });
  caller.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(bridge.QueuedCount(), 0u);
  FakeLoop loop(bridge);
  loop.Start();
  loop.Stop();
  EXPECT_FALSE(ran.load());
}

TEST(UiBridge, ResultOfACallThatOutlivedItsCallerIsDiscardedSafely) {
  UiBridge bridge(20ms);
  FakeLoop loop(bridge);
  loop.Start();
  std::atomic<bool> started{false}, finished{false};
  std::string result = bridge.Call<std::string>(
      [&] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
        return std::string("late");
      },
      "default");
  EXPECT_EQ(result, "default");
  loop.Stop();  // joins after the slow call finished writing its result
  // On a busy machine the loop may not have picked the call up within the
  // timeout; it is then dropped unrun. A call that started has finished.
  EXPECT_EQ(finished.load(), started.load());
}

// A posted call does not wait: it runs in order with the calls that do, the
// queue of posted calls is bounded, and nothing is taken after the quit.
TEST(UiBridge, PostedCallsRunInOrderWithoutWaitingAndAreBounded) {
  UiBridge bridge;
  std::vector<int> order;  // touched on the UI thread only
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bridge.Post([&order, i] { order.push_back(i); }));
  std::thread caller([&] { EXPECT_TRUE(bridge.Run([&order] { order.push_back(3); })); });
  WaitForQueued(bridge, 4);
  EXPECT_TRUE(bridge.Post([&order] { order.push_back(4); }));
  FakeLoop loop(bridge);
  loop.Start();
  caller.join();
  EXPECT_TRUE(bridge.Run([] {}));  // behind the last post
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  loop.Stop();

  UiBridge stalled;  // no loop takes anything
  size_t taken = 0;
  while (taken <= UiBridge::kMaxPosted && stalled.Post([] {})) ++taken;
  EXPECT_EQ(taken, UiBridge::kMaxPosted);
  stalled.End();
  EXPECT_FALSE(stalled.Post([] {})) << "after the quit";
}

TEST(UiBridge, PostsUnderAHoldWakeTheLoopOnceWhenTheOutermostHoldEnds) {
  UiBridge bridge;
  std::atomic<int> wakes{0};
  bridge.SetWaker([&wakes] { ++wakes; });
  bridge.Begin();
  ASSERT_TRUE(bridge.Post([] {}));
  EXPECT_EQ(wakes, 1);
  {
    UiBridge::PostHold outer;
    ASSERT_TRUE(bridge.Post([] {}));
    {
      UiBridge::PostHold inner;
      ASSERT_TRUE(bridge.Post([] {}));
    }
    EXPECT_EQ(wakes, 1) << "the inner hold's end wakes nothing";
  }
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(bridge.QueuedCount(), 3u);
  bridge.End();

  // A call that waits is never held: it wakes the loop at once and finds
  // the held posts ahead of it.
  UiBridge running;
  FakeLoop loop(running);
  loop.Start();
  std::vector<int> order;
  {
    UiBridge::PostHold hold;
    ASSERT_TRUE(running.Post([&order] { order.push_back(1); }));
    EXPECT_TRUE(running.Run([&order] { order.push_back(2); }));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  loop.Stop();
}

TEST(UiBridge, DeferredWorkRunsAfterItsCallAndBeforeItsCallerGoesOn) {
  EXPECT_FALSE(UiBridge::DeferToCallEnd([] {})) << "outside a queued call";
  UiBridge bridge;
  FakeLoop loop(bridge);
  loop.Start();
  std::vector<std::string> order;  // the UI thread writes it while the caller waits
  EXPECT_TRUE(bridge.Run([&order] {
    for (const char* name : {"a", "b"}) {
      EXPECT_TRUE(UiBridge::DeferToCallEnd([&order, name] {
        order.push_back(name);
        // Deferred work that defers again runs at once.
        EXPECT_FALSE(UiBridge::DeferToCallEnd([] {}));
      }));
    }
    order.push_back("call");
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"call", "a", "b"}));
  // A call made on the UI thread runs inline, inside the call that made it:
  // what it defers waits for the outer call's end.
  order.clear();
  EXPECT_TRUE(bridge.Run([&bridge, &order] {
    (void)bridge.Run([&order] {
      EXPECT_TRUE(UiBridge::DeferToCallEnd([&order] { order.push_back("inner deferred"); }));
    });
    order.push_back("outer");
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner deferred"}));
  loop.Stop();
}

}  // namespace
