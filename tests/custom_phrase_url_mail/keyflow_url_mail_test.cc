// URL/e-mail mode in the key flow: the byte limit, candidates and pages,
// selection, the commit key, width of commits, folders and the clear command.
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

namespace vexa::keyflow {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::LogCapture;
using testing::TestKeyFlow;
using Strings = std::vector<std::string>;
using Id = t_context_id;
constexpr auto kDown = IKeyFlow::t_key_action::down;

const std::map<std::string, std::string> kComment = {{"im.module", "fcitx5"}, {"im.name", "vexa"}};

// Every test gets a flow with the mode already opened on a new store filled from the shipped list.
// Start enters the mode and types the first text; further keys, selections and commits go straight
// to the mode's own methods, and results are read back from the flow's context values.
class KeyFlowUrlMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(std::getenv("HOME"));
    // Addresses learned by an earlier test would otherwise appear among the candidates.
    fs::remove_all(home_ / ".config");
    const fs::path seed_dir = fs::path(std::getenv("VEXA_APP_DIR")) / "etc/resources/urlmail";
    fs::create_directories(seed_dir);
    // The seed must be in place before the init below, which creates the store. The target folder
    // outlives a single test, so an existing copy is overwritten instead of causing an error.
    fs::copy_file(fs::path(std::getenv("VEXA_BINARY_DIR")) / "data/resources/urlmail/UrlMail.fldb",
                  seed_dir / "UrlMail.fldb", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(flow_.UrlMailModeInit("me", "me", home_.c_str(), kComment));
  }
  // The stages' entry sequence.
  int Start(const std::string& text) {
    // The order matters: the reset comes first so that it does not undo the state set next, and
    // the state must be "urlmail" before the text is pushed.
    flow_.Reset(false, false);
    flow_.SetContextStringValue(Id::state_flow, "urlmail", true);
    return flow_.PushCharsAndUpdateResultUrlMailModeOnly(0, text, kDown);
  }
  std::string Str(Id::e_type id) { return flow_.Str(id); }

  fs::path home_;
  FakeEngine engine_;
  // Declared after engine_, whose address it takes, so it is built later and destroyed first.
  TestKeyFlow flow_{&engine_};
};

TEST_F(KeyFlowUrlMailTest, CandidatesAndPages) {
  EXPECT_TRUE(fs::exists(home_ / ".config/vexa/module/im/fcitx5/vexa/UrlMail/url_mail.fldb"));
  ASSERT_EQ(Start("me@"), 0);
  EXPECT_EQ(Str(Id::result_composition), "me@");
  const Strings shown = flow_.Strs(Id::result_candidate_result);
  // The selection further down takes the sixth entry, so the list must reach beyond the first page
  // of five.
  ASSERT_GT(shown.size(), 6u);
  EXPECT_EQ(shown[0], "me@qq.com");
  EXPECT_EQ(flow_.candidate_cache, shown);
  EXPECT_TRUE(flow_.GetContextBooleanValue(Id::result_nextPageExists));
  EXPECT_FALSE(flow_.GetContextBooleanValue(Id::result_prevPageExists));
  flow_.SetContextInt32Value(Id::config_pagesize, 5, false);
  // An index counts within the page: page 1 with 5 per page and index 0 gives 1 * 5 + 0, hence
  // shown[5]. The commit also ends the mode and empties the composition.
  flow_.page_index = 1;
  ASSERT_EQ(flow_.SelectAndUpdateResultUrlMailModeOnly(0, kDown, 0), 0);
  EXPECT_EQ(Str(Id::result_commit), shown[5]);
  EXPECT_EQ(Str(Id::state_flow), "idle");
  EXPECT_EQ(flow_.UrlMailModeGetComposition(), "");
}

// The limit is counted in bytes and applied one character at a time. After 7 bytes, "hi" still
// fits its 'h', so the call succeeds with 8 bytes and one log line for the 'i'. "j" alone adds
// nothing and returns -1 with no change flagged. A backspace is accepted at the limit, since it
// shortens the text.
TEST_F(KeyFlowUrlMailTest, ByteLimitAndBackspace) {
  flow_.SetContextInt32Value(Id::config_compositionsize_max, 8, false);
  LogCapture log;
  ASSERT_EQ(Start("abcdefg"), 0);  // 7 bytes
  ASSERT_EQ(flow_.PushCharsAndUpdateResultUrlMailModeOnly(0, "hi", kDown), 0);
  EXPECT_EQ(Str(Id::result_composition), "abcdefgh");
  EXPECT_EQ(log.Count("composition length: [8] is too large, max composition length: [8]"), 1);
  EXPECT_EQ(flow_.PushCharsAndUpdateResultUrlMailModeOnly(0, "j", kDown), -1);
  EXPECT_FALSE(flow_.GetContextBooleanValue(Id::state_result_changed));
  ASSERT_EQ(flow_.PushCharsAndUpdateResultUrlMailModeOnly(0, "\b", kDown), 0);  // at the limit
  EXPECT_EQ(Str(Id::result_composition), "abcdefg");
  EXPECT_EQ(flow_.PushCharsAndUpdateResultUrlMailModeOnly(0, "", kDown), -1);
  EXPECT_EQ(log.Count("abcdefg"), 0) << "typed text stays out of the log";
}

