// Custom phrases in the key flow: opening and seeding the store, inserting
// phrases into the candidate list while typing, and the phrase commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "fakes.h"
#include "log_capture.h"
#include "vexa/keyflow/custom_phrase/custom_phrase_exchange.h"
#include "vexa/keyflow/custom_phrase/feature_dirs.h"

namespace vexa::keyflow {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::LogCapture;
using testing::TestKeyFlow;
using Strings = std::vector<std::string>;
using vexa::fldb::Status;
constexpr auto kDown = IKeyFlow::t_key_action::down;

// These two values become folder names in the path of the per-user store, so they must agree with
// StoreDir below.
const std::map<std::string, std::string> kComment = {{"im.module", "fcitx5"}, {"im.name", "vexa"}};

// Level 1 marks the system entry in the seeding test; the entries that tests import as a user keep
// the default 0.
CustomEntry E(std::string code, uint16_t pos, std::string phrase, bool enabled = true,
              uint8_t level = 0) {
  return CustomEntry{std::move(code), pos, std::move(phrase), enabled, level};
}

// Each test makes its own flow on the shared fake engine, opens the store, and then works through
// the same text commands a client would send. What was typed is checked in the flow's candidate
// cache, and what was stored by exporting it and reading the INI text back.
class KeyFlowCustomPhraseTest : public ::testing::Test {
 protected:
  // HOME must point to a disposable folder, because its .config is deleted so that each test
  // begins without a store. Both spellings, with and without the separator, get the same four
  // candidates.
  void SetUp() override {
    home_ = fs::path(std::getenv("HOME"));
    fs::remove_all(home_ / ".config");
    engine_.lexicon["dz"] = {"A", "B", "C", "D"};
    engine_.lexicon["d'z"] = {"A", "B", "C", "D"};
  }
  bool Open(TestKeyFlow& flow) {
    // The first two arguments are the user and the uid. Equal names select the folder under home;
    // different ones lead to the fallback folder tested further down.
    return flow.CustomPhraseInit("me", "me", home_.c_str(), kComment);
  }
  void Type(TestKeyFlow& flow, const std::string& keys) {
    // The key code of a lower-case letter is that of its capital, 32 below: 'd' is 100 and gives
    // 68. A failed assertion leaves only this helper, not the calling test.
    for (char c : keys) ASSERT_EQ(flow.PushCharAndUpdateResult(c - 32, c, kDown), 0);
  }
  void Import(TestKeyFlow& flow, const std::vector<CustomEntry>& entries) {
    flow.SetContextValueByContextIDString("phrases.user.import", WriteCustomPhraseIni(entries),
                                          false);
  }
  std::string Export(TestKeyFlow& flow, const char* command) {
    // Starts empty, so a command that writes nothing returns "".
    std::string out;
    flow.GetContextValueStringByContextIDString(command, out);
    return out;
  }
  std::vector<CustomEntry> Read(const std::string& ini) {
    std::vector<CustomEntry> out;
    // The phrase is optional here and the result code is dropped, so a failed read shows up as
    // missing entries in the comparison.
    ReadCustomPhraseIniPayload(ini, false, &out);
    return out;
  }
  fs::path StoreDir() const { return home_ / ".config/vexa/module/im/fcitx5/vexa/CustomPhrase"; }

