// The key flow's feature members on a real CBaseKeyFlow over the scriptable
// engine of the key-flow tests.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "../keyflow/fake_engine.h"
#include "../keyflow/fakes.h"
#include "rare_snapshot.h"
#include "test_util.h"

namespace vexa::keyflow {
namespace {

using Id = t_context_id;
using Strings = std::vector<std::string>;
constexpr auto kDown = IKeyFlow::t_key_action::down;

// Gives the tests direct access to members of the flow's core. The members are references bound to
// core, which the base class has already constructed when these initializers run, so a write
// through them changes the state that the flow's own methods read. Setting rare_fldb_path_, for
// example, decides what the next UModeInit uses.
class FeatureKeyFlow : public testing::TestKeyFlow {
 public:
  decltype(KeyFlowPrivate::chinese_convert_)& chinese_convert_ = core.chinese_convert_;
  decltype(KeyFlowPrivate::rare_fldb_path_)& rare_fldb_path_ = core.rare_fldb_path_;
  decltype(KeyFlowPrivate::shuangpin_schema_dir)& shuangpin_schema_dir = core.shuangpin_schema_dir;
  decltype(KeyFlowPrivate::umode)& umode = core.umode;
  decltype(KeyFlowPrivate::vmode)& vmode = core.vmode;
  using TestKeyFlow::TestKeyFlow;
  bool Bool(Id::e_type id) { return GetContextBooleanValue(id); }
};

class MembersTest : public ::testing::Test {
 protected:
  // Conversion needs three things together: a loaded converter configuration, state_tradition
  // switched on and a main language of "zh". A failed ASSERT_EQ in this helper only returns from
  // the helper, so the calling test would carry on with both context values unset.
  void Traditional(bool on, const char* language = "zh") {
    ASSERT_EQ(
        flow.chinese_convert_.Reload(testing::SourcePath("data/etc/keyflow.chinese_convert.ini")),
        0);
    flow.SetContextBooleanValue(Id::state_tradition, on, false);
    flow.SetContextStringValue(Id::current_language_main, language, false);
  }
  // Pushes each character as the stages do ("v" first).
  void Type(const std::string& text, bool vmode = true) {
    // One character goes in per call, so the results are published after each key and the last
    // call leaves the state that the tests check. Calling Type again continues the same input
    // unless the mode has ended in between.
    for (char ch : text) {
      if (vmode) {
        flow.PushCharsAndUpdateResultVModeOnly(ch, std::string(1, ch), kDown);
      } else {
        flow.PushCharsAndUpdateResultUModeOnly(ch, std::string(1, ch), kDown);
      }
    }
  }
  // The engine is declared before the flow because the flow is constructed with its address.
  // Members are destroyed in reverse order, so the engine also outlives the flow.
  testing::FakeEngine engine;
  FeatureKeyFlow flow{&engine};
};

TEST_F(MembersTest, CommitsAndCandidatesConvertedWhenTraditionalIsOn) {
  Traditional(true);
  flow.UpdateResult(-1, kDown, "后发");
  EXPECT_EQ(flow.Str(Id::result_commit), "後發");
  EXPECT_EQ(flow.Str(Id::last_commit), "後發");

  // The second candidate shows that conversion works on phrases, not on single characters: 后
  // becomes 後 in 后发 but stays as it is in 皇后.
  engine.lexicon["hf"] = {"后发", "皇后"};
  engine.pinyins = {"后发"};
  flow.PushCharAndUpdateResult('H', 'h', kDown);
  flow.PushCharAndUpdateResult('F', 'f', kDown);
  EXPECT_EQ(flow.Strs(Id::result_candidate_result), (Strings{"後發", "皇后"}));
  EXPECT_EQ(flow.Strs(Id::result_candidate_pinyin), Strings{"后发"});  // never converted

  // Full width first, then the conversion.
  flow.SetContextBooleanValue(Id::state_fullshape, true, false);
  flow.UpdateResult(-1, kDown, "后A");
  EXPECT_EQ(flow.Str(Id::result_commit), "後Ａ");
}

TEST_F(MembersTest, TextsStayWhenConversionDoesNotApply) {
  // Each row breaks one condition of the conversion: the switch is off, the language is another
  // one, or the language is empty.
  struct Case {
    bool tradition;
    const char* language;
  } cases[] = {{false, "zh"}, {true, "en"}, {true, ""}};
  for (const auto& c : cases) {
    Traditional(c.tradition, c.language);
    flow.UpdateResult(-1, kDown, "后发");
    EXPECT_EQ(flow.Str(Id::result_commit), "后发") << c.language;
  }
  // No region named "traditional": unchanged.
  std::string ini = testing::ScratchDir("c2c") + "/k.ini";
  testing::WriteFile(ini,
                     "[CHINESE_CONVERT]\nsearch_paths=/usr/share/opencc\n"
                     "configures=s2t.json@simplified:trad|1\n");
  ASSERT_EQ(flow.chinese_convert_.Reload(ini), 0);
  // state_tradition is still on from the last row of the loop above, so only the language has to
  // be restored here. That leaves the region name as the one reason for the text to stay
  // unchanged.
  flow.SetContextStringValue(Id::current_language_main, "zh", false);
  flow.UpdateResult(-1, kDown, "后发");
  EXPECT_EQ(flow.Str(Id::result_commit), "后发");
}

TEST_F(MembersTest, ConvertersAreBuiltWhenTraditionalOutputIsFirstAsked) {
  // The counter belongs to the class and not to a flow, so earlier tests in the same process may
  // have raised it. Only the difference from this starting value is compared.
  const size_t start = ChineseConvert::ConvertersBuilt();
  Traditional(false);
  flow.UpdateResult(-1, kDown, "后发");
  EXPECT_EQ(ChineseConvert::ConvertersBuilt(), start) << "a start without traditional output";
  Traditional(true);
  flow.UpdateResult(-1, kDown, "后发");
  EXPECT_EQ(flow.Str(Id::result_commit), "後發");
  EXPECT_EQ(ChineseConvert::ConvertersBuilt(), start + 1) << "simplified to traditional only";
  // Another identity of the process converts with the same converter.
  FeatureKeyFlow other{&engine};
  ASSERT_EQ(
      other.chinese_convert_.Reload(testing::SourcePath("data/etc/keyflow.chinese_convert.ini")),
      0);
  // Context values belong to one flow, so the second flow needs its own switch and language even
  // though it shares the converter.
  other.SetContextBooleanValue(Id::state_tradition, true, false);
  other.SetContextStringValue(Id::current_language_main, "zh", false);
  other.UpdateResult(-1, kDown, "发");
  EXPECT_EQ(other.Str(Id::result_commit), "發");
  EXPECT_EQ(ChineseConvert::ConvertersBuilt(), start + 1);
}

TEST_F(MembersTest, VModeCandidatesPagingAndSelection) {
  Traditional(true);
  // With five candidates per page, the five results of "v12" fill exactly one page, which is why
  // neither a previous nor a next page is reported.
  flow.SetContextInt32Value(Id::config_pagesize, 5, false);
  Type("v12");
  EXPECT_EQ(flow.Str(Id::result_composition), "v12");
  EXPECT_EQ(flow.Strs(Id::result_candidate_result),
            (Strings{"十二", "拾貳", "一二", "壹貳", "XII"}));  // converted for display
  EXPECT_FALSE(flow.Bool(Id::result_prevPageExists));
  EXPECT_FALSE(flow.Bool(Id::result_nextPageExists));
  // Digits are input in V mode, as in "v12", so candidates are picked with letters and the main
  // keyboard's number selection is off.
  EXPECT_TRUE(flow.Bool(Id::state_alphabet_select_candidate));
  EXPECT_FALSE(flow.Bool(Id::state_number_main_kb_select_candidate));
  // The click-only flag is absent here, not stored as false, so the check asks whether the value
  // exists.
  EXPECT_FALSE(flow.HasContextValue(Id::state_click_only_select_candidate));
  EXPECT_EQ(flow.SelectAndUpdateResultVModeOnly(-1, kDown, 1), 0);
  EXPECT_EQ(flow.Str(Id::result_commit), "拾貳");  // cached unconverted, converted on commit
  EXPECT_EQ(flow.Str(Id::state_flow), "idle");
  EXPECT_EQ(flow.vmode.text(), "");

  // Index 2 on the second page with five per page is candidate 7.
  flow.SetContextBooleanValue(Id::state_tradition, false, false);
  // Traditional output is off from here on, because candidates() holds unconverted text and the
  // commit below is compared with it directly.
  Type("v3");
  EXPECT_TRUE(flow.Bool(Id::result_nextPageExists));
  // The index counts through the whole list, not the page: page 1 times 5 plus index 2 gives 7.
  // The text is copied before the selection because a successful selection ends the mode and
  // empties its input.
  const std::string seventh = flow.vmode.candidates()[7];
  flow.page_index = 1;
  EXPECT_EQ(flow.SelectAndUpdateResultVModeOnly(-1, kDown, 2), 0);
  EXPECT_EQ(flow.Str(Id::result_commit), seventh);
  Type("v3");
  // Page 50 with five per page starts at candidate 250, beyond the end of the list, so the
  // selection has to fail without ending the mode.
  flow.page_index = 50;
  EXPECT_EQ(flow.SelectAndUpdateResultVModeOnly(-1, kDown, 0), -1);
  EXPECT_EQ(flow.vmode.text(), "v3");  // past the end: the mode stays
}

TEST_F(MembersTest, VModeSelectionKeysByKindAndInterrupt) {
  // An unfinished expression leaves its candidates to clicks only and removes the letter selection
  // flag altogether. The syntax error further down keeps that flag but stores false, so the two
  // states differ only in whether the value exists.
  Type("v1+");  // incomplete
  EXPECT_TRUE(flow.Bool(Id::state_click_only_select_candidate));
  EXPECT_FALSE(flow.HasContextValue(Id::state_alphabet_select_candidate));
  // This continues the input above, so the text becomes "v1+*".
  Type("*");  // syntax error: kind 0
  EXPECT_TRUE(flow.Bool(Id::state_click_only_select_candidate));
  EXPECT_TRUE(flow.HasContextValue(Id::state_alphabet_select_candidate));
  EXPECT_FALSE(flow.Bool(Id::state_alphabet_select_candidate));
  // Interrupting commits the raw typed text, including the leading "v", even when it is not a
  // valid expression.
  flow.InterruptConversionAndAppendCommitVModeOnly(false, false, -1, kDown, nullptr, -1);
  EXPECT_EQ(flow.Str(Id::result_commit), "v1+*");
  EXPECT_EQ(flow.Str(Id::state_flow), "idle");
  EXPECT_FALSE(flow.HasContextValue(Id::state_click_only_select_candidate));

  Type("v12.5");
  // The extra text argument does not reach the commit in this case; only the typed input does.
  flow.InterruptConversionAndAppendCommitVModeOnly(false, false, -1, kDown, "x", 3);
  EXPECT_EQ(flow.Str(Id::result_commit), "v12.5");
}

TEST_F(MembersTest, CompositionLimitAndBackspace) {
  // "v" and 54 digits make 55 characters, one short of the limit of 56.
  Type("v" + std::string(54, '1'));
  ASSERT_EQ(flow.Str(Id::result_composition).size(), 55u);
  // A push that is accepted in part still returns 0: "1" brings the length from 55 to 56 and "2"
  // is left out. Only a push that adds nothing, like the next one, returns -1.
  EXPECT_EQ(flow.PushCharsAndUpdateResultVModeOnly(-1, "12", kDown), 0);  // takes "1" only
  EXPECT_EQ(flow.Str(Id::result_composition).size(), 56u);
  EXPECT_EQ(flow.PushCharsAndUpdateResultVModeOnly(-1, "1", kDown), -1);
  EXPECT_FALSE(flow.Bool(Id::state_result_changed));
  EXPECT_EQ(flow.PushCharsAndUpdateResultVModeOnly(-1, "\b", kDown), 0);  // accepted at the limit
  EXPECT_EQ(flow.Str(Id::result_composition).size(), 55u);
  EXPECT_EQ(flow.PushCharsAndUpdateResultVModeOnly(-1, "", kDown), -1);

  flow.Reset(false, false);
  Type("v");
  // Deleting the leading "v" leaves no input at all, so the composition is removed from the
  // context and not stored as an empty string.
  flow.PushCharsAndUpdateResultVModeOnly(-1, "\b", kDown);  // erased: the key flow resets
  EXPECT_FALSE(flow.HasContextValue(Id::result_composition));
  EXPECT_TRUE(flow.Strs(Id::result_candidate_result).empty());
}

TEST_F(MembersTest, UModeWordsRareCharactersAndSelection) {
  std::string table = testing::ScratchDir("umode") + "/rare.fldb";
  // The one entry has the code "na" and the character U+3400. Typing "un" has to find it although
  // only the first letter of its code has been typed after the "u".
  ASSERT_TRUE(testing::WriteRareSnapshot(table, {{"na", "\xE3\x90\x80"}}));
  flow.rare_fldb_path_ = table;
  flow.UModeInit();
  EXPECT_EQ(flow.umode.rare_snapshot_path(), "");  // opened by the first U-mode input
  Type("un", false);
  EXPECT_EQ(flow.umode.rare_snapshot_path(), table);
  Strings got = flow.Strs(Id::result_candidate_result);
  ASSERT_GE(got.size(), 3u);
  // The typed text comes first, then the rare character, then the English words, so index 1 below
  // selects the rare character.
  EXPECT_EQ(Strings(got.begin(), got.begin() + 3), (Strings{"un", "\xE3\x90\x80", "under"}));
  // U-mode input consists of letters, so digits select the candidates, the reverse of V mode.
  EXPECT_FALSE(flow.Bool(Id::state_alphabet_select_candidate));
  EXPECT_TRUE(flow.Bool(Id::state_number_main_kb_select_candidate));
  EXPECT_TRUE(flow.Bool(Id::state_number_mini_kb_select_candidate));
  EXPECT_EQ(flow.SelectAndUpdateResultUModeOnly(-1, kDown, 1), 0);
  EXPECT_EQ(flow.Str(Id::result_commit), "\xE3\x90\x80");

  // A changed path takes effect through another UModeInit. With an empty path there are no rare
  // characters, and the list then starts with a word instead of the typed text.
  flow.rare_fldb_path_.clear();
  flow.UModeInit();
  Type("un", false);
  EXPECT_EQ(flow.Strs(Id::result_candidate_result).front(), "under");
  flow.InterruptConversionAndAppendCommitUModeOnly(false, false, -1, kDown, nullptr, -1);
  EXPECT_EQ(flow.Str(Id::result_commit), "un");
}

class ShuangPinMembersTest : public MembersTest {
 protected:
  // Copies the scheme files to the application folder, from which ShuangPinInit fills the user's
  // folder, and gives the flow an identity. The uid has to be the name of the user running the
  // test; with another name the flow falls back to a folder under /tmp.
  void SetUp() override {
    std::string shipped = testing::Env("VEXA_APP_DIR") + "/etc/resources/shuangpin";
    // The wildcard stays outside the single quotes so that the shell expands it, while blanks in
    // the paths are kept.
    std::string cmd = "mkdir -p '" + shipped + "' && cp '" + testing::SourcePath("data/shuangpin") +
                      "'/*.ini '" + shipped + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    user_ = getpwuid(getuid())->pw_name;
    flow.SetContextStringValue(Id::initialize_uid, user_.c_str(), false);
    flow.SetContextStringValue(Id::initialize_comment, "im.module=fcitx5|im.name=vexa", false);
  }
  std::string user_;
};

TEST_F(ShuangPinMembersTest, InitPreparesFolderAndDecoder) {
  EXPECT_EQ(flow.ShuangPinInit(), -1);  // not enabled, but the folder is prepared
  std::string folder =
      testing::Env("HOME") + "/.config/vexa/module/im/fcitx5/vexa/ShuangPinSchemes/default/";
  // The folder is built from the home directory and the two values in the comment string:
  // im.module gives "fcitx5" and im.name gives "vexa".
  EXPECT_EQ(flow.shuangpin_schema_dir,
            testing::Env("HOME") + "/.config/vexa/module/im/fcitx5/vexa/ShuangPinSchemes/");
  EXPECT_EQ(access((folder + "exist.touch").c_str(), F_OK), 0);
  EXPECT_EQ(access((folder + "ZiRanMa.ini").c_str(), F_OK), 0);

  flow.SetContextBooleanValue(Id::config_shuangpin_enable, true, false);
  flow.SetContextStringValue(Id::config_shuangpin_scheme_name, "default/XiaoHe.ini", false);
  ASSERT_EQ(flow.ShuangPinInit(), 0);
  EXPECT_EQ(flow.ShuangPinDecode("vsgo"), "zhong'guo");  // XiaoHe: s = ong, o = uo

  // An empty scheme name selects the built-in scheme, so no file is needed for the next init.
  flow.SetContextStringValue(Id::config_shuangpin_scheme_name, "", false);
  // Without this, the keys decoded above would still count as input, and the next syllable would
  // start with a separator, as "'jue".
  flow.shuangpin.Clear();
  ASSERT_EQ(flow.ShuangPinInit(), 0);  // built-in scheme
  EXPECT_EQ(flow.ShuangPinDecode("jx"), "jue");

  std::vector<std::string> names;
  EXPECT_EQ(flow.ShuangPinLoadAllSchemas(names), 0);
  EXPECT_EQ(names.size(), 8u);
  std::string text;
  EXPECT_EQ(flow.ShuangPinLoadSchema("default/ABC.ini", text), 0);
  EXPECT_EQ(flow.ShuangPinSaveSchema("default/Mine.ini", text), 0);
  EXPECT_EQ(flow.ShuangPinRemoveSchema("default/Mine.ini"), 0);
  EXPECT_EQ(flow.ShuangPinRemoveSchema("../Mine.ini"), -1);

  // The name no longer matches the user of the process, so the home directory is not used and the
  // folder is named after the numeric user id instead.
  flow.SetContextStringValue(Id::initialize_uid, "someone-else", false);
  flow.ShuangPinInit();
  EXPECT_EQ(flow.shuangpin_schema_dir,
            "/tmp/vexa-" + std::to_string(getuid()) + "/ShuangPinSchemes/");
}

TEST_F(ShuangPinMembersTest, PushPublishesRawKeysAndHint) {
  flow.SetContextBooleanValue(Id::config_shuangpin_enable, true, false);
  flow.SetContextBooleanValue(Id::config_shuangpin_show_hint, true, false);
  flow.SetContextStringValue(Id::config_shuangpin_scheme_name, "", false);
  ASSERT_EQ(flow.ShuangPinInit(), 0);
  for (char key : std::string("vsgo")) {
    // Each key is decoded on its own, and the push gets both the raw key and its piece of pinyin.
    // The four pieces are "zh", "ong", "'g" and "uo".
    flow.PushCharsAndUpdateResultShuangPinOnly(key, flow.ShuangPinDecode(std::string(1, key)),
                                               kDown, false);
  }
  // The two texts are kept apart: the engine works on full pinyin, while the composition shows the
  // keys as typed and the hint shows their meaning.
  EXPECT_EQ(engine.composition, "zhong'guo");
  EXPECT_EQ(flow.Str(Id::result_composition), "vsgo");
  EXPECT_EQ(flow.Str(Id::result_hint), "zhong'guo");

  // Backspace: decode the remaining keys again and restart the engine input.
  std::string keys = flow.shuangpin.keys;
  keys.pop_back();
  // Decode appends to the stored keys, so they have to be cleared before "vsg" is decoded from the
  // start. The shortened copy was taken first because Clear empties the original.
  flow.shuangpin.Clear();
  flow.PushCharsAndUpdateResultShuangPinOnly(8, flow.ShuangPinDecode(keys), kDown, true);
  EXPECT_EQ(engine.composition, "zhong'g");
  EXPECT_EQ(flow.Str(Id::result_composition), "vsg");
}

TEST_F(ShuangPinMembersTest, PushStopsAtTheCompositionLimit) {
  // The length is set in both places, the published composition and the engine's own text, so that
  // the two agree before the push.
  flow.SetContextStringValue(Id::result_composition, std::string(54, 'a').c_str(), false);
  engine.composition = std::string(54, 'a');
  int pushes = engine.pushes;
  // Lengths tested: 52, 53, 54, 55 (pushed), 56 (dropped).
  flow.PushCharsAndUpdateResultShuangPinOnly(-1, "\bbcde", kDown, false);
  // The four pushes are the backspace, b, c and d: the text shrinks from 54 to 53 and grows back
  // to 56. The e no longer fits and does not reach the engine.
  EXPECT_EQ(engine.pushes - pushes, 4);
  EXPECT_EQ(engine.composition, std::string(53, 'a') + "bcd");

  flow.SetContextStringValue(Id::result_composition, std::string(56, 'a').c_str(), false);
  pushes = engine.pushes;
  EXPECT_EQ(flow.PushCharsAndUpdateResultShuangPinOnly(-1, "b", kDown, false), -1);
  EXPECT_EQ(engine.pushes, pushes);
  EXPECT_FALSE(flow.Bool(Id::state_result_changed));
}

}  // namespace
}  // namespace vexa::keyflow
