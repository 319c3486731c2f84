// Voice input: the record thread pushes the scripted microphone's chunks in
// order with the last one marked, the engine's JSON messages become queued
// results or end the recording, and the soft keyboard's timer commits final
// results and only shows partial ones.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "handvoice_fixture.h"
#include "voice_process.h"

namespace {

using vexa::ime_ui::test::Chunk;
using vexa::ime_ui::test::HandVoiceFixture;
using vexa::ime_ui::test::ThreadCallback;

// Hands the message over as the engine does: exactly its bytes, no NUL.
void Deliver(const std::string& json) {
  // The payload is freed when this function returns, yet tests read the queued result afterwards,
  // so the result must hold its own text. An empty string gives a size of 0.
  std::vector<char> payload(json.begin(), json.end());
  voice_callback(0, nullptr, payload.data(), payload.size());
}

// Waits for a state the record thread sets by itself (no time involved).
void WaitState(VoiceProcess* voice, int state) {
  while (voice->GetState(1) != state) std::this_thread::yield();
}

// Drives the voice pump directly, with a scripted microphone and a recording callback but no
// keyboard window. Recording happens on the pump's own thread, so tests wait for chunks or states
// before checking them.
class VoicePump : public ::testing::Test {
 protected:
  // The microphone is installed before the pump is initialised, so the fake is in place before a
  // recording can start. TearDown goes the other way: Destroy joins the record thread before the
  // microphone is removed.
  void SetUp() override {
    mic_.Install();
    ASSERT_TRUE(voice_->Init(1, &callback_));
  }
  void TearDown() override {
    voice_->Destroy();
    mic_.Uninstall();
  }
  vexa::ui::FakeMicrophone mic_;
  ThreadCallback callback_;
  // One instance serves the whole process, so state would leak from test to test without the
  // Destroy in TearDown.
  VoiceProcess* voice_ = VoiceProcess::GetInstance();
};

TEST_F(VoicePump, InitStartAndStopRefuseWhatTheyShould) {
  EXPECT_TRUE(voice_->Init(0, nullptr)) << "already initialised: unchanged";
  // Arguments are ignored once the pump is initialised. The null callback does not replace the
  // first one, as the chunks awaited below still reach callback_.
  EXPECT_TRUE(voice_->Init(3, nullptr));
  EXPECT_FALSE(voice_->Start(2)) << "one microphone";
  EXPECT_FALSE(voice_->Stop(2));
  mic_.SetEndless(true);
  ASSERT_TRUE(voice_->Start(1));
  // Waiting for a chunk makes sure the record thread is running when the second Start is tried.
  callback_.WaitChunks(1);
  EXPECT_FALSE(voice_->Start(1)) << "the thread is still held";
  // After the refused Start the state reads kRequested, not the kRecording that an undisturbed
  // recording shows in the next test. Stop still ends it with kStopped.
  EXPECT_EQ(voice_->GetState(1), VoiceProcess::kRequested);
  EXPECT_TRUE(voice_->Stop(1));
  EXPECT_EQ(voice_->GetState(1), VoiceProcess::kStopped);
  voice_->Destroy();
  EXPECT_FALSE(voice_->Start(1));
  EXPECT_FALSE(voice_->Stop(1));
  EXPECT_EQ(voice_->GetState(1), 0);
  EXPECT_EQ(voice_->GetError(1), 0);
  EXPECT_EQ(voice_->GetVolume(1), 0);
  // Zero microphones are refused only now that the pump is destroyed; the same call returned true
  // at the top of the test.
  EXPECT_FALSE(VoiceProcess::GetInstance()->Init(0, nullptr));
}

TEST_F(VoicePump, ChunksGoOutInOrderAndOnlyTheFinalOneIsMarkedLast) {
  mic_.SetEndless(true, 100);
  ASSERT_TRUE(voice_->Start(1));
  callback_.WaitChunks(3);
  EXPECT_EQ(voice_->GetState(1), VoiceProcess::kRecording);
  ASSERT_TRUE(voice_->Stop(1));
  // Taken after Stop, so the test relies on Stop returning only once the final chunk has been
  // pushed.
  const std::vector<Chunk> chunks = callback_.Chunks();
  // Three chunks were awaited before Stop and one more closes the recording, hence at least four.
  ASSERT_GE(chunks.size(), 4u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The first field matches the chunk's number and the second is its size in bytes. With four
    // chunks the list is {1, 100, false}, {2, 100, false}, {3, 100, false}, {4, 100, true}.
    EXPECT_EQ(chunks[i], (Chunk{static_cast<int>(i) + 1, 100, i + 1 == chunks.size()})) << i;
  }
  EXPECT_EQ(mic_.Starts(), 1);
  EXPECT_EQ(mic_.Stops(), 1);
}

TEST_F(VoicePump, AnEmptyFinalReadSendsNoLastChunk) {
  // Ten bytes of value 1 are all the microphone has. The first four read as an integer give
  // 0x01010101, the first field expected below. The read after Stop finds nothing, so no chunk
  // carries the last mark.
  mic_.Queue(std::vector<unsigned char>(10, 1));
  ASSERT_TRUE(voice_->Start(1));
  callback_.WaitChunks(1);
  voice_->Stop(1);
  EXPECT_EQ(callback_.Chunks(), (std::vector<Chunk>{{0x01010101, 10, false}}));
}

TEST_F(VoicePump, ARecorderThatDoesNotStartFailsWithSeven) {
  mic_.SetStartResult(false);
  EXPECT_TRUE(voice_->Start(1)) << "the thread starts; the recorder fails in it";
  // The failure is set on the record thread, so reading the error straight after Start would race
  // with it.
  WaitState(voice_, VoiceProcess::kFailed);
  EXPECT_EQ(voice_->GetError(1), VoiceProcess::kNoRecorder);
  EXPECT_TRUE(callback_.Chunks().empty());
}

TEST_F(VoicePump, DestroyStopsAndJoinsARunningRecording) {
  mic_.SetEndless(true);
  ASSERT_TRUE(voice_->Start(1));
  callback_.WaitChunks(2);
  voice_->Destroy();  // with the thread still running
  // Counted right after Destroy and compared again below; a thread that had not been joined could
  // still add chunks in between.
  const size_t pushed = callback_.Chunks().size();
  EXPECT_TRUE(callback_.Chunks().back().last);
  EXPECT_GE(mic_.Stops(), 1) << "the record thread ended its recording";
  EXPECT_EQ(callback_.Chunks().size(), pushed) << "nothing after Destroy";
  ASSERT_TRUE(voice_->Init(1, &callback_)) << "may be initialised again";
}

TEST_F(VoicePump, EngineMessagesBecomeResultsOrEndTheRecording) {
  // Types in the JSON are strict: isBreak counts only as a boolean, so the string "true" leaves
  // last false, and the status "0" as a string queues nothing. Status 110 finishes the recording
  // with error 0, while status 7 fails it and becomes the error itself.
  const struct {
    const char* json;
    const char* text;  // queued text, null for none
    bool last;
    int state;  // microphone state afterwards, 0 when unchanged
    int error;
  } cases[] = {
      {R"({"status":0,"result":{"text":"你好"}})", "你好", false, 0, 0},
      {R"({"status":0,"result":{"text":"你好","isBreak":true}})", "你好", true, 0, 0},
      {R"({"status":0,"result":{"text":"好","isBreak":"true"}})", "好", false, 0, 0},
      {R"({"status":0,"result":{"text":""}})", nullptr, false, 0, 0},
      {R"({"status":0,"result":null})", nullptr, false, 0, 0},
      {R"({"status":0})", nullptr, false, 0, 0},
      {R"({"status":"0","result":{"text":"x"}})", nullptr, false, 0, 0},
      {R"({"result":{"text":"x"}})", nullptr, false, 0, 0},
      {R"(not json)", nullptr, false, 0, 0},
      {"", nullptr, false, 0, 0},
      {R"({"status":110})", nullptr, false, VoiceProcess::kFinished, 0},
      {R"({"status":7,"message":"no network"})", nullptr, false, VoiceProcess::kFailed, 7},
  };
  for (const auto& c : cases) {
    // A fresh pump for each row puts state and error back to 0 and drops queued results, so no row
    // sees what an earlier one left.
    voice_->Destroy();
    ASSERT_TRUE(voice_->Init(1, &callback_));
    Deliver(c.json);
    // Deliver runs the callback on this thread, so a result is already queued and a wait of 0 is
    // enough.
    VoiceResult* result = voice_->GetResult(1, 0);
    if (c.text) {
      ASSERT_NE(result, nullptr) << c.json;
      EXPECT_EQ(result->GetResult(), c.text) << c.json;
      EXPECT_EQ(result->IsLast(), c.last) << c.json;
      EXPECT_EQ(result->GetType(), 0);
    } else {
      EXPECT_EQ(result, nullptr) << c.json;
    }
    // Also reached with null, in the rows that queue nothing.
    voice_->ReleaseResult(result);
    EXPECT_EQ(voice_->GetState(1), c.state) << c.json;
    EXPECT_EQ(voice_->GetError(1), c.error) << c.json;
  }
}

TEST_F(VoicePump, ResultsComeOutInDeliveryOrderAndEmptyPollsReturnAtOnce) {
  EXPECT_EQ(voice_->GetResult(1, 0), nullptr);
  EXPECT_EQ(voice_->GetResult(1, 1), nullptr) << "below 2 ms left: no wait";
  std::thread engine([] {
    for (const char* text : {"一", "二", "三"}) {
      Deliver(std::string(R"({"status":0,"result":{"text":")") + text + "\"}}");
    }
  });
  std::string order;
  // Each of the three characters takes three bytes in UTF-8, so nine bytes mean that all have
  // arrived.
  while (order.size() < 9) {
    // A generous wait that a result ends early.
    if (VoiceResult* r = voice_->GetResult(1, 60000)) {
      order += r->GetResult();
      voice_->ReleaseResult(r);
    }
  }
  engine.join();
  EXPECT_EQ(order, "一二三");
  Deliver(R"({"status":0,"result":{"text":"x"}})");
  // A result is queued just before, so the null below shows that the reset dropped it.
  voice_->ResetResults(1);
  EXPECT_EQ(voice_->GetResult(1, 0), nullptr);
}

TEST_F(VoicePump, ActivatingAVoiceModeInstallsTheCallbackFirst) {
  EXPECT_TRUE(voice_->ActiveMode("asr_languages", "zh_cn"));
  EXPECT_EQ(callback_.Installed(), &voice_callback);
  EXPECT_EQ(callback_.calls, (std::vector<std::string>{"set_mode:asr_languages/zh_cn"}));
  voice_->Destroy();
  EXPECT_FALSE(voice_->ActiveMode("asr_languages", "zh_cn")) << "no callback";
}

// The mean is taken over absolute values, otherwise 1000 and -1000 would cancel out. A mean of
// 1000 gives 20 * log10(1000) = 60, and 100 gives 40. Silence, a null buffer and a count of zero
// give 0, as the logarithm of 0 has no finite value.
TEST(VoiceVolume, IsTwentyTimesTheLogOfTheMeanLevel) {
  short loud[] = {1000, -1000, 1000, -1000};
  short quiet[] = {100, -100};
  short silent[] = {0, 0};
  EXPECT_EQ(calcVolume(loud, 4), 60);
  EXPECT_EQ(calcVolume(quiet, 2), 40);
  EXPECT_EQ(calcVolume(silent, 2), 0);
  EXPECT_EQ(calcVolume(nullptr, 4), 0);
  EXPECT_EQ(calcVolume(loud, 0), 0);
}

// Runs the same pump through the soft keyboard: the voice switch starts and stops it, and the
// keyboard's timer fetches the results. The fixture's clock is moved by hand, so a delivered
// message shows up only after Tick.
class VoiceKeyboard : public HandVoiceFixture {
 protected:
  // Looked up on each call, because a layout reload replaces the controls and a stored pointer
  // would dangle.
  CUIOption* Switch() {
    return static_cast<CUIOption*>(ime_->FindControl("voice_switch")->GetInterface("Option"));
  }
  void Tick() { clock_.Advance(500); }
};

TEST_F(VoiceKeyboard, FinalResultsAreCommittedAndPartialOnesOnlyShown) {
  Switch()->Selected(true, true);
  ASSERT_NE(ime_->GetVoiceTimer(), -1);
  Deliver(R"({"status":0,"result":{"text":"今天"}})");
  Tick();
  Deliver(R"({"status":0,"result":{"text":"今天天气"}})");
  Tick();
  // Each partial result carries the whole sentence so far and replaces the one before it, so the
  // second preedit is not appended to the first.
  EXPECT_EQ(notify_.Only({"Commit", "Preedit"}),
            (std::vector<std::string>{"Preedit:今天", "Preedit:今天天气"}));
  Deliver(R"({"status":0,"result":{"text":"今天天气好","isBreak":true}})");
  Tick();
  // The preedit is emptied before the commit, so the sentence is not shown as pending text once it
  // has been entered.
  EXPECT_EQ(notify_.Only({"Commit", "Preedit"}),
            (std::vector<std::string>{"Preedit:今天", "Preedit:今天天气",
                                      "Preedit:", "Commit:今天天气好"}));
  // Voice mode 0 ends with the sentence.
  EXPECT_EQ(ime_->GetVoiceTimer(), -1);
  EXPECT_FALSE(Switch()->IsSelected());
  EXPECT_EQ(VoiceProcess::GetInstance()->GetState(1), VoiceProcess::kStopped);
}

TEST_F(VoiceKeyboard, OtherVoiceModesKeepRecordingAfterASentence) {
  auto* list = static_cast<CListUI*>(ime_->FindControl("list_menu_mode")->GetInterface("List"));
  list->Add(new CListLabelElementUI());
  // The mode is chosen before the switch is turned on, since a mode change during voice input
  // would end it.
  list->SelectItem(1, false, false);
  // An endless microphone keeps the recording alive, so the kRecording check after the sentence
  // does not depend on how much was scripted.
  mic_.SetEndless(true);
  Switch()->Selected(true, true);
  callback_.WaitChunks(1);
  Deliver(R"({"status":0,"result":{"text":"一句","isBreak":true}})");
  Tick();
  EXPECT_EQ(notify_.Count("Commit:一句"), 1);
  EXPECT_NE(ime_->GetVoiceTimer(), -1);
  EXPECT_EQ(VoiceProcess::GetInstance()->GetState(1), VoiceProcess::kRecording);
  // Turning the switch off stops the recording and the timer.
  Switch()->Selected(false, true);
  EXPECT_EQ(ime_->GetVoiceTimer(), -1);
  EXPECT_EQ(VoiceProcess::GetInstance()->GetState(1), VoiceProcess::kStopped);
  EXPECT_TRUE(callback_.Chunks().back().last);
}

TEST_F(VoiceKeyboard, HidingTheKeyboardEndsVoiceInput) {
  Switch()->Selected(true, true);
  Deliver(R"({"status":0,"result":{"text":"半句"}})");
  Tick();
  ime_->Show("softkeyboard", false);
  EXPECT_EQ(ime_->GetVoiceTimer(), -1);
  EXPECT_FALSE(Switch()->IsSelected());
  // Ending voice input sends an empty preedit and no final result, so the unfinished text is
  // withdrawn from the application.
  EXPECT_EQ(notify_.Only({"Preedit"}), (std::vector<std::string>{"Preedit:半句", "Preedit:"}))
      << "the shown partial result goes with it";
}

TEST_F(VoiceKeyboard, APageSwitchAnotherVoiceModeOrANewLayoutEndVoiceInput) {
  auto* list = static_cast<CListUI*>(ime_->FindControl("list_menu_mode")->GetInterface("List"));
  auto* other = new CListLabelElementUI();
  other->SetText("English");
  list->Add(other);
  // Three different ways out of voice input, each of which must stop the timer, the recording and
  // the switch together. The actions capture by reference, so they use the value list has when
  // they run.
  const struct {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"page switch", [&] { ime_->DoSetPage("handinputHalf"); }},
      {"voice mode", [&] { ime_->SendNotify(list, DUI_MSGTYPE_ITEMSELECT, 1); }},
      {"layout reload", [&] { ime_->ReloadSkin(nullptr); }},
  };
  for (const auto& c : cases) {
    // Turning the switch on again in every round also shows that voice input can restart after
    // each kind of ending.
    Switch()->Selected(true, true);
    ASSERT_NE(ime_->GetVoiceTimer(), -1) << c.what;
    c.act();
    EXPECT_EQ(ime_->GetVoiceTimer(), -1) << c.what;
    EXPECT_EQ(VoiceProcess::GetInstance()->GetState(1), VoiceProcess::kStopped) << c.what;
    EXPECT_FALSE(Switch()->IsSelected()) << c.what;
    // A reload builds new controls, so the list pointer is fetched again before another round
    // could use it.
    list = static_cast<CListUI*>(ime_->FindControl("list_menu_mode")->GetInterface("List"));
  }
}

TEST_F(VoiceKeyboard, VoiceModesGoToTheVoicePump) {
  // The result matches a direct ActiveMode call: voice_callback is installed and the mode reaches
  // the callback as name/language.
  EXPECT_TRUE(ime_->UpdateEngineInputMode("asr_languages_en", "en_us", eModeFrom::from_ui));
  EXPECT_EQ(callback_.Installed(), &voice_callback);
  EXPECT_EQ(callback_.calls.back(), "set_mode:asr_languages_en/en_us");
}

}  // namespace
