// CustomPhraseStore: statuses, the small and bulk write paths, lookups,
// export, reopening and a damaged store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vexa/fldb/lexicon_store.h"
#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow {
namespace {

namespace fs = std::filesystem;
using vexa::fldb::Status;

// CustomPhraseStore runs here against real files in a folder named after the running test, and
// whole entries built by E are compared with what it exports. Upsert has two write paths, chosen
// by batch size against the threshold passed to Opts, so several tests run one batch under 100 and
// 50 and expect the same outcome. Persistence is checked by letting one store go out of scope and
// opening another on the same folder. Some tests plant files or log records between the two.
CustomEntry E(std::string code, uint16_t pos, std::string phrase, bool enabled = true,
              uint8_t level = 0) {
  return CustomEntry{std::move(code), pos, std::move(phrase), enabled, level};
}

class StoreTest : public ::testing::Test {
 protected:
  // The folder is removed but not created again, so Init has to create it. Tests that loop over
  // thresholds call this directly to give the next round an empty store.
  void SetUp() override {
    const char* scratch = std::getenv("VEXA_TEST_SCRATCH");
    dir_ = fs::path(scratch ? scratch : "/tmp") /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
  }
  // Batches well above the threshold take the bulk path and those well below it the small one; the
  // default here is 50.
  CustomPhraseStore::Options Opts(unsigned threshold = 50) const {
    CustomPhraseStore::Options o;
    o.data_directory = dir_.string();
    o.small_batch_threshold = threshold;
    return o;
  }
  // Level 2 exports user and system entries together, disabled ones included, ordered by code and
  // then position. Expected lists in the tests must be written in that order.
  std::vector<CustomEntry> All(const CustomPhraseStore& store) const {
    std::vector<CustomEntry> out;
    EXPECT_EQ(store.ExportAll(&out, 2), Status::ok);
    return out;
  }
  // A changed inode is taken as the sign that the snapshot was replaced by a new file, so this
  // check relies on the store not rewriting the file in place.
  ino_t SnapshotInode(const CustomPhraseStore& store) const {
    struct stat st {};
    ::stat(store.snapshot_path().c_str(), &st);
    return st.st_ino;
  }
  fs::path dir_;
};

TEST_F(StoreTest, StatusOfEveryOperationBeforeAndAfterInit) {
  CustomPhraseStore store;
  std::vector<CustomEntry> out;
  EXPECT_EQ(store.Upsert({E("a", 1, "x")}), Status::not_initialized);
  EXPECT_EQ(store.Delete("a", 1), Status::not_initialized);
  EXPECT_EQ(store.SetEnabled("a", 1, false), Status::not_initialized);
  EXPECT_EQ(store.Query("a", &out), Status::not_initialized);
  EXPECT_EQ(store.QueryAll("a", &out), Status::not_initialized);
  EXPECT_EQ(store.ExportAll(&out, 2), Status::not_initialized);
  EXPECT_EQ(store.ReloadSnapshot(), Status::not_initialized);
  EXPECT_EQ(store.WriteSnapshotNow(), Status::not_initialized);
  // Options without a data directory are refused, and the failed call leaves the store free for
  // the proper Init that follows.
  EXPECT_EQ(store.Init(CustomPhraseStore::Options{}), Status::invalid_param);

  ASSERT_EQ(store.Init(Opts()), Status::ok);
  EXPECT_TRUE(store.initialized());
  EXPECT_EQ(store.snapshot_path(), (dir_ / "custom_phrases.fldb").string());
  // A second Init on an open store is refused here, unlike UrlMailStore, which accepts it as a
  // reload.
  EXPECT_EQ(store.Init(Opts()), Status::invalid_param);
  EXPECT_EQ(store.Upsert({}), Status::invalid_param);
  EXPECT_EQ(store.Query("a", nullptr), Status::invalid_param);
  EXPECT_EQ(store.ExportAll(nullptr, 0), Status::invalid_param);

  // Upsert may write a level 1 entry, while Delete and SetEnabled refuse to touch one. A key that
  // does not exist gives invalid_param instead of permission_denied.
  ASSERT_EQ(store.Upsert({E("a", 1, "user"), E("s", 1, "sys", true, 1)}), Status::ok);
  EXPECT_EQ(store.Delete("a", 2), Status::invalid_param);
  EXPECT_EQ(store.SetEnabled("a", 2, true), Status::invalid_param);
  EXPECT_EQ(store.Delete("s", 1), Status::permission_denied);
  EXPECT_EQ(store.SetEnabled("s", 1, false), Status::permission_denied);
  // Read after the refused calls, so the comparison below covers just the SetEnabled that changes
  // nothing.
  const ino_t before = SnapshotInode(store);
  EXPECT_EQ(store.SetEnabled("a", 1, true), Status::ok);  // unchanged: nothing written
  EXPECT_EQ(SnapshotInode(store), before);
  EXPECT_EQ(store.SetEnabled("a", 1, false), Status::ok);
  EXPECT_NE(SnapshotInode(store), before);
  EXPECT_EQ(All(store),
            (std::vector<CustomEntry>{E("a", 1, "user", false), E("s", 1, "sys", true, 1)}));
  EXPECT_EQ(store.Delete("a", 1), Status::ok);
  EXPECT_EQ(All(store), (std::vector<CustomEntry>{E("s", 1, "sys", true, 1)}));
}

TEST_F(StoreTest, ManyChangesReportEachKeyAndKeepGoing) {
  CustomPhraseStore store;
  ASSERT_EQ(store.Init(Opts()), Status::ok);
  ASSERT_EQ(store.Upsert({E("a", 1, "x"), E("a", 2, "y"), E("s", 1, "z", true, 1)}), Status::ok);
  std::vector<Status> results;
  // Keys are matched by code and position, so the phrases can stay empty. The returned status
  // agrees with the first failure, "a" 3, and not with the later permission_denied; "a" 2 comes
  // after both failures and is still removed.
  EXPECT_EQ(
      store.DeleteMany({E("a", 1, ""), E("a", 3, ""), E("s", 1, ""), E("a", 2, "")}, &results),
      Status::invalid_param);
  EXPECT_EQ(results, (std::vector<Status>{Status::ok, Status::invalid_param,
                                          Status::permission_denied, Status::ok}));
  EXPECT_EQ(All(store), (std::vector<CustomEntry>{E("s", 1, "z", true, 1)}));
}

// The same batch through both paths, into a store that already holds user
// and system entries the batch does not name, and one it replaces.
TEST_F(StoreTest, SmallAndBulkPathsGiveTheSameContent) {
  std::vector<CustomEntry> batch;
  // Positions run from 1 to 60, so no key repeats although the codes do: i = 0 and i = 7 both use
  // "code0", at positions 1 and 8.
  for (int i = 0; i < 60; ++i)
    batch.push_back(E("code" + std::to_string(i % 7), i + 1, "p" + std::to_string(i)));
  // The same key twice in one batch: the batch has 62 items but 61 keys, and the later phrase must
  // win on both paths.
  batch.push_back(E("keep", 2, "replaced"));
  batch.push_back(E("keep", 2, "later wins"));
  std::vector<std::vector<CustomEntry>> results;
  // With 62 items the batch is below 100 and takes the small path, then above 50 and takes the
  // bulk path.
  for (unsigned threshold : {100u, 50u}) {
    SetUp();
    {
      CustomPhraseStore store;
      ASSERT_EQ(store.Init(Opts(threshold)), Status::ok);
      ASSERT_EQ(store.Upsert({E("keep", 1, "mine"), E("keep", 2, "old"),
                              E("sys", 1, "seed", true, 1), E("off", 4, "hidden", false)}),
                Status::ok);
      ASSERT_EQ(store.Upsert(batch), Status::ok);
      results.push_back(All(store));
    }
    // The first store was closed at the end of the block above, so this one can show just what
    // reached the disk.
    CustomPhraseStore reopened;
    ASSERT_EQ(reopened.Init(Opts(threshold)), Status::ok);
    EXPECT_EQ(All(reopened), results.back()) << "threshold " << threshold;
    ASSERT_EQ(reopened.Upsert({E("after", 1, "x")}), Status::ok);  // the log still works
    std::vector<CustomEntry> got;
    ASSERT_EQ(reopened.QueryAll("keep", &got), Status::ok);
    EXPECT_EQ(got, (std::vector<CustomEntry>{E("keep", 1, "mine"), E("keep", 2, "later wins")}));
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], results[1]);
  // The 60 numbered entries plus "keep" 1, "keep" 2, "sys" 1 and "off" 4; the replaced "keep" 2
  // counts once.
  EXPECT_EQ(results[0].size(), 60u + 4u);
}

