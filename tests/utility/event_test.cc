#include "vexa/utility/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Recorder {
  std::vector<std::string> seen;
};

void RecordA(int event, void* context, const char* data, unsigned long size) {
  static_cast<Recorder*>(context)->seen.push_back("a" + std::to_string(event) + std::string(data, size));
}
void RecordB(int event, void* context, const char* data, unsigned long size) {
  static_cast<Recorder*>(context)->seen.push_back("b" + std::to_string(event) + std::string(data, size));
}

TEST(CEvent, CallsHandlersInAscendingIdOrder) {
  is::CEvent event;
  Recorder recorder;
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

}  // namespace
