// Typing pinyin through the key flow's stages with the real pinyin engine module, loaded
// by the in-process engine client from the shipped configuration.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vexa/engine/engine_client.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/utility/key.h"

namespace vexa::keyflow {
namespace {

namespace fs = std::filesystem;
namespace helper = vexa::helper;
using Action = IKeyFlow::t_key_action;
using From = IKeyFlow::t_key_from;
using ctx = t_context_id;

constexpr int kSpace = 32, kEnter = 13, kEscape = 27, kBackspace = 8, kPageUp = 33, kPageDown = 34,
              kEquals = 187, kMinus = 189, kShift = 16;

class TypingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path app = std::getenv("VEXA_APP_DIR");
    fs::create_directories(app);
    fs::copy(fs::path(VEXA_SOURCE_DATA) / "etc", app / "etc",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(app / "share/dict/pinyin");
    fs::copy_file(VEXA_PINYIN_DICT,
                  app / "share/dict/pinyin" / fs::path(VEXA_PINYIN_DICT).filename(),
                  fs::copy_options::overwrite_existing);
    const std::string ini = (app / "etc/modules/im/fcitx5/vexa/ise.ini").string();
    engine_ = acquire_engine(&type_, ini.c_str(), "alice#im.module=fcitx5|im.name=vexa");
  }
  static void TearDownTestSuite() {
    if (engine_ != nullptr) destroy_engine(type_, engine_);
    engine_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    std::vector<std::string> names;
    IKeyFlow::AcquireAllStageNames(names);
    flow.reset(static_cast<CBaseKeyFlow*>(IKeyFlow::CreateKeyflowByNames(names, engine_)));
    ASSERT_EQ(flow->SetMode("kb_zh_cn_pc_pinyin_26key", "zh_cn", IKeyFlow::t_mode_from::stage), 0);
    ASSERT_EQ(Str(ctx::current_modal_page), "26keyZhong");
    // Keys here come faster than any hand types them; the repeat throttle would drop them.
    flow->SetContextBooleanValue(ctx::config_repeat_key_throttle_enable, false, true);
  }
  void TearDown() override { engine_->clear(); }

  // Press and release; the press's answer.
  int Key(int vk, bool shift = false) {
    int code = vk | helper::kKeyStateValid;
    if (shift) code = helper::set_shift_down(code);
    const int shift_key = kShift | helper::kKeyStateValid;
    if (shift) flow->OnKeyAction(helper::set_shift_down(shift_key), Action::down, From::system);
    const int handled = flow->OnKeyAction(code, Action::down, From::system);
    commit = Str(ctx::result_commit);  // the release's catch-all removes it
    flow->OnKeyAction(code, Action::up, From::system);
    if (shift) flow->OnKeyAction(shift_key, Action::up, From::system);
    return handled;
  }
  void Type(const std::string& letters) {
    for (char c : letters) ASSERT_EQ(Key(std::toupper(static_cast<unsigned char>(c))), 1) << c;
  }
  std::string Str(ctx::e_type id) { return flow->GetContextStringValue(id); }
  std::string Typed() {
    std::string s = Str(ctx::result_composition);
    std::erase(s, '\'');
    return s;
  }
  std::vector<std::string> Candidates() {
    std::vector<std::string> out;
    flow->GetContextStringsValue(ctx::result_candidate_result, out);
    return out;
  }
  std::string State() { return Str(ctx::state_flow); }