// A phrase or code too long for the store is refused on both paths; the
// bulk path must not write a file the store cannot load again.
TEST_F(StoreTest, OversizedFieldsAreRefusedAndTheStoreStillOpens) {
  const std::string huge(70000, 'x');
  // The two bad entries test the fields separately: a huge phrase under a short code, then a huge
  // code with a short phrase.
  for (const CustomEntry& bad : {E("big", 1, huge), E(huge, 1, "p")}) {
    for (unsigned threshold : {100u, 50u}) {
      SetUp();
      std::vector<CustomEntry> batch;
      for (int i = 0; i < 60; ++i) batch.push_back(E("c" + std::to_string(i), 1, "p"));
      // The bad entry comes last, after 60 valid ones, so the refusal cannot depend on seeing it
      // first. The 61 items still fall between the two thresholds.
      batch.push_back(bad);
      {
        CustomPhraseStore store;
        ASSERT_EQ(store.Init(Opts(threshold)), Status::ok);
        ASSERT_EQ(store.Upsert({E("mine", 1, "kept")}), Status::ok);
        // The status and the earlier "mine" entry are what this test pins down; it does not say
        // how many of the 60 valid entries are kept.
        EXPECT_EQ(store.Upsert(batch), Status::invalid_param) << "threshold " << threshold;
      }
      CustomPhraseStore reopened;
      ASSERT_EQ(reopened.Init(Opts(threshold)), Status::ok);
      std::vector<CustomEntry> got;
      ASSERT_EQ(reopened.QueryAll("mine", &got), Status::ok);
      EXPECT_EQ(got, std::vector<CustomEntry>{E("mine", 1, "kept")});
      EXPECT_TRUE(fs::exists(dir_)) << "threshold " << threshold;
      // A snapshot that cannot be loaded is set aside under a name holding ".damaged", so finding
      // none shows that the reopened store loaded its file and did not start afresh.
      for (const auto& item : fs::directory_iterator(dir_))
        EXPECT_EQ(item.path().string().find(".damaged"), std::string::npos) << item.path();
    }
  }
}

