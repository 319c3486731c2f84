// The recorder without a sound server: it reports the missing device, never
// hangs, and reads nothing.
#include <gtest/gtest.h>

#include "vexa/ui/fake_microphone.h"
#include "vexa/ui/ui_app.h"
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

namespace {

// With a source factory installed, recorders read the scripted audio; once
// it is removed, new recorders use the microphone again.
TEST(VoiceRecordTest, ReadsFromAnInstalledSourceUntilItIsRemoved) {
  vexa::ui::FakeMicrophone mic;
  mic.Install();
  mic.Queue({1, 2, 3});
  mic.Queue({4, 5, 6, 7, 8});
  {
    VoiceRecord recorder;
    ASSERT_TRUE(recorder.StartRecord());
    unsigned char buffer[4] = {};
    ASSERT_EQ(recorder.ReadData(buffer, sizeof(buffer), 0), 3);
    EXPECT_EQ(buffer[2], 3);
    EXPECT_EQ(recorder.ReadData(buffer, sizeof(buffer), 0), 4) << "cut to the buffer";
    EXPECT_EQ(buffer[3], 7);
    EXPECT_EQ(recorder.ReadData(buffer, sizeof(buffer), 0), 0) << "nothing queued";
    recorder.StopRecord();
  }
  EXPECT_EQ(mic.Starts(), 1);
  EXPECT_GE(mic.Stops(), 1);
  mic.SetStartResult(false);
  EXPECT_FALSE(VoiceRecord().StartRecord());
  mic.Uninstall();
  VoiceRecord microphone;
  EXPECT_FALSE(microphone.StartRecord());
  EXPECT_EQ(mic.Starts(), 2) << "the microphone, not the fake, was asked";
}

}  // namespace

namespace {

// The key tone without a sound server: nothing plays, nothing fails, and the
// process still ends (its worker is joined at exit).
TEST(ToneWithoutServerTest, PlaysNothing) {
  for (int type = 0; type < 3; ++type) CUIApp::Tone(50, type, 30);
  CUIApp::Vibrate(50, 30);
}

}  // namespace
