// Lookup results stay valid while automatic snapshots replace the layers they
// point into, and after the store is gone (run under ASan in the suite).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_util.h"
#include "vexa/fldb/lexicon_store.h"

namespace vexa::fldb {
namespace {

using testing::ScratchDir;

TEST(StoreLifetime, ResultsOutliveAutomaticSnapshotsAndTheStore) {
  const std::string path = ScratchDir("lifetime") + "/s.fldb";
  auto store = std::make_unique<LexiconStore>();
  InitOptions o;
  o.snapshot_path = path.c_str();
  o.index_mode = kIndexModeExactAndPrefix;
  o.fsync_mode = kFsyncNever;
  o.auto_snapshot = true;
  o.auto_snapshot_entry_threshold = 64;  // many snapshots within the run
  ASSERT_EQ(store->Init(o), Status::ok);
  ASSERT_EQ(store->Upsert("base", ExtraView::String("e1"), "in the file"), Status::ok);
  ASSERT_EQ(store->WriteSnapshot(path, nullptr, nullptr), Status::ok);
  ASSERT_EQ(store->Upsert("over", ExtraView::Number(1), "in the overlay"), Status::ok);

  auto from_file = store->LookupExact("base", 0, 10);
  auto from_overlay = store->LookupExact("over", 0, 10);
  auto page = store->LookupPrefix("", 0, 10, false);
  ASSERT_TRUE(from_file.ok() && from_overlay.ok() && page.ok());
  ASSERT_EQ(from_file.value.size(), 1u);
  ASSERT_EQ(from_overlay.value.size(), 1u);
  ASSERT_EQ(page.value.items.size(), 2u);

  for (int i = 0; i < 10000; ++i) {
    const std::string code = "c" + std::to_string(i % 3000);
    ASSERT_EQ(store->Upsert(code, ExtraView::Number(i), "p" + std::to_string(i)), Status::ok);
    if (i % 7 == 0) {
      ASSERT_EQ(store->Erase("base", ExtraView::String("e1")), Status::ok);
    }
    if (i % 7 == 3) {
      ASSERT_EQ(store->Upsert("base", ExtraView::String("e1"), "again"), Status::ok);
    }
  }
  // The last automatic writer has finished once a synchronous write got in.
  ASSERT_EQ(store->WriteSnapshot(path, nullptr, nullptr), Status::ok);
  EXPECT_GT(store->GetLastSnapshotMetadata().log_epoch, 0u);

  auto check = [&] {
    EXPECT_EQ(from_file.value[0].phrase.str(), "in the file");
    EXPECT_EQ(from_file.value[0].extra.text().str(), "e1");
    EXPECT_EQ(from_overlay.value[0].phrase.str(), "in the overlay");
    EXPECT_EQ(page.value.codes[0].str(), "base");
    EXPECT_EQ(page.value.items[1].phrase.str(), "in the overlay");
  };
  check();
  store.reset();
  check();
}

}  // namespace
}  // namespace vexa::fldb
