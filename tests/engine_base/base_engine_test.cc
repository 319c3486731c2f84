// CBaseEngine's identity fields.
#include "vexa/engine/base_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "vexa/utility/identity.h"

namespace is::engine {
namespace {

// Checks how CBaseEngine splits the identity it is built with and which interfaces can be reached
// from it. IdleEngine answers the engine operations with a fixed -2, so a test can create one and
// look only at the base class. The first test feeds identities through the constructor and
// compares the accessors with hand-written parts, taking the expected sid from uid2sid; the second
// checks the casts.
class IdleEngine : public virtual CBaseEngine {
 public:
  explicit IdleEngine(const std::string& uid) : CBaseEngine(uid) {}
  int acquire_result(tagResult&) override { return -2; }
  int acquire_information(const std::vector<std::string>&,
                          std::map<std::string, std::string>&) override {
    return -2;
  }
  int push_chars(const std::vector<int>&, std::vector<int>&) override { return -2; }
  int push_coordinates(const std::vector<std::pair<int, int>>&, std::vector<int>&) override {
    return -2;
  }
  int push_voice_data(const unsigned char*, int, bool) override { return -2; }
  int select_candidate(t_candidate_type::e_type, int) override { return -2; }
  int page_up() override { return -2; }
  int page_down() override { return -2; }
  int set_values(const std::map<std::string, std::string>&) override { return -2; }
  int set_mode(std::string, std::string) override { return -2; }
  int clear() override { return -2; }
  int destroy() override { return -2; }
};

TEST(CBaseEngine, SplitsTheIdentityAndKeepsItAsGiven) {
  struct Case {
    std::string identity, uid, comment;
  };
  // Signed in place before the table is built, because the table copies the string and must hold
  // the signed text.
  std::string signed_identity = "dave#im.module=fcitx5|im.name=vexa|unix_domain=1";
  ASSERT_EQ(vexa::helper::signature_uid_with_comment(signed_identity), 0);
  const Case cases[] = {
      {"dave#im.module=fcitx5|im.name=vexa|unix_domain=1", "dave",
       "im.module=fcitx5|im.name=vexa|unix_domain=1"},
      {signed_identity, "dave", signed_identity.substr(5)},
      {"dave", "dave", ""},
      {"dave#", "dave", ""},
      {"#a=b#c", "", "a=b#c"},
  };
  // The split is at the first '#': "#a=b#c" gives an empty uid and the comment "a=b#c". "dave" and
  // "dave#" give the same parts, so only full_uid still tells them apart.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.identity);
    IdleEngine engine(test.identity);
    std::string sid;
    ASSERT_EQ(vexa::helper::uid2sid(test.identity, sid), 0);
    EXPECT_EQ(engine.uid(), test.uid);
    EXPECT_EQ(engine.sid(), sid);
    EXPECT_EQ(engine.comment(), test.comment);
    EXPECT_EQ(engine.full_uid(), test.identity);
  }
  EXPECT_EQ(IdleEngine(signed_identity).sid(), IdleEngine(cases[0].identity).sid())
      << "an engine processor listens on the sid of the unsigned identity";
}

TEST(CBaseEngine, IsAnEngineAndAnEventSource) {
  IdleEngine engine("erin#im.name=x");
  // Starts from the interface pointer, so the cast to CEvent has to cross between bases at run
  // time.
  IEngine* as_engine = &engine;
  EXPECT_EQ(dynamic_cast<CBaseEngine*>(as_engine), &engine);
  EXPECT_NE(dynamic_cast<is::CEvent*>(as_engine), nullptr);
}

}  // namespace
}  // namespace is::engine
