// The UI callback hands handwriting points and voice data to the engine
// module of the current mode, and the module's voice answers come back to
// the installed voice callback with their size. The module is the scriptable
// fake engine, declared for a handwriting and a voice mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine_ui_callback.h"
#include "panel_fixture.h"

namespace vexa::panel::test {
namespace {

// The same strings go into the module's conf file and into VEXA_FAKE_ENGINE_MODES, and the
// set_mode calls below repeat their names, so a renamed mode must change in all of these places.
const char kHandModal[] = "kb_zh_cn_handwriting:手写@zh_cn:简体中文#page=handinputHalf|main=zh";
const char kVoiceModal[] = "asr_languages:语音@zh_cn:简体中文#main=zh";

std::mutex g_mutex;
// OnVoice only appends and nothing empties this, so a second voice test in the same process would
// have to clear it first.
std::vector<std::string> g_voice;  // what the engine answered, as received

void OnVoice(int event, void* context, const char* data, unsigned long size) {
  (void)event;
  (void)context;
  std::lock_guard lock(g_mutex);
  // Built from pointer and size: a terminator counted in the size would stay in the string and
  // fail the comparison.
  g_voice.emplace_back(data, size);
}

class HandVoiceEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    StageIm("vexa");
    const std::string dir = AppDir() + "/etc/modules/im/fcitx5/vexa/";
    vexa::test_files::write_file(dir + "module.d/20-fake.conf",
                                 std::string("[module.d]\nname = fake\nlibrary = ") +
                                     "#DLOPEN_CALLER_PATH#/libvexa-engine-fake.so\nmodal = " +
                                     kHandModal + "\nmodal = " + kVoiceModal + "\n");
    setenv("VEXA_FAKE_ENGINE_MODES", (std::string(kHandModal) + ";" + kVoiceModal).c_str(), 1);
    setenv("VEXA_FAKE_ENGINE_INK", "1=一,乙;2=十,二", 1);
    setenv("VEXA_FAKE_ENGINE_VOICE",
           "{\"status\":0,\"result\":{\"text\":\"你好\"}}\n{\"status\":110}", 1);
    // Created last, once the conf file and the variables that script the fake engine are in place.
    cb = std::make_unique<CEngineUICallbackImpl>((dir + "ise.ini").c_str(),
                                                 (dir + "keyflow.ini").c_str(),
                                                 "frank#im.module=fcitx5|im.name=vexa");
    ASSERT_TRUE(cb->session().has_keyflow());
  }
  std::vector<std::string> Candidates() {
    tagResult r;
    cb->get_results(r);
    return r.candidates;
  }
  std::unique_ptr<CEngineUICallbackImpl> cb;
};

TEST_F(HandVoiceEngine, HandwritingPointsReachTheModuleStrokeByStroke) {
  ASSERT_TRUE(cb->set_mode("kb_zh_cn_handwriting", "zh_cn", eModeFrom::from_ui));
  const struct {
    std::vector<std::pair<int, int>> points;
    std::vector<std::string> candidates;
  } strokes[] = {
      {{{10, 0}, {20, 5}, {-1, 0}}, {"一", "乙"}},
      {{{30, 30}, {-1, 0}, {-1, -1}}, {"十", "二"}},
  };
  for (const auto& s : strokes) {
    for (const auto& [x, y] : s.points) cb->put_coordinates(x, y);
    // Read after each stroke, not once at the end: the first stroke must give entry 1 of
    // VEXA_FAKE_ENGINE_INK (一, 乙) and the second entry 2 (十, 二).
    EXPECT_EQ(Candidates(), s.candidates);
  }
}

TEST_F(HandVoiceEngine, VoiceChunksReachTheModuleAndItsAnswersComeBackWhole) {
  ASSERT_TRUE(cb->set_mode("asr_languages", "zh_cn", eModeFrom::from_ui));
  cb->install_voice_callback(&OnVoice);
  const unsigned char chunk[64] = {};
  EXPECT_TRUE(cb->push_voice_data(chunk, sizeof chunk, false));
  EXPECT_TRUE(cb->push_voice_data(chunk, sizeof chunk, true));
  std::lock_guard lock(g_mutex);
  // Nothing waits between the last push and this check, so both scripted answers must have arrived
  // when push_voice_data returns, as two callbacks without the newline that separates them in the
  // script.
  EXPECT_EQ(g_voice, (std::vector<std::string>{"{\"status\":0,\"result\":{\"text\":\"你好\"}}",
                                               "{\"status\":110}"}));
}

}  // namespace
}  // namespace vexa::panel::test
