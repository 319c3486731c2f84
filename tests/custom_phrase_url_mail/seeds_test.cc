// The shipped seed stores open as the features expect them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vexa/keyflow/custom_phrase_store.h"
#include "vexa/keyflow/url_mail_store.h"

namespace vexa::keyflow {
namespace {

namespace fs = std::filesystem;
using vexa::fldb::Status;

// Copies of the shipped seed files are opened through the stores' own Init and then queried, so a
// seed that stops loading or loses its expected entries fails here. The tests rebuild separate
// scratch folders, and the stores open the copies, not the files under the resources folder.
// VEXA_BINARY_DIR and VEXA_TEST_SCRATCH must both be set, since there is no fallback for either.
fs::path Resources() { return fs::path(std::getenv("VEXA_BINARY_DIR")) / "data/resources"; }
fs::path Scratch() { return fs::path(std::getenv("VEXA_TEST_SCRATCH")); }

TEST(ShippedSeeds, CustomPhrasesHoldOnlySystemEntries) {
  const fs::path dir = Scratch() / "cp";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The copy takes the file name the store looks for in its data directory; under another name
  // Init would start an empty store.
  fs::copy_file(Resources() / "customphrase/CustomPhrases.fldb", dir / "custom_phrases.fldb");
  CustomPhraseStore store;
  CustomPhraseStore::Options o;
  o.data_directory = dir.string();
  ASSERT_EQ(store.Init(o), Status::ok);
  std::vector<CustomEntry> user, system;
  ASSERT_EQ(store.ExportAll(&user, 0), Status::ok);
  ASSERT_EQ(store.ExportAll(&system, 1), Status::ok);
  EXPECT_TRUE(user.empty());
  ASSERT_FALSE(system.empty());
  std::vector<CustomEntry> rq;
  ASSERT_EQ(store.Query("rq", &rq), Status::ok);
  ASSERT_FALSE(rq.empty());
  EXPECT_EQ(rq[0].phrase.find('$'), std::string::npos);  // expanded
}

TEST(ShippedSeeds, UrlMailOffersMailDomainsAndHosts) {
  const fs::path dir = Scratch() / "um";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(Resources() / "urlmail/UrlMail.fldb", dir / "url_mail.fldb");
  UrlMailStore store;
  UrlMailStore::Options o;
  o.data_directory = dir.string();
  ASSERT_EQ(store.Init(o), Status::ok);
  std::vector<UrlMailEntry> out;
  ASSERT_EQ(store.PushAndQuery("me@", &out), Status::ok);
  ASSERT_GT(out.size(), 5u);
  EXPECT_EQ(out[0].text, "me@qq.com");
  store.ClearState();
  ASSERT_EQ(store.PushAndQuery("www.b", &out), Status::ok);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].text, "www.baidu.com");
}

}  // namespace
}  // namespace vexa::keyflow
