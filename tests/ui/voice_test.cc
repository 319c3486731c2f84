// The recorder without a sound server: it reports the missing device, never
// hangs, and reads nothing.
#include <gtest/gtest.h>

#include "vexa/ui/ui_voice.h"

namespace {

TEST(VoiceRecordTest, WithoutAServerStartFailsWithNoDevice) {
  VoiceRecord recorder;
  EXPECT_FALSE(recorder.StartRecord());
  EXPECT_EQ(recorder.GetLastError().rfind("no device", 0), 0u) << recorder.GetLastError();
  EXPECT_FALSE(recorder.IsRecording());
  char buffer[64];
  EXPECT_EQ(recorder.ReadData(buffer, sizeof(buffer), 0), 0);
  EXPECT_EQ(recorder.ReadData(nullptr, 10, 0), -1);
  EXPECT_EQ(recorder.ReadData(buffer, 0, 0), -1);
  recorder.StopRecord();  // harmless when not recording
  EXPECT_FALSE(recorder.StartRecord()) << "a second try fails the same way";
}

}  // namespace
