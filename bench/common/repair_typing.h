// What the repair rows of the engine benchmarks type: "ni", then the fault,
// then "hao" and the first candidate, typed again ("nihao") until 你好
// commits, at most 20 times.
#pragma once

#include <chrono>
#include <functional>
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

}  // namespace vexa::bench_repair