  static inline const char* type_ = "ini";
  static inline is::engine::IEngine* engine_ = nullptr;
  std::unique_ptr<CBaseKeyFlow> flow;
  std::string commit;  // result_commit right after the last press
};

TEST_F(TypingTest, SpaceCommitsTheFirstCandidate) {
  Type("nihao");
  EXPECT_EQ(State(), "chinese");
  EXPECT_EQ(Typed(), "nihao");
  ASSERT_FALSE(Candidates().empty());
  EXPECT_EQ(Candidates()[0], "你好");
  EXPECT_EQ(Key(kSpace), 1);
  EXPECT_EQ(commit, "你好");
  EXPECT_EQ(State(), "idle");
  EXPECT_FALSE(flow->HasContextValue(ctx::result_composition));
}

TEST_F(TypingTest, DigitsSelectOnThePage) {
  Type("shi");
  const std::vector<std::string> page = Candidates();
  ASSERT_GE(page.size(), 3u);
  EXPECT_EQ(Key('3'), 1);
  EXPECT_EQ(commit, page[2]);
  EXPECT_EQ(State(), "idle");
}

TEST_F(TypingTest, PagingKeysTurnPagesBothWays) {
  struct Case {
    int forward, back;
  };
  for (const Case& c : {Case{kPageDown, kPageUp}, Case{kEquals, kMinus}}) {
    Type("shi");
    const std::vector<std::string> first = Candidates();
    EXPECT_EQ(Key(c.forward), 1);
    EXPECT_TRUE(flow->GetContextBooleanValue(ctx::result_prevPageExists));
    EXPECT_NE(Candidates(), first);
    EXPECT_EQ(Key(c.back), 1);
    EXPECT_EQ(Candidates(), first);
    EXPECT_FALSE(flow->GetContextBooleanValue(ctx::result_prevPageExists));
    EXPECT_EQ(commit, "") << "paging commits nothing";
    Key(kEscape);
  }
}

TEST_F(TypingTest, BackspaceEditsAndEmptiesTheComposition) {
  Type("nihaoa");
  EXPECT_EQ(Key(kBackspace), 1);
  EXPECT_EQ(Typed(), "nihao");
  EXPECT_EQ(Candidates()[0], "你好");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Key(kBackspace), 1);
  EXPECT_EQ(Typed(), "");
  EXPECT_EQ(State(), "idle");
  EXPECT_EQ(Key(kBackspace), 0) << "Backspace in idle belongs to the application";
}

TEST_F(TypingTest, EnterCommitsTheLettersAndEscapeClears) {
  Type("nihao");
  EXPECT_EQ(Key(kEnter), 1);
  EXPECT_EQ(commit, "nihao");
  EXPECT_EQ(State(), "idle");

  Type("nihao");
  EXPECT_EQ(Key(kEscape), 1);
  EXPECT_EQ(commit, "");
  EXPECT_EQ(Typed(), "");
  EXPECT_EQ(State(), "idle");
  EXPECT_EQ(Key(kEscape), 0) << "Escape in idle is reset but not consumed";
}

TEST_F(TypingTest, CompositionStopsAtItsLimit) {
  std::string letters;
  while (letters.size() < 55) letters += "wo";
  letters.resize(55);
  Type(letters);
  ASSERT_EQ(Typed().size(), 55u);
  EXPECT_EQ(Key('W'), 1);
  EXPECT_EQ(Typed().size(), 56u) << "the 56th letter is accepted";
  EXPECT_EQ(Key('O'), 1) << "the 57th is swallowed";
  EXPECT_EQ(Typed().size(), 56u);
}

// An engine that lost its input mode (a restarted engine service that nobody
// gave the mode back) answers "no mode": the key flow gives its mode again.
// A key that starts a composition goes again and typing goes on; one under
// way is gone with the engine's state, so its letters are committed as typed,
// the key with them: nothing typed is lost, and the letters after it never
// commit a word made of the rest.
TEST_F(TypingTest, EngineWithoutModeGetsItBackAndNeverCommitsAPartialComposition) {
  struct Case {
    const char* before;        // typed before the engine loses its mode
    const char* after;         // typed after it
    int last_answer;           // of the last key typed after it
    const char* raw;           // committed meanwhile
    const char* composition;   // then on screen
    const char* space_commit;  // what a space commits then
  };
  for (const Case& c :
       {Case{"", "nihao", 1, "", "nihao", "你好"}, Case{"nih", "a", 1, "niha", "", ""}}) {
    SCOPED_TRACE(std::string(c.before) + "|" + c.after);
    Type(c.before);
    ASSERT_EQ(engine_->set_mode("invalid", "invalid"), 0);
    std::string raw;
    int answer = -1;
    for (const char* p = c.after; *p != '\0'; ++p) {
      answer = Key(std::toupper(static_cast<unsigned char>(*p)));
      raw += commit;
    }
    EXPECT_EQ(answer, c.last_answer);
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(Typed(), c.composition);
    Key(kSpace);
    EXPECT_EQ(commit, c.space_commit);
    // The engine has its mode again: the next sentence commits.
    Type("nihao");
    EXPECT_EQ(Key(kSpace), 1);
    EXPECT_EQ(commit, "你好");
  }
}

}  // namespace
}  // namespace vexa::keyflow
