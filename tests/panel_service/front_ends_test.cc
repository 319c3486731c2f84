// The panel service's count of its front-ends and its end once they left.
#include "service/front_ends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vexa::panel::service {
namespace {

using namespace std::chrono_literals;

// Long enough for the steps of a case, which run back to back, to fall within one grace, and short
// enough to wait out several times.
constexpr auto kGrace = 100ms;

struct tagStep {
  char op;  // '+' seen, '-' gone
  std::string name;
};

// One row of the table: `steps` run in order, `ends` is the expected outcome and `what` names the
// row in a failure message.
struct tagCase {
  const char* what;
  std::vector<tagStep> steps;
  bool replaced;  // the program on disk was replaced
  bool ends;
};

class FrontEndsTest : public ::testing::TestWithParam<tagCase> {};

TEST_P(FrontEndsTest, EndsOnlyOnceItsFrontEndsLeft) {
  const tagCase& c = GetParam();
  // Atomic, as the callback may run on another thread while the test polls the count.
  std::atomic<int> ends{0};
  const bool replaced = c.replaced;
  FrontEnds front_ends(
      kGrace, [&] { ++ends; }, [replaced] { return replaced; });
  // "hotkey" is no front-end.
  auto judge = [](const std::string& name) { return name != "hotkey"; };
  // Taken before the first step, so the time measured below is never shorter than the time since
  // the last front-end left.
  const auto start = std::chrono::steady_clock::now();
  for (const tagStep& step : c.steps) {
    if (step.op == '+') {
      front_ends.seen(step.name, judge);
    } else {
      front_ends.gone(step.name);
    }
  }
  // 50 graces are 5 seconds, a safety net: the loop stops at the first end.
  const auto deadline = start + 50 * kGrace;
  while (c.ends && ends == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // An end that should not come gets five graces, 500 ms, to show itself.
  if (!c.ends) std::this_thread::sleep_for(5 * kGrace);
  EXPECT_EQ(ends, c.ends ? 1 : 0) << c.what;
  // With the program replaced the end may come without the grace, so only the other rows check the
  // minimum time.
  if (c.ends && !c.replaced) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, kGrace) << c.what;
  }
}

// The rows "one of two left" and "replaced on disk: one of two left" have the same steps but
// opposite outcomes: a front-end that remains prevents the end only while the program on disk is
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrontEndsTest,
    ::testing::Values(
        tagCase{"the only front-end left", {{'+', ":1.1"}, {'-', ":1.1"}}, false, true},
        tagCase{"one came back within the grace",
                {{'+', ":1.1"}, {'-', ":1.1"}, {'+', ":1.2"}},
                false,
                false},
        tagCase{"one of two left", {{'+', ":1.1"}, {'+', ":1.2"}, {'-', ":1.1"}}, false, false},
        tagCase{"the hotkey service left", {{'+', "hotkey"}, {'-', "hotkey"}}, false, false},
        tagCase{"a front-end and the hotkey service: the front-end left",
                {{'+', "hotkey"}, {'+', ":1.1"}, {'-', ":1.1"}},
                false,
                true},
        tagCase{"nobody ever came", {}, false, false},
        tagCase{"a name that never called left", {{'-', ":1.9"}}, false, false},
        tagCase{"replaced on disk: one of two left",
                {{'+', ":1.1"}, {'+', ":1.2"}, {'-', ":1.1"}},
                true,
                true},
        tagCase{"replaced on disk: one came and stays", {{'+', ":1.1"}}, true, false}));

// Nothing ends after stop, whatever was armed.
TEST(FrontEndsStopTest, NoEndAfterStop) {
  std::atomic<int> ends{0};
  FrontEnds front_ends(
      kGrace, [&] { ++ends; }, [] { return false; });
  front_ends.seen(":1.1");
  front_ends.gone(":1.1");
  // Must come within the 100 ms grace that `gone` started, or the end would already be counted.
  front_ends.stop();
  std::this_thread::sleep_for(3 * kGrace);
  EXPECT_EQ(ends, 0);
}

}  // namespace
}  // namespace vexa::panel::service
