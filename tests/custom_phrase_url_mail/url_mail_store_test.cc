// UrlMailStore: ranking by weight and use, learning, e-mail local parts, the
// typed-text candidate, clearing back to the shipped list, reopening.
#include "vexa/keyflow/url_mail_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "url_mail_snapshot.h"

namespace vexa::keyflow {
namespace {

namespace fs = std::filesystem;
using urlmail::SeedEntry;
using vexa::fldb::Status;
using Strings = std::vector<std::string>;

class UrlMailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* scratch = std::getenv("VEXA_TEST_SCRATCH");
    root_ = fs::path(scratch ? scratch : "/tmp") /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    seed_ = (root_ / "UrlMail.fldb").string();
  }
  void Seed(const std::vector<SeedEntry>& entries) {
    ASSERT_EQ(urlmail::WriteUrlMailSnapshot(entries, seed_), Status::ok);
    fs::create_directories(root_ / "data");
    fs::copy_file(seed_, root_ / "data" / "url_mail.fldb", fs::copy_options::overwrite_existing);
  }
  UrlMailStore::Options Opts() const {
    UrlMailStore::Options o;
    o.data_directory = (root_ / "data").string();
    o.page_size = 2;  // several pages per lookup
    o.hot.association_enabled = true;
    o.hot.associate_self = true;
    o.hot.min_prefix_association = 3;
    return o;
  }
  void Open(UrlMailStore& store) {
    store.SetSeedPathForTesting(seed_);
    ASSERT_EQ(store.Init(Opts()), Status::ok);
  }
  // Types `text` from an empty composition and returns the offered texts.
  Strings Offer(UrlMailStore& store, const std::string& text) {
    store.ClearState();
    std::vector<UrlMailEntry> out;
    EXPECT_EQ(store.PushAndQuery(text, &out), Status::ok);
    Strings texts;
    for (const UrlMailEntry& e : out) texts.push_back(e.text);
    return texts;
  }
  fs::path root_;
  std::string seed_;
};