// Deleting the last byte leaves the mode, and the composition and candidate values are removed,
// not set to empty ones.
TEST_F(KeyFlowUrlMailTest, BackspaceOnTheLastByteEndsTheMode) {
  ASSERT_EQ(Start("w"), 0);
  ASSERT_EQ(flow_.PushCharsAndUpdateResultUrlMailModeOnly(8, "\b", kDown), 0);
  EXPECT_EQ(Str(Id::state_flow), "idle");
  EXPECT_FALSE(flow_.HasContextValue(Id::result_composition));
  EXPECT_FALSE(flow_.HasContextValue(Id::result_candidate_result));
}

// Nothing in the list matches, so the typed text itself is offered, and index -1 commits it. The
// commit stores it: afterwards "zz." finds the full address, and the bare prefix is no longer
// listed beside it.
TEST_F(KeyFlowUrlMailTest, TypedTextIsTheOnlyCandidateAndIsLearned) {
  ASSERT_EQ(Start("zz.example"), 0);
  EXPECT_EQ(flow_.Strs(Id::result_candidate_result), (Strings{"zz.example"}));
  ASSERT_EQ(flow_.SelectAndUpdateResultUrlMailModeOnly(0, kDown, -1), 0);
  EXPECT_EQ(Str(Id::result_commit), "zz.example");
  EXPECT_EQ(flow_.SelectAndUpdateResultUrlMailModeOnly(0, kDown, 0), -1);  // nothing listed
  ASSERT_EQ(Start("zz."), 0);
  EXPECT_EQ(flow_.Strs(Id::result_candidate_result), (Strings{"zz.example"}));
}

TEST_F(KeyFlowUrlMailTest, CommitKeyCommitsTheTypedTextInItsOwnWidth) {
  flow_.SetContextBooleanValue(Id::state_fullshape, true, false);
  flow_.SetContextStringValue(Id::current_language_main, "zh", false);
  ASSERT_EQ(Start("www.b"), 0);
  flow_.SetContextInt32Value(Id::result_candidate_focus, 0, false);
  ASSERT_EQ(flow_.InterruptConversionAndAppendCommitUrlMailModeOnly(true, false, 13, kDown, "x", 0),
            0);
  EXPECT_EQ(Str(Id::result_commit), "www.b");
  ASSERT_EQ(Start("www.ba"), 0);
  ASSERT_EQ(flow_.SelectAndUpdateResultUrlMailModeOnly(0, kDown, 0), 0);
  EXPECT_EQ(Str(Id::result_commit), "www.baidu.com");
  // The counter-check: if full width were not in force, the two comparisons above would prove
  // nothing.
  flow_.UpdateResult(0, kDown, "ab");  // other commits still turn full width
  EXPECT_NE(Str(Id::result_commit), "ab");
}

// Opening the store twice more must neither lose the learned address nor replace the store with
// the shipped list.
TEST_F(KeyFlowUrlMailTest, ASecondReloadKeepsWhatWasLearned) {
  ASSERT_EQ(Start("learned.example"), 0);
  ASSERT_EQ(flow_.SelectAndUpdateResultUrlMailModeOnly(0, kDown, 0), 0);
  ASSERT_TRUE(flow_.UrlMailModeInit("me", "me", home_.c_str(), kComment));
  ASSERT_TRUE(flow_.UrlMailModeInit("me", "me", home_.c_str(), kComment));
  ASSERT_EQ(Start("learned"), 0);
  EXPECT_EQ(flow_.Strs(Id::result_candidate_result), (Strings{"learned.example"}));
}

TEST_F(KeyFlowUrlMailTest, ClearCommandRestoresTheShippedList) {
  ASSERT_EQ(Start("mine.example"), 0);
  // A commit by interruption learns the text just as a selection does, which the next lookup
  // shows.
  ASSERT_EQ(
      flow_.InterruptConversionAndAppendCommitUrlMailModeOnly(false, false, 13, kDown, nullptr, -1),
      0);
  ASSERT_EQ(Start("mine"), 0);
  EXPECT_EQ(flow_.Strs(Id::result_candidate_result), (Strings{"mine.example"}));
  flow_.SetContextValueByContextIDString("urlmail.user.clear", "", false);
  ASSERT_EQ(Start("mine"), 0);
  EXPECT_EQ(flow_.Strs(Id::result_candidate_result), (Strings{"mine"}));
  ASSERT_EQ(Start("www.b"), 0);
  EXPECT_EQ(flow_.Strs(Id::result_candidate_result)[0], "www.baidu.com");
}

// Stands outside the fixture because it needs its own uid. That differs from the user "me", so the
// store goes to the runtime folder, and the process id in the name keeps parallel runs apart.
TEST(KeyFlowUrlMailFolders, OtherIdentitiesUseAPrivateFallbackFolder) {
  FakeEngine engine;
  TestKeyFlow flow(&engine);
  const std::string uid = "url-mail-test-" + std::to_string(::getpid());
  const fs::path dir = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "vexa" / "UrlMail" / uid;
  ASSERT_TRUE(flow.UrlMailModeInit("me", uid.c_str(), std::getenv("HOME"), kComment));
  EXPECT_TRUE(fs::exists(dir / "url_mail.fldb"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexa::keyflow