// A change that reached only the log (the process ended before its snapshot)
// is still there after a later bulk import.
TEST_F(StoreTest, ChangesOnlyInTheLogSurviveABulkImport) {
  {
    CustomPhraseStore store;
    ASSERT_EQ(store.Init(Opts()), Status::ok);
    ASSERT_EQ(store.Upsert({E("base", 1, "in file")}), Status::ok);
  }
  {
    // Opening the lower-level store on the same file, after the first store has closed, imitates a
    // process that ended early: with auto_snapshot off the change stays in the log, and syncing on
    // every change puts it on disk.
    vexa::fldb::LexiconStore raw;
    const std::string path = (dir_ / "custom_phrases.fldb").string();
    vexa::fldb::InitOptions o;
    o.snapshot_path = path.c_str();
    o.index_mode = vexa::fldb::kIndexModeExact;
    o.auto_snapshot = false;
    o.fsync_mode = vexa::fldb::kFsyncEveryChange;
    ASSERT_EQ(raw.Init(o), Status::ok);
    CustomEntry logged = E("logged", 1, "only in the log");
    // The record must be built with the store's own key and value encoders, or CustomPhraseStore
    // could not read it back as an entry.
    ASSERT_EQ(raw.Upsert(logged.code, CustomPhraseStore::MakeExtra(1),
                         CustomPhraseStore::EncodeValue(logged)),
              Status::ok);
  }
  CustomPhraseStore store;
  // A threshold of 1 sends even two entries down the bulk path, which then has to combine the old
  // snapshot, the logged record and the new batch.
  ASSERT_EQ(store.Init(Opts(1)), Status::ok);
  ASSERT_EQ(store.Upsert({E("b1", 1, "x"), E("b2", 1, "y")}), Status::ok);  // bulk path
  EXPECT_EQ(All(store),
            (std::vector<CustomEntry>{E("b1", 1, "x"), E("b2", 1, "y"), E("base", 1, "in file"),
                                      E("logged", 1, "only in the log")}));
}