  fs::path home_;
  // A member of the fixture, so it outlives the flows that tests create locally and that hold its
  // address.
  FakeEngine engine_;
};

// Positions count from 1 and the engine's candidates fill the gaps. 地址 takes 1, the disabled
// phrase leaves 2 to A, 东直门 takes 3 and "C# #$year" takes 4, unexpanded because it does not start
// with '#'. B, C and D follow. Position 0 names no place, so "zero" comes after the engine's
// candidates, and "far" ends up ninth. Typing just "d" shows no phrase, since the code must match
// as a whole.
TEST_F(KeyFlowCustomPhraseTest, PhrasesTakeTheirPositionsAmongTheEngineCandidates) {
  TestKeyFlow flow(&engine_);
  ASSERT_TRUE(Open(flow));
  EXPECT_TRUE(fs::exists(StoreDir() / "custom_phrases.fldb"));
  EXPECT_TRUE(fs::is_directory(StoreDir() / "incoming"));
  Import(flow, {E("dz", 1, "地址"), E("dz", 3, "东直门"), E("dz", 9, "far"), E("dz", 0, "zero"),
                E("dz", 2, "off", false), E("dz", 4, "C# #$year")});
  struct Case {
    const char* keys;
    Strings want;
  } cases[] = {
      {"dz", {"地址", "A", "东直门", "C# #$year", "B", "C", "D", "zero", "far"}},
      {"d'z", {"地址", "A", "东直门", "C# #$year", "B", "C", "D", "zero", "far"}},
      {"d", {"d1", "d2", "d3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // Engine and paging are reset between cases, or keys from the previous case would still count
    // as typed.
    engine_.clear();
    flow.reset_page_params();
    Type(flow, c.keys);
    Strings got = flow.candidate_cache;
    // The list may run on past the expected head, so the surplus is cut. A list that is too short
    // is left alone and fails the comparison.
    if (c.want.size() < got.size()) got.resize(c.want.size());
    EXPECT_EQ(got, c.want);
  }
}

// The phrase is imported before two further opens. It must still be there, and only once, so
// opening neither empties the store nor adds its content again.
TEST_F(KeyFlowCustomPhraseTest, ASecondReloadReopensTheSameStore) {
  TestKeyFlow flow(&engine_);
  ASSERT_TRUE(Open(flow));
  Import(flow, {E("dz", 1, "地址")});
  ASSERT_TRUE(Open(flow));
  ASSERT_TRUE(Open(flow));
  Type(flow, "dz");
  EXPECT_EQ(flow.candidate_cache, (Strings{"地址", "A", "B", "C", "D"}));
}

TEST_F(KeyFlowCustomPhraseTest, SwitchedOffMeansNoLookup) {
  TestKeyFlow flow(&engine_);
  ASSERT_TRUE(Open(flow));
  // The phrase is stored first and the switch turned off afterwards, so its absence from the list
  // is due to the switch alone.
  Import(flow, {E("dz", 1, "地址")});
  flow.SetContextBooleanValue(t_context_id::config_custom_phrase, false, false);
  Type(flow, "dz");
  EXPECT_EQ(flow.candidate_cache, (Strings{"A", "B", "C", "D"}));
}

TEST_F(KeyFlowCustomPhraseTest, TheSixCommands) {
  TestKeyFlow flow(&engine_);
  EXPECT_EQ(Export(flow, "phrases.user.export"), "");  // not open: output untouched
  ASSERT_TRUE(Open(flow));
  Import(flow, {E("aa", 1, "one"), E("aa", 2, "two"), E("bb", 1, "three")});
  EXPECT_EQ(Read(Export(flow, "phrases.user.export")),
            (std::vector<CustomEntry>{E("aa", 1, "one"), E("aa", 2, "two"), E("bb", 1, "three")}));
  // The stored entries belong to the user, so the system export stays empty.
  EXPECT_EQ(Export(flow, "phrases.sstm.export"), "");

  // Keys need no phrase, and a missing position means 1, so this names (aa, 2) and (bb, 1).
  const std::string keys = "[a]\nname=aa\nposition=2\n[b]\nname=bb\n";
  flow.SetContextValueByContextIDString("phrases.user.disable", keys, false);
  // Text after the colon does not change what is exported. Disabled entries are still listed,
  // marked as off, and the entry not named keeps its state.
  EXPECT_EQ(Read(Export(flow, "phrases.user.export:ignored")),
            (std::vector<CustomEntry>{E("aa", 1, "one"), E("aa", 2, "two", false),
                                      E("bb", 1, "three", false)}));
  flow.SetContextValueByContextIDString("phrases.user.enable", keys, false);
  EXPECT_EQ(Read(Export(flow, "phrases.user.export")).size(), 3u);

  LogCapture log;
  // Of the two keys, (aa, 7) does not exist. It is logged as failed, with the code hidden, while
  // (aa, 1) is still deleted: one bad key does not hold up the rest.
  flow.SetContextValueByContextIDString(
      "phrases.user.remove", "[a]\nname=aa\nposition=1\n[b]\nname=aa\nposition=7\n", false);
  EXPECT_EQ(Read(Export(flow, "phrases.user.export")),
            (std::vector<CustomEntry>{E("aa", 2, "two"), E("bb", 1, "three")}));
  EXPECT_EQ(log.Count("custom phrase: delete failed status=3 code=[(hidden)] pos=7"), 1);
  EXPECT_EQ(log.Count("aa"), 0) << "typed codes stay out of the log";

  // Unlike the key commands, an import requires a phrase in its sections. This payload has none,
  // so it is refused and the two stored entries stay.
  flow.SetContextValueByContextIDString("phrases.user.import", "[a]\nname=cc\nposition=1\n", false);
  EXPECT_EQ(log.Count("custom phrase: failed to parse payload for [phrases.user.import]"), 1);
  EXPECT_EQ(Read(Export(flow, "phrases.user.export")).size(), 2u);
}

// A refused write or export leaves one error line naming the status.
TEST_F(KeyFlowCustomPhraseTest, StoreFailuresAreLogged) {
  TestKeyFlow flow(&engine_);
  ASSERT_TRUE(Open(flow));
  Import(flow, {E("aa", 1, "one")});
  LogCapture log;
  Import(flow, {E(std::string(70000, 'x'), 1, "too long a code")});
  EXPECT_EQ(log.Count("custom phrase: skipped payload line 1 for [phrases.user.import]: beyond "
                      "the store's limits "),
            1);

  const std::string keys = "[a]\nname=aa\nposition=1\n[b]\nname=zz\nposition=3\n";
  // (zz, 3) does not exist and is logged, yet (aa, 1) in the same payload is switched off, as the
  // export below confirms.
  flow.SetContextValueByContextIDString("phrases.user.disable", keys, false);
  EXPECT_EQ(log.Count("custom phrase: set enabled failed status=3 code=[(hidden)] pos=3 "), 1);
  EXPECT_EQ(Read(Export(flow, "phrases.user.export")),
            (std::vector<CustomEntry>{E("aa", 1, "one", false)}));

  // The file is removed while the store is open, which makes the next export fail. The output then
  // stays empty, and the single log line names both the status and the command.
  fs::remove(StoreDir() / "custom_phrases.fldb");
  EXPECT_EQ(Export(flow, "phrases.user.export"), "");
  EXPECT_EQ(log.Count("custom phrase: export failed status="), 1);
  EXPECT_EQ(log.Count(" for [phrases.user.export] "), 1);
}

TEST_F(KeyFlowCustomPhraseTest, SeedsANewStoreWithSystemEntries) {
  const fs::path seed_dir = fs::path(std::getenv("VEXA_APP_DIR")) / "etc/resources/customphrase";
  // Clears a seed left by an earlier run that stopped before its own cleanup.
  fs::remove_all(seed_dir);
  {
    // A separate store writes one entry of level 1, and its file is copied to where the flow looks
    // for its seed, under the name CustomPhrases.fldb. The block ends the seed store before the
    // flow opens.
    CustomPhraseStore seed;
    CustomPhraseStore::Options o;
    o.data_directory = (home_ / "seed").string();
    ASSERT_EQ(seed.Init(o), Status::ok);
    ASSERT_EQ(seed.Upsert({E("rq", 1, "#$year", true, 1)}), Status::ok);
    fs::create_directories(seed_dir);
    fs::copy_file(seed.snapshot_path(), seed_dir / "CustomPhrases.fldb");
  }
  // SetUp has deleted the user's store, so this open creates a new one, and the seed is taken over
  // at that point.
  TestKeyFlow flow(&engine_);
  ASSERT_TRUE(Open(flow));
  EXPECT_EQ(Read(Export(flow, "phrases.sstm.export")),
            (std::vector<CustomEntry>{E("rq", 1, "#$year")}));
  flow.SetContextValueByContextIDString("phrases.user.remove", "[a]\nname=rq\nposition=1\n", false);
  EXPECT_EQ(Read(Export(flow, "phrases.sstm.export")).size(), 1u);  // system entries stay
  // Without this, new stores in later tests would start with the system entry.
  fs::remove_all(seed_dir);
}

TEST_F(KeyFlowCustomPhraseTest, OtherIdentitiesUseAPrivateFallbackFolder) {
  // The process id keeps runs at the same time from sharing one folder. The name differs from the
  // user "me", which is what leads to the fallback.
  const std::string uid = "custom-phrase-test-" + std::to_string(::getpid());
  const fs::path fallback =
      fs::path(std::getenv("XDG_RUNTIME_DIR")) / "vexa" / "CustomPhrase" / uid;
  TestKeyFlow flow(&engine_);
  ASSERT_TRUE(flow.CustomPhraseInit("me", uid.c_str(), home_.c_str(), kComment));
  EXPECT_TRUE(fs::exists(fallback / "custom_phrases.fldb"));
  EXPECT_FALSE(fs::exists(StoreDir()));
  // Two levels up from the uid folder is "vexa" inside the runtime folder. No permission bit for
  // group or others may be set on it.
  const auto perms = fs::status(fallback.parent_path().parent_path()).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  flow.CustomPhraseClear();
  fs::remove_all(fallback);
}

// The per-user folder needs four things at once: user equal to uid, a home, both name values
// present, and values that are plain folder names. If one is lacking, the primary folder is the
// fallback itself. An empty uid becomes "default", and a slash at the end of home is not doubled.
// The last case still gets the folder under home because the uid is no part of that path.
TEST(FeatureDirectories, PerUserFolderOnlyForTheLoginUserWithSafeNames) {
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returns.
  const std::string run = std::getenv("XDG_RUNTIME_DIR");
  const std::string fallback = run + "/vexa/CustomPhrase/";
  struct Case {
    const char* user;
    const char* uid;
    const char* home;
    std::map<std::string, std::string> comment;
    std::string primary;
  } cases[] = {
      {"me", "me", "/h", kComment, "/h/.config/vexa/module/im/fcitx5/vexa/CustomPhrase"},
      {"me", "me", "/h/", kComment, "/h/.config/vexa/module/im/fcitx5/vexa/CustomPhrase"},
      {"me", "you", "/h", kComment, fallback + "you"},
      {"me", "me", "", kComment, fallback + "me"},
      {"me", "me", "/h", {{"im.module", "fcitx5"}}, fallback + "me"},
      {"me", "me", "/h", {{"im.module", ".."}, {"im.name", "vexa"}}, fallback + "me"},
      {"me", "", "/h", kComment, fallback + "default"},
      {"../x", "../x", "/h", kComment, "/h/.config/vexa/module/im/fcitx5/vexa/CustomPhrase"},
  };
  for (const Case& c : cases) {
    const FeatureDirectories dirs =
        ChooseFeatureDirectories(c.user, c.uid, c.home, c.comment, "CustomPhrase");
    EXPECT_EQ(dirs.primary, c.primary) << c.uid << " " << c.home;
  }
  EXPECT_EQ(ChooseFeatureDirectories("a", "../x", "/h", kComment, "CustomPhrase").fallback,
            fallback + "default");  // the uid never names a folder unless it is safe
  // A runtime folder open to others is not used.
  const fs::path open_run = fs::path(run) / "open";
  fs::create_directories(open_run);
  // Mode 0744: group and others may read, and that is enough to rule the folder out.
  fs::permissions(open_run, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ::setenv("XDG_RUNTIME_DIR", open_run.c_str(), 1);
  // Called while the variable points to the open folder. The old value is put back before the
  // check, so a failure cannot leak the changed environment into other tests.
  const FeatureDirectories dirs = ChooseFeatureDirectories("a", "b", "/h", kComment, "UrlMail");
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  // The replacement under /tmp carries the effective user id, followed by the feature name and the
  // uid argument.
  EXPECT_EQ(dirs.fallback, "/tmp/vexa-" + std::to_string(::geteuid()) + "/UrlMail/b");
}

}  // namespace
}  // namespace vexa::keyflow
