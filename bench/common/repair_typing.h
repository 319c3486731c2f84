// What the repair rows of the engine benchmarks type: "ni", then the fault,
// then "hao" and the first candidate, typed again ("nihao") until 你好
// commits, at most 20 times. The stall row: "nih", the service stopped for a
// while as "a" waits, then "o" and the first candidate.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vexa/engine/iengine.h"

namespace vexa::bench_repair {

// The microseconds from the fault to the commit of 你好; `wrong` counts the
// commits that were something else.
inline double type_through_fault(is::engine::IEngine* engine, const std::function<void()>& fault,
                                 int& wrong) {
  std::vector<int> out;
  is::engine::tagResult result;
  auto type = [&](const char* keys) {
    for (const char* k = keys; *k != '\0'; ++k) {
      out.clear();
      (void)engine->push_chars({*k}, out);
      (void)engine->acquire_result(result);
    }
  };
  (void)engine->clear();
  type("ni");
  const auto begin = std::chrono::steady_clock::now();
  fault();
  const char* rest = "hao";
  for (int attempt = 0; attempt < 20; ++attempt) {
    type(rest);
    (void)engine->select_candidate(is::engine::t_candidate_type::result, 0);
    (void)engine->acquire_result(result);
    if (result.commit == "你好") break;
    if (!result.commit.empty()) ++wrong;
    (void)engine->clear();
    rest = "nihao";
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
      .count();
}

// Stops `pid` (SIGSTOP) and returns once each of its threads is stopped:
// kill() returns before the signal reached them all, and a thread still
// running could answer a call meanwhile. Gives up after about 5 s.
inline void stop_process(pid_t pid) {
  if (pid <= 0) return;  // never kill(-1) or kill(0)
  kill(pid, SIGSTOP);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int tries = 0; tries < 5000; ++tries) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'T' &&
          stat[paren + 2] != 't')
        all = false;
    }
    if (all || ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What a stall row counts over its rounds.
struct StallCount {
  int rounds = 0;
  int raw = 0;    // keys the client answered as failed: a front-end types them raw
  int both = 0;   // of those, keys that were applied too (the commit holds them): must be 0
  int wrong = 0;  // rounds whose commit was neither 你好 nor empty
  double longest_wait_us = 0;  // the longest single key (push_chars + acquire_result)
};

// The stall row's round: "nih", then `stop()` (the service stopped) and a
// thread that calls `resume()` after `stall`; meanwhile "a" waits, then
// "o" and the first candidate. A key whose call fails is one a front-end
// types raw; when the commit is still 你好, that key was applied as well.
inline void type_through_stall(is::engine::IEngine* engine, const std::function<void()>& stop,
                               const std::function<void()>& resume, std::chrono::milliseconds stall,
                               StallCount& count) {
  std::vector<int> out;
  is::engine::tagResult result;
  int raw = 0;
  auto key = [&](char k) {
    const auto begin = std::chrono::steady_clock::now();
    out.clear();
    int code = engine->push_chars({k}, out);
    code |= engine->acquire_result(result);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
    count.longest_wait_us = std::max(count.longest_wait_us, us);
    if (code != 0) ++raw;
  };
  (void)engine->clear();
  for (char k : std::string("nih")) key(k);
  stop();
  std::thread waker([&] {
    std::this_thread::sleep_for(stall);
    resume();
  });
  key('a');
  key('o');
  (void)engine->select_candidate(is::engine::t_candidate_type::result, 0);
  (void)engine->acquire_result(result);
  waker.join();
  ++count.rounds;
  count.raw += raw;
  if (result.commit == "你好")
    count.both += raw;
  else if (!result.commit.empty())
    ++count.wrong;
  (void)engine->clear();
}

}  // namespace vexa::bench_repair