TEST_F(StoreTest, QueryFiltersExpandsSortsAndCallsTheHook) {
  CustomPhraseStore store;
  ASSERT_EQ(store.Init(Opts()), Status::ok);
  // Fixing the clock at the epoch gives "#$year" a known result. At that moment zones behind UTC
  // are still in 1969, hence the two accepted years below.
  store.SetClockForTesting([] { return std::time_t{0}; });
  ASSERT_EQ(store.Upsert({E("dz", 3, "third"), E("dz", 1, "#$year"), E("dz", 2, "off", false),
                          E("dz", 4, "seed", true, 1), E("dzz", 1, "other")}),
            Status::ok);
  std::vector<CustomEntry> hooked;
  // The hook writes to a local by reference, so it must not be called after this test's locals are
  // gone. It receives the list as the caller gets it, already filtered, expanded and sorted.
  store.SetPostProcessHook([&](const std::vector<CustomEntry>& list) { hooked = list; });
  std::vector<CustomEntry> got;
  ASSERT_EQ(store.Query("dz", &got), Status::ok);
  // Of the five entries, position 2 is disabled and "dzz" is a different code, since lookups match
  // the whole code. That leaves positions 1, 3 and 4.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].phrase == "1970" || got[0].phrase == "1969");  // local time zone
  EXPECT_EQ(got[1], E("dz", 3, "third"));
  EXPECT_EQ(got[2], E("dz", 4, "seed", true, 1));
  EXPECT_EQ(hooked, got);

  store.SetSystemDictionaryEnabled(false);
  store.ClearPostProcessHook();
  // Emptied so that finding it still empty after the next query proves that the removed hook was
  // not called.
  hooked.clear();
  ASSERT_EQ(store.Query("dz", &got), Status::ok);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(hooked.empty());
  // QueryAll applies neither filter: it returns the disabled entry and the system one even while
  // the system dictionary is off, and leaves "#$year" unexpanded.
  ASSERT_EQ(store.QueryAll("dz", &got), Status::ok);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].phrase, "#$year");
  // An unknown code is no error, and the output vector, still holding four entries from the last
  // call, must come back empty.
  ASSERT_EQ(store.Query("nothing", &got), Status::ok);
  EXPECT_TRUE(got.empty());
}

TEST_F(StoreTest, ExportByLevel) {
  CustomPhraseStore store;
  ASSERT_EQ(store.Init(Opts()), Status::ok);
  // Inserted out of order and partly disabled, to show that export sorts by code and position and
  // keeps disabled entries.
  ASSERT_EQ(store.Upsert({E("b", 1, "u2"), E("a", 2, "s", false, 1), E("a", 1, "u1", false)}),
            Status::ok);
  std::vector<CustomEntry> out;
  ASSERT_EQ(store.ExportAll(&out, 0), Status::ok);
  EXPECT_EQ(out, (std::vector<CustomEntry>{E("a", 1, "u1", false), E("b", 1, "u2")}));
  ASSERT_EQ(store.ExportAll(&out, 1), Status::ok);
  EXPECT_EQ(out, (std::vector<CustomEntry>{E("a", 2, "s", false, 1)}));
  EXPECT_EQ(All(store).size(), 3u);
}

TEST_F(StoreTest, EmptyOrDamagedSnapshotStartsFreshWithoutLosingTheOldFile) {
  // SetUp leaves no folder behind, so it has to exist before a file can be planted ahead of Init.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "custom_phrases.fldb").close();  // empty: simply replaced
  {
    CustomPhraseStore store;
    ASSERT_EQ(store.Init(Opts()), Status::ok);
    ASSERT_EQ(store.Upsert({E("a", 1, "x")}), Status::ok);
  }
  const std::string garbage = "this is not a lexicon snapshot, but the user's only copy";
  // Written once the first store has closed, so the garbage replaces a valid snapshot and nothing
  // overwrites it before the next Init.
  std::ofstream(dir_ / "custom_phrases.fldb", std::ios::trunc) << garbage;
  CustomPhraseStore store;
  ASSERT_EQ(store.Init(Opts()), Status::ok);
  EXPECT_TRUE(All(store).empty());
  // Writing a new snapshot after the damaged one was set aside must leave the aside copy as it
  // was.
  ASSERT_EQ(store.Upsert({E("b", 1, "y")}), Status::ok);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    if (name.rfind("custom_phrases.fldb.damaged-", 0) != 0) continue;
    ++aside;
    std::ifstream in(entry.path());
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, garbage);
  }
  // One aside file, from the garbage; the empty file planted earlier must not have produced
  // another.
  EXPECT_EQ(aside, 1);
}

TEST_F(StoreTest, SettingsInForce) {
  CustomPhraseStore store;
  // Zero and the empty name both select the defaults, 50 and "custom_phrases.fldb", and the
  // trailing slash must not be doubled in the path.
  CustomPhraseStore::Options o = Opts(0);
  o.snapshot_name = "";
  o.data_directory += "/";
  ASSERT_EQ(store.Init(o), Status::ok);
  EXPECT_EQ(store.small_batch_threshold(), 50u);
  EXPECT_EQ(store.snapshot_path(), (dir_ / "custom_phrases.fldb").string());
  // The setter treats zero as Init does, falling back to 50, while 7 is taken as given.
  store.SetSmallBatchThreshold(0);
  EXPECT_EQ(store.small_batch_threshold(), 50u);
  store.SetSmallBatchThreshold(7);
  EXPECT_EQ(store.small_batch_threshold(), 7u);
}

}  // namespace
}  // namespace vexa::keyflow