TEST_F(UrlMailStoreTest, WeightsThenUseOrderTheMatches) {
  Seed({{"www.aa.com", 3, "www.aa.com"},
        {"www.ab.com", 7, "www.ab.com"},
        {"www.ac.com", 3, "www.ac.com"},
        {"www.b.org", 9, "www.b.org"}});
  UrlMailStore store;
  Open(store);
  EXPECT_EQ(Offer(store, "www.a"), (Strings{"www.ab.com", "www.aa.com", "www.ac.com"}));
  Offer(store, "www.a");
  ASSERT_EQ(store.SelectCandidate(2, nullptr), Status::ok);  // www.ac.com under "www.a"
  const Strings learned{"www.ac.com", "www.ab.com", "www.aa.com"};
  struct Case {
    const char* typed;
    Strings want;
  } cases[] = {
      {"www.a", learned},
      {"www", {"www.ac.com", "www.b.org", "www.ab.com", "www.aa.com"}},  // 3-byte prefix
      {"www.", {"www.ac.com", "www.b.org", "www.ab.com", "www.aa.com"}},
      {"www.ac", {"www.ac.com"}},
      {"ww", {"www.b.org", "www.ab.com", "www.aa.com", "www.ac.com"}},  // below 3 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(Offer(store, c.typed), c.want) << c.typed;
}

TEST_F(UrlMailStoreTest, EmailDomainsFollowTheLocalPart) {
  Seed({{"@qq.com", 5, "@qq.com"}, {"@163.com", 9, "@163.com"}, {"qq.com", 1, "qq.com"}});
  UrlMailStore store;
  Open(store);
  EXPECT_EQ(Offer(store, "@"), (Strings{"@163.com", "@qq.com"}));
  EXPECT_EQ(Offer(store, "me@"), (Strings{"me@163.com", "me@qq.com"}));
  EXPECT_EQ(Offer(store, "me@q"), (Strings{"me@qq.com"}));
  EXPECT_EQ(Offer(store, "q"), (Strings{"qq.com"}));
}

TEST_F(UrlMailStoreTest, TypedTextIsOfferedAndLearned) {
  Seed({});
  UrlMailStore store;
  Open(store);
  std::vector<UrlMailEntry> out;
  ASSERT_EQ(store.PushAndQuery(std::string("\b\b", 2), &out), Status::ok);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(store.candidates_count(), 0u);
  ASSERT_EQ(store.PushAndQuery("me@new.cn", &out), Status::ok);
  EXPECT_EQ(out, (std::vector<UrlMailEntry>{{"@new.cn", 0, "me@new.cn"}}));
  EXPECT_EQ(store.SelectCandidate(1, nullptr), Status::invalid_param);
  std::string text;
  ASSERT_EQ(store.SelectCandidate(0, &text), Status::ok);
  EXPECT_EQ(text, "me@new.cn");
  store.ClearState();
  ASSERT_EQ(store.PushAndQuery("you@n", &out), Status::ok);
  EXPECT_EQ(out, (std::vector<UrlMailEntry>{{"@new.cn", 1, "you@new.cn"}}));
  ASSERT_EQ(store.PushAndQuery("\bx\b", &out), Status::ok);  // back to "you@"
  EXPECT_EQ(store.composition(), "you@");
}

// Learning rewrites the store's file; the candidates already offered must
// still be chosen by what they showed.
TEST_F(UrlMailStoreTest, ChoosingAfterLearningGivesTheOfferedText) {
  Seed({{"www.aa.com", 3, "www.aa.com"}, {"www.ab.com", 7, "www.ab.com"}});
  UrlMailStore store;
  Open(store);
  ASSERT_EQ(Offer(store, "www.a"), (Strings{"www.ab.com", "www.aa.com"}));
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(store.AddPhraseToStore("www.new" + std::to_string(i) + ".com"), Status::ok);
  std::string text;
  ASSERT_EQ(store.SelectCandidate(1, &text), Status::ok);
  EXPECT_EQ(text, "www.aa.com");
  EXPECT_EQ(Offer(store, "www.a"), (Strings{"www.aa.com", "www.ab.com"}));
}

TEST_F(UrlMailStoreTest, CommittingAShippedAddressKeepsItsWeight) {
  Seed({{"www.big.com", 50, "www.big.com"}, {"www.bit.com", 10, "www.bit.com"}});
  UrlMailStore store;
  Open(store);
  ASSERT_EQ(store.AddPhraseToStore("www.big.com"), Status::ok);
  ASSERT_EQ(store.AddPhraseToStore("www.bit.com"), Status::ok);
  ASSERT_EQ(store.AddPhraseToStore("www.bit.com"), Status::ok);
  std::vector<UrlMailEntry> out;
  ASSERT_EQ(store.PushAndQuery("www.bi", &out), Status::ok);
  EXPECT_EQ(out, (std::vector<UrlMailEntry>{{"www.bit.com", 10, "www.bit.com"},
                                            {"www.big.com", 50, "www.big.com"}}));
}

TEST_F(UrlMailStoreTest, LearnedAddressesSurviveReopeningAndClearRestoresTheSeed) {
  Seed({{"www.seed.com", 5, "www.seed.com"}});
  {
    UrlMailStore store;
    Open(store);
    ASSERT_EQ(store.AddPhraseToStore("www.mine.com"), Status::ok);
  }
  UrlMailStore store;
  Open(store);
  ASSERT_EQ(store.Init(Opts()), Status::ok);  // a second reload of the same store
  // Learned and credited under its prefixes, so first for "www." after a restart.
  EXPECT_EQ(Offer(store, "www."), (Strings{"www.mine.com", "www.seed.com"}));
  ASSERT_EQ(store.ClearUserDict(), Status::ok);
  EXPECT_TRUE(store.initialized());
  EXPECT_EQ(Offer(store, "www."), (Strings{"www.seed.com"}));
  fs::remove(seed_);
  ASSERT_EQ(store.AddPhraseToStore("www.mine.com"), Status::ok);
  ASSERT_EQ(store.ClearUserDict(), Status::ok);  // no seed: an empty store
  EXPECT_EQ(Offer(store, "www."), (Strings{"www."}));
}

TEST_F(UrlMailStoreTest, ClearReportsAFileThatCouldNotBeRemoved) {
  Seed({{"www.seed.com", 5, "www.seed.com"}});
  UrlMailStore store;
  Open(store);
  fs::remove(root_ / "data" / "url_mail.hotsnap");
  fs::create_directories(root_ / "data" / "url_mail.hotsnap" / "inside");  // cannot be removed
  EXPECT_EQ(store.ClearUserDict(), Status::io_error);
  EXPECT_TRUE(store.initialized());
  EXPECT_EQ(Offer(store, "www."), (Strings{"www.seed.com"}));
}

TEST_F(UrlMailStoreTest, DamagedStoreIsSetAsideAndReplaced) {
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "url_mail.fldb") << "not a snapshot";
  UrlMailStore store;
  Open(store);
  ASSERT_EQ(store.AddPhraseToStore("www.after.com"), Status::ok);
  EXPECT_EQ(Offer(store, "www."), (Strings{"www.after.com"}));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "data")) {
    aside += entry.path().filename().string().rfind("url_mail.fldb.damaged-", 0) == 0;
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(UrlMailStoreTest, StatusesOfInitAndUse) {
  UrlMailStore store;
  std::vector<UrlMailEntry> out;
  EXPECT_EQ(store.PushAndQuery("a", &out), Status::not_initialized);
  EXPECT_EQ(store.SelectCandidate(0, nullptr), Status::not_initialized);
  EXPECT_EQ(store.AddPhraseToStore("a"), Status::not_initialized);
  EXPECT_EQ(store.ClearUserDict(), Status::not_initialized);
  EXPECT_EQ(store.Init(UrlMailStore::Options{}), Status::invalid_param);
  std::ofstream(root_ / "file").close();
  UrlMailStore::Options o;
  o.data_directory = (root_ / "file" / "below").string();
  EXPECT_EQ(store.Init(o), Status::io_error);
  EXPECT_FALSE(store.initialized());
  EXPECT_EQ(store.BuildSnapshotPath("d/", ""), "d/url_mail.fldb");
  EXPECT_EQ(store.BuildSnapshotPath("", "x"), "");
  EXPECT_EQ(store.ExtractQueryKey("me@x.cn"), "@x.cn");
  o.data_directory = (root_ / "fresh").string();
  ASSERT_EQ(store.Init(o), Status::ok);
  EXPECT_EQ(store.PushAndQuery("a", nullptr), Status::invalid_param);
  EXPECT_EQ(store.AddPhraseToStore(""), Status::invalid_param);
}

}  // namespace
}  // namespace vexa::keyflow
